#include "cluster/settings.hpp"

#include <boost/asio/ip/address.hpp>
#include <charconv>

namespace cluster {
namespace {

namespace ip = boost::asio::ip;

// Digits only (no sign, no blanks), within [lowest, 65535].
std::string parsePort(std::string_view text, unsigned lowest, std::uint16_t& out) {
  if (text.empty()) return "no port after ':'";
  if (text.size() > 5) return "port out of range";
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return "port is not a number";
  }
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value < lowest || value > 65535) return "port out of range";
  out = static_cast<std::uint16_t>(value);
  return {};
}

// Letters, digits, dots and hyphens: a DNS name or a dotted IPv4 address. Anything else (a
// blank, '@' of a URL's user part, '/') is rejected rather than handed to the resolver.
bool isHostName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string quoted(std::string_view name, std::string_view value, std::string_view reason) {
  std::string out = "bad ";
  out.append(name).append(" \"").append(value).append("\": ").append(reason);
  return out;
}

}  // namespace

std::string ParseRedisAddress(std::string_view value, HostPort& out) {
  if (value.find_first_of("@/") != std::string_view::npos) {
    return "expected host:port, without scheme, user or password";
  }
  std::string_view host, port;
  if (value.starts_with('[')) {
    auto close = value.find(']');
    if (close == std::string_view::npos) return "no ']' after the IPv6 address";
    host = value.substr(1, close - 1);
    auto rest = value.substr(close + 1);
    if (!rest.starts_with(':')) return "expected host:port";
    port = rest.substr(1);
    boost::system::error_code ec;
    ip::make_address_v6(std::string(host), ec);
    if (ec) return "not an IPv6 address in brackets";
  } else {
    auto colon = value.rfind(':');
    if (colon == std::string_view::npos) return "expected host:port";
    host = value.substr(0, colon);
    port = value.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return "an IPv6 address goes in brackets";
    if (host.empty()) return "no host before ':'";
    if (!isHostName(host)) return "not a host name or address";
  }
  HostPort parsed;
  if (auto err = parsePort(port, 1, parsed.port); !err.empty()) return err;
  parsed.host = std::string(host);
  out = std::move(parsed);
  return {};
}

std::string ParseListenAddress(std::string_view value, ip::tcp::endpoint& out) {
  auto colon = value.rfind(':');
  if (colon == std::string_view::npos) return "expected address:port";
  // The relay listens on IPv4 only; a name would need a lookup at start for no gain.
  boost::system::error_code ec;
  auto address = ip::make_address_v4(std::string(value.substr(0, colon)), ec);
  if (ec) return "not an IPv4 address";
  std::uint16_t port = 0;
  // Port 0 lets the system pick a free port (tests); the banner shows the one it picked.
  if (auto err = parsePort(value.substr(colon + 1), 0, port); !err.empty()) return err;
  out = ip::tcp::endpoint(address, port);
  return {};
}

SettingsOutcome ParseClusterSettings(const char* clusterRedis, const char* listenAddr) {
  SettingsOutcome outcome;
  ParseListenAddress(kDefaultListenAddr, outcome.settings.listen);
  if (clusterRedis != nullptr && *clusterRedis != '\0') {
    HostPort redis;
    if (auto err = ParseRedisAddress(clusterRedis, redis); !err.empty()) {
      // A URL's user part may hold a password, which must not end up in the log.
      const bool secret = std::string_view(clusterRedis).find('@') != std::string_view::npos;
      outcome.error = secret ? "bad CLUSTER_REDIS (value not shown, it may hold a password): " + err
                             : quoted("CLUSTER_REDIS", clusterRedis, err);
      return outcome;
    }
    outcome.settings.redis = std::move(redis);
  }
  if (listenAddr != nullptr && *listenAddr != '\0') {
    if (auto err = ParseListenAddress(listenAddr, outcome.settings.listen); !err.empty()) {
      outcome.error = quoted("LISTEN_ADDR", listenAddr, err);
      return outcome;
    }
  }
  return outcome;
}

}  // namespace cluster
