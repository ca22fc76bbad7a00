// Start-up of the chat relay: the HTTP front with its CORS layer, the one connection
// manager, the chat route, the listening socket on :8001, the banner, then serving.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <cstdlib>
#include <exception>

#include "banner.hpp"
#include "chat/chat_session.hpp"
#include "http/cors.hpp"
#include "http/http_front.hpp"
#include "realtime/friends.hpp"
#include "realtime/manager.hpp"
#include "servegrpc/client_grpc.hpp"
#include "support/logger.hpp"

namespace {
constexpr unsigned short kPort = 8001;

// Each connection holds a descriptor; the soft limit is often far below what the process may
// have. If raising fails, the relay runs with the limit it has.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}
}  // namespace

int main() {
  namespace asio = boost::asio;
  // A reader of the log or of standard output that goes away must not end the relay: the
  // write fails with EPIPE instead, and that line is lost.
  ::signal(SIGPIPE, SIG_IGN);
  RaiseDescriptorLimit();
  servegrpc::InitBackendLink();

  // One thread carries the whole relay.
  asio::io_context io(1);
  auto ex = io.get_executor();
  // Log lines are written once per turn of the loop from here on, never blocking it.
  support::GatherLog(ex);

  endpoint::HttpFront app(
      ex, endpoint::CorsLayer(endpoint::ParseTrustedOrigins(std::getenv("TRUSTED_ORIGINS"))));

  auto manager = realtime::NewConnectionManager(
      ex, [ex](const std::string& id) { return realtime::GetUserFriends(ex, id); },
      &servegrpc::SendMessageClient);

  app.HandleWebSocket([manager](std::shared_ptr<endpoint::WsConnection> c, std::string id) {
    return endpoint::ChatSession(std::move(c), std::move(id), manager);
  });

  const asio::ip::tcp::endpoint where(asio::ip::address_v4::any(), kPort);
  if (auto ec = app.Listen(where)) support::Fatalf("failed to listen: %v", ec.message());

  endpoint::BannerInfo banner;
  banner.host = where.address().to_string();
  banner.port = app.LocalEndpoint().port();
  banner.handlers = app.HandlerCount();
  banner.pid = static_cast<long>(::getpid());
  support::WriteStdout(endpoint::FormatBanner(banner, ::isatty(STDOUT_FILENO) == 1));

  asio::co_spawn(io, app.Serve(), [](std::exception_ptr e, boost::system::error_code ec) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        support::Fatalf("%v", ex.what());
      }
    }
    support::Fatalf("%v", ec.message());
  });
  io.run();
  support::Fatal("server stopped");
}
