#include "settings.hpp"

#include <cstdlib>

#include "auth/token_check.hpp"
#include "http/cors.hpp"
#include "realtime/manager.hpp"
#include "support/logger.hpp"
#include "websocket/client_memory.hpp"

namespace relay {
namespace {

using support::AddressRule;
using support::HostKind;
using Error = std::optional<std::string>;

// Set and not empty: an empty value counts as unset.
const char* Given(const Environment& env, const char* name) {
  const char* value = env(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

Error ReadListen(const Environment& env, Settings& out) {
  // The relay listens on IPv4 only; a name would need a lookup at start for no gain.
  const AddressRule rule{HostKind::kIpv4, 0};
  out.listen = *support::ParseEndpoint(kDefaultListenAddr, rule);
  const char* value = Given(env, "LISTEN_ADDR");
  if (!value) return std::nullopt;
  auto parsed = support::ParseEndpoint(value, rule);
  if (!parsed) return Bad("LISTEN_ADDR", value, parsed.error().message());
  out.listen = *parsed;
  return std::nullopt;
}

constexpr std::string_view kSentinelScheme = "sentinel://";

// sentinel://host:port[,host:port...]/master-name: the sentinels to ask for the master.
Error ReadSentinels(std::string_view value, Settings& out) {
  auto bad = [value](const std::string& reason) { return Bad("CLUSTER_REDIS", value, reason); };
  if (value.find('@') != std::string_view::npos) {
    return "bad CLUSTER_REDIS (value not shown, it may hold a password): sentinels are given as "
           "sentinel://host:port,host:port/master-name, without user or password";
  }
  std::string_view rest = value.substr(kSentinelScheme.size());
  const auto slash = rest.rfind('/');
  if (slash == std::string_view::npos) {
    return bad("expected sentinel://host:port,host:port/master-name");
  }
  const std::string_view name = rest.substr(slash + 1);
  rest = rest.substr(0, slash);
  if (name.empty()) return bad("no master name after the last '/'");
  for (const char c : name) {
    // What Redis takes as one argument of a sentinel's config line.
    if (c <= ' ' || c > '~') return bad("the master name must be visible ASCII characters");
  }
  std::vector<support::HostPort> sentinels;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view one = rest.substr(0, comma);
    if (one.empty()) return bad("an empty sentinel address");
    auto parsed = support::ParseHostPort(one, AddressRule{HostKind::kName, 1});
    if (!parsed) {
      return bad("sentinel \"" + std::string(one) + "\": " + parsed.error().message());
    }
    sentinels.push_back(std::move(*parsed));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  out.cluster_redis_text = value;
  out.cluster_sentinels = std::move(sentinels);
  out.cluster_master = name;
  return std::nullopt;
}

Error ReadClusterRedis(const Environment& env, Settings& out) {
  const char* value = Given(env, "CLUSTER_REDIS");
  if (!value) return std::nullopt;
  if (std::string_view(value).starts_with(kSentinelScheme)) return ReadSentinels(value, out);
  auto parsed = support::ParseHostPort(value, AddressRule{HostKind::kName, 1});
  if (!parsed) {
    // A URL's user part may hold a password, which must not end up in the log.
    if (std::string_view(value).find('@') != std::string_view::npos) {
      return "bad CLUSTER_REDIS (value not shown, it may hold a password): " +
             parsed.error().message();
    }
    return Bad("CLUSTER_REDIS", value, parsed.error().message());
  }
  out.cluster_redis_text = value;
  out.cluster_redis = std::move(*parsed);
  return std::nullopt;
}

Error ReadMetrics(const Environment& env, Settings& out) {
  const char* value = Given(env, "METRICS_ADDR");
  if (!value) return std::nullopt;
  auto parsed = support::ParseEndpoint(value, AddressRule{HostKind::kIp, 1});
  // Its own wording, older than Bad's, which operators' checks already look for: kept.
  if (!parsed) {
    return "METRICS_ADDR: \"" + support::Escape(value) +
           "\" is not an IP address and port such as 127.0.0.1:9464";
  }
  out.metrics = *parsed;
  return std::nullopt;
}

Error ReadAuthSecret(const Environment& env, Settings& out) {
  // Not Given(): an empty secret is a bad secret, not an unset one.
  auth::SecretSetting secret =
      auth::LoadSecret(env("AUTH_HS256_SECRET"), env("AUTH_HS256_SECRET_FILE"));
  if (!secret.error.empty()) return std::move(secret.error);
  out.auth_secret = std::move(secret.secret);
  return std::nullopt;
}

Error ReadTrustedOrigins(const Environment& env, Settings& out) {
  out.trusted_origins = endpoint::ParseTrustedOrigins(env("TRUSTED_ORIGINS"));
  return std::nullopt;
}

// CLIENT_MEMORY_LIMIT keeps the wording its tests pin, from the parser beside the bound.
Error ReadClientMemoryLimit(const Environment& env, Settings& out) {
  std::string error;
  const std::optional<std::size_t> limit =
      endpoint::ParseClientMemoryLimit(env("CLIENT_MEMORY_LIMIT"), error);
  if (!limit) return error;
  out.client_memory_limit = *limit;
  return std::nullopt;
}

Error ReadDevicesPerUser(const Environment& env, Settings& out) {
  const char* value = Given(env, "DEVICES_PER_USER");
  if (!value) return std::nullopt;
  const std::string_view text = value;
  const bool digits = text.size() <= 2 && text.find_first_not_of("0123456789") == text.npos;
  const int n = digits ? std::atoi(value) : 0;
  if (n < 1 || n > realtime::kMaxDevicesPerUser) {
    return Bad("DEVICES_PER_USER", value,
               "must be a whole number from 1 to " + std::to_string(realtime::kMaxDevicesPerUser));
  }
  out.devices_per_user = static_cast<std::size_t>(n);
  return std::nullopt;
}

// `on` or `off` exactly, so that a typo is not taken for either.
Error ReadSwitch(const Environment& env, const char* name, bool& on) {
  const char* value = Given(env, name);
  if (!value || std::string_view(value) == "off") return std::nullopt;
  if (std::string_view(value) == "on") {
    on = true;
    return std::nullopt;
  }
  return Bad(name, value, "must be on or off");
}

Error ReadReceipts(const Environment& env, Settings& out) {
  return ReadSwitch(env, "RECEIPTS", out.receipts);
}

Error ReadStoreUndelivered(const Environment& env, Settings& out) {
  return ReadSwitch(env, "STORE_UNDELIVERED", out.store_undelivered);
}

// Whole digits only, so that "10k" or "-1" is not taken for a smaller bound.
Error ReadMaxPendingRegistrations(const Environment& env, Settings& out) {
  const char* value = Given(env, "MAX_PENDING_REGISTRATIONS");
  if (!value) return std::nullopt;
  const std::string_view text = value;
  const bool digits = text.size() <= 9 && text.find_first_not_of("0123456789") == text.npos;
  const long n = digits ? std::atol(value) : 0;
  if (n < 1) {
    return Bad("MAX_PENDING_REGISTRATIONS", value, "must be a whole number from 1 to 999999999");
  }
  out.max_pending_registrations = static_cast<std::size_t>(n);
  return std::nullopt;
}

}  // namespace

std::string Bad(std::string_view name, std::string_view value, std::string_view reason) {
  std::string out = "bad ";
  out.append(name).append(" \"").append(value).append("\": ").append(reason);
  return out;
}

boost::system::result<Settings, std::string> ReadSettings(const Environment& env) {
  Settings settings;
  // In this order, so that the first bad value reported is the one the relay always reported.
  for (auto read : {&ReadAuthSecret, &ReadMetrics, &ReadClusterRedis, &ReadListen,
                    &ReadTrustedOrigins, &ReadClientMemoryLimit, &ReadDevicesPerUser, &ReadReceipts,
                    &ReadStoreUndelivered, &ReadMaxPendingRegistrations}) {
    if (Error error = read(env, settings)) return std::move(*error);
  }
  return settings;
}

}  // namespace relay
