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
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "auth/token_check.hpp"
#include "banner.hpp"
#include "chat/chat_session.hpp"
#include "cluster/node.hpp"
#include "command_line.hpp"
#include "drain.hpp"
#include "http/cors.hpp"
#include "http/http_front.hpp"
#include "metrics/metrics.hpp"
#include "metrics/metrics_server.hpp"
#include "realtime/friends.hpp"
#include "realtime/manager.hpp"
#include "servegrpc/client_grpc.hpp"
#include "settings.hpp"
#include "support/log_texts.hpp"
#include "support/logger.hpp"
#include "websocket/client_memory.hpp"

namespace {

// Each connection holds a descriptor; the soft limit is often far below what the process may
// have. If raising fails, the relay runs with the limit it has.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// The WebSocket route: each upgraded connection becomes a chat session with the one manager;
// the drain hears of every session's end.
void RouteChat(endpoint::HttpFront& app, std::shared_ptr<realtime::ConnectionManager> manager,
               relay::Drain& drain, bool receipts) {
  app.HandleWebSocket([manager, session = endpoint::SessionOptions{receipts}](
                          endpoint::WsConnection c, std::string id, endpoint::WsEnded ended) {
    return endpoint::StartChatSession(std::move(c), std::move(id), manager, std::move(ended),
                                      session);
  });
  app.OnWebSocketEnded([&drain] { drain.SessionEnded(); });
}

// Cluster mode: the node the manager shares its users through, null when CLUSTER_REDIS is unset.
std::shared_ptr<cluster::ClusterNode> MakeClusterNode(const boost::asio::any_io_executor& ex,
                                                      const relay::Settings& settings,
                                                      realtime::ConnectionManager& manager) {
  if (!settings.cluster_redis && settings.cluster_sentinels.empty()) return nullptr;
  cluster::RedisOptions options;
  if (settings.cluster_redis) options.server = *settings.cluster_redis;
  options.sentinels = settings.cluster_sentinels;
  options.masterName = settings.cluster_master;
  const auto& listen = settings.listen;
  auto node = std::make_shared<cluster::ClusterNode>(
      ex, options, listen.address().to_string() + ":" + std::to_string(listen.port()));
  node->SetDevicesPerUser(settings.devices_per_user);
  manager.SetCluster(node);
  return node;
}

// The operator's listener, listening, when METRICS_ADDR asks for one.
void StartMetrics(const boost::asio::any_io_executor& ex, const relay::Settings& settings,
                  const endpoint::HttpFront& app, std::shared_ptr<cluster::ClusterNode> node,
                  std::optional<metrics::MetricsServer>& server) {
  if (!settings.metrics) return;
  server.emplace(ex, [&app, node] {
    metrics::Gauges g{app.OpenWebSockets()};
    if (node) {
      g.clustered = true;
      g.clusterJoined = node->Joined();
      g.inboxBacklog = node->InboxBacklog();
    }
    return g;
  });
  if (auto ec = server->Listen(*settings.metrics)) {
    support::Fatalf("failed to listen on METRICS_ADDR: %v", ec.message());
  }
}

// Listens on the chat port, prints the banner and serves until the drain or a failure.
void Serve(boost::asio::io_context& io, endpoint::HttpFront& app,
           const boost::asio::ip::tcp::endpoint& where,
           std::optional<metrics::MetricsServer>& metricsServer, relay::Drain& drain) {
  namespace asio = boost::asio;
  if (auto ec = app.Listen(where)) {
    support::Fatalf(support::texts::kFailedToListen, ec.message(),
                    where.address().to_string() + ":" + std::to_string(where.port()));
  }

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
}

// The node joins before the relay listens, so that no user registers on a relay that is not in
// the cluster yet; a relay that cannot reach Redis at start ends.
void JoinThenServe(boost::asio::io_context& io, cluster::ClusterNode& node,
                   std::shared_ptr<realtime::ConnectionManager> manager, const std::string& redis,
                   std::function<void()> serve) {
  boost::asio::co_spawn(
      io, node.Start(std::move(manager)),
      [&redis, serve = std::move(serve)](std::exception_ptr e, boost::system::error_code ec) {
        if (e) ec = make_error_code(boost::system::errc::io_error);
        if (ec) support::Fatalf("cluster: cannot reach Redis at %s: %v", redis, ec.message());
        serve();
      });
}

}  // namespace

int main(int argc, char** argv) {
  namespace asio = boost::asio;
  // Only --help and --version; without arguments the relay starts as it always has.
  if (auto told = relay::ReadCommandLine(argc, argv)) {
    std::fputs(told->out.c_str(), stdout);
    std::fputs(told->err.c_str(), stderr);
    return told->status;
  }
  // A reader of the log or of standard output that goes away must not end the relay: the
  // write fails with EPIPE instead, and that line is lost.
  ::signal(SIGPIPE, SIG_IGN);
  RaiseDescriptorLimit();
  // Settings first: a bad value ends the start with a message and status 1.
  auto read = relay::ReadSettings();
  if (!read) support::Fatalf("%v", read.error());
  relay::Settings settings = std::move(*read);

  endpoint::SetClientMemoryLimit(settings.client_memory_limit);

  servegrpc::InitBackendLink();

  // One thread carries the whole relay.
  asio::io_context io(1);
  auto ex = io.get_executor();
  // Log lines are written once per turn of the loop from here on, never blocking it.
  support::GatherLog(ex);

  endpoint::HttpFront app(ex, endpoint::CorsLayer(settings.trusted_origins));

  if (settings.auth_secret) app.RequireTokens(auth::TokenCheck(std::move(*settings.auth_secret)));

  // The operator's listener, only when asked for: counters, histograms and health.
  std::optional<metrics::MetricsServer> metricsServer;
  relay::Drain drain(io, app, [&metricsServer] {
    if (metricsServer) metricsServer->SetDraining();
  });

  // A bound on registrations waiting at once: past it clients are told to come back later, and
  // the drain spreads their return over some seconds.
  if (const std::size_t most = settings.max_pending_registrations) {
    app.LimitPendingRegistrations(
        most, [] { return static_cast<std::size_t>(metrics::registry.registrationsWaiting); },
        [] { return metrics::registry.registrations; });
    drain.SpreadReconnects();
  }

  auto manager = realtime::NewConnectionManager(
      ex, [](const std::string& id) { return realtime::GetUserFriends(id); },
      drain.WatchStores(&servegrpc::SendMessageClient));
  // Registrations whose friend lookups failed while calls failed at once get them once more.
  servegrpc::OnBackendAnswering([manager] { manager->RetryFailedLookups(); });
  manager->SetDelivery({.storeUndelivered = settings.store_undelivered,
                        .devicesPerUser = settings.devices_per_user});

  std::shared_ptr<cluster::ClusterNode> node = MakeClusterNode(ex, settings, *manager);
  if (node) drain.LeaveWith([node] { return node->Leave(); });
  RouteChat(app, manager, drain, settings.receipts);
  StartMetrics(ex, settings, app, node, metricsServer);

  const asio::ip::tcp::endpoint where = settings.listen;
  auto serve = [&] { Serve(io, app, where, metricsServer, drain); };
  if (node) {
    JoinThenServe(io, *node, manager, settings.cluster_redis_text, serve);
  } else {
    serve();
  }
  io.run();
  support::Fatal("server stopped");
}
