// Start-up of the chat relay: the HTTP front with its CORS layer, the one connection
// manager, the chat route, the cluster node when CLUSTER_REDIS asks for one, the listening
// socket (LISTEN_ADDR, :8001 by default), the banner, then serving.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "auth/token_check.hpp"
#include "banner.hpp"
#include "chat/chat_session.hpp"
#include "cluster/node.hpp"
#include "cluster/settings.hpp"
#include "drain.hpp"
#include "http/cors.hpp"
#include "http/http_front.hpp"
#include "metrics/metrics_server.hpp"
#include "realtime/friends.hpp"
#include "realtime/manager.hpp"
#include "servegrpc/client_grpc.hpp"
#include "support/logger.hpp"

namespace {

// Each connection holds a descriptor; the soft limit is often far below what the process may
// have. If raising fails, the relay runs with the limit it has.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// DEVICES_PER_USER, RECEIPTS and STORE_UNDELIVERED, each off when unset or empty.
struct DeviceSettings {
  realtime::DeliveryOptions delivery;
  endpoint::SessionOptions session;
  std::string error;
};

// `on` or `off` exactly, so that a typo is not taken for either.
bool ParseSwitch(const char* name, const char* text, bool& on, std::string& error) {
  const std::string value = text ? text : "";
  if (value.empty() || value == "off") return true;
  if (value == "on") return on = true;
  error = std::string("bad ") + name + " \"" + value + "\": must be on or off";
  return false;
}

DeviceSettings ParseDeviceSettings(const char* devices, const char* receipts,
                                   const char* storeUndelivered) {
  DeviceSettings out;
  if (const std::string value = devices ? devices : ""; !value.empty()) {
    const bool digits = value.size() <= 2 && value.find_first_not_of("0123456789") == value.npos;
    const int n = digits ? std::stoi(value) : 0;
    if (n < 1 || n > realtime::kMaxDevicesPerUser) {
      out.error = "bad DEVICES_PER_USER \"" + value + "\": must be a whole number from 1 to " +
                  std::to_string(realtime::kMaxDevicesPerUser);
      return out;
    }
    out.delivery.devicesPerUser = static_cast<std::size_t>(n);
  }
  if (!ParseSwitch("RECEIPTS", receipts, out.session.receipts, out.error)) return out;
  ParseSwitch("STORE_UNDELIVERED", storeUndelivered, out.delivery.storeUndelivered, out.error);
  return out;
}
}  // namespace

int main() {
  namespace asio = boost::asio;
  // A reader of the log or of standard output that goes away must not end the relay: the
  // write fails with EPIPE instead, and that line is lost.
  ::signal(SIGPIPE, SIG_IGN);
  RaiseDescriptorLimit();
  // Settings first: a bad value ends the start with a message and status 1.
  auth::SecretSetting secret =
      auth::LoadSecret(std::getenv("AUTH_HS256_SECRET"), std::getenv("AUTH_HS256_SECRET_FILE"));
  if (!secret.error.empty()) support::Fatalf("%v", secret.error);
  std::optional<asio::ip::tcp::endpoint> metricsAddr;
  if (const char* text = std::getenv("METRICS_ADDR"); text && *text) {
    std::string error;
    metricsAddr = metrics::ParseListenAddress(text, error);
    if (!metricsAddr) support::Fatalf("%v", error);
  }
  const char* clusterRedis = std::getenv("CLUSTER_REDIS");
  cluster::SettingsOutcome clusterSettings =
      cluster::ParseClusterSettings(clusterRedis, std::getenv("LISTEN_ADDR"));
  if (!clusterSettings.error.empty()) support::Fatalf("%v", clusterSettings.error);
  const DeviceSettings devices = ParseDeviceSettings(
      std::getenv("DEVICES_PER_USER"), std::getenv("RECEIPTS"), std::getenv("STORE_UNDELIVERED"));
  if (!devices.error.empty()) support::Fatalf("%v", devices.error);

  servegrpc::InitBackendLink();

  // One thread carries the whole relay.
  asio::io_context io(1);
  auto ex = io.get_executor();
  // Log lines are written once per turn of the loop from here on, never blocking it.
  support::GatherLog(ex);

  endpoint::HttpFront app(
      ex, endpoint::CorsLayer(endpoint::ParseTrustedOrigins(std::getenv("TRUSTED_ORIGINS"))));

  if (secret.secret) app.RequireTokens(auth::TokenCheck(std::move(*secret.secret)));

  auto manager = realtime::NewConnectionManager(
      ex, [ex](const std::string& id) { return realtime::GetUserFriends(ex, id); },
      &servegrpc::SendMessageClient);
  manager->SetDelivery(devices.delivery);

  // Cluster mode: the node joins before the relay listens, so that no user registers on a
  // relay that is not in the cluster yet.
  std::shared_ptr<cluster::ClusterNode> node;
  if (clusterSettings.settings.redis) {
    cluster::RedisOptions options;
    options.server = *clusterSettings.settings.redis;
    const auto& listen = clusterSettings.settings.listen;
    node = std::make_shared<cluster::ClusterNode>(
        ex, options, listen.address().to_string() + ":" + std::to_string(listen.port()));
    manager->SetCluster(node);
  }

  app.HandleWebSocket(
      [manager, session = devices.session](std::shared_ptr<endpoint::WsConnection> c,
                                           std::string id, std::function<void()> ended) {
        endpoint::StartChatSession(std::move(c), std::move(id), manager, std::move(ended), session);
      });

  // The operator's listener, only when asked for: counters, histograms and health.
  std::optional<metrics::MetricsServer> metricsServer;
  if (metricsAddr) {
    metricsServer.emplace(ex, [&app] { return metrics::Gauges{app.OpenWebSockets()}; });
    if (auto ec = metricsServer->Listen(*metricsAddr)) {
      support::Fatalf("failed to listen on METRICS_ADDR: %v", ec.message());
    }
  }
  relay::Drain drain(io, app, manager, [&metricsServer] {
    if (metricsServer) metricsServer->SetDraining();
  });

  const asio::ip::tcp::endpoint where = clusterSettings.settings.listen;
  auto serve = [&] {
    if (auto ec = app.Listen(where)) support::Fatalf("failed to listen: %v", ec.message());

    endpoint::BannerInfo banner;
    banner.host = where.address().to_string();
    banner.port = app.LocalEndpoint().port();
    banner.handlers = app.HandlerCount();
    banner.pid = static_cast<long>(::getpid());
    support::WriteStdout(endpoint::FormatBanner(banner, ::isatty(STDOUT_FILENO) == 1));

    if (metricsServer) asio::co_spawn(io, metricsServer->Serve(), asio::detached);
    asio::co_spawn(io, app.Serve(), [&drain](std::exception_ptr e, boost::system::error_code ec) {
      if (drain.draining()) return;  // the drain closed the listener and ends the process itself
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          support::Fatalf("%v", ex.what());
        }
      }
      support::Fatalf("%v", ec.message());
    });
  };
  if (node) {
    asio::co_spawn(io, node->Start(manager),
                   [&, clusterRedis](std::exception_ptr e, boost::system::error_code ec) {
                     if (e) ec = make_error_code(boost::system::errc::io_error);
                     if (ec) {
                       support::Fatalf("cluster: cannot reach Redis at %s: %v", clusterRedis,
                                       ec.message());
                     }
                     serve();
                   });
  } else {
    serve();
  }
  io.run();
  support::Fatal("server stopped");
}
