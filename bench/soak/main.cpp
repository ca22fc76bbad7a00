// Soak client: many WebSocket clients that connect, chat, ping and leave at random for a given
// time, some of them slow readers, against the relay and bench/backend. It counts what it
// sends and receives and checks every record it receives; bench/soak/run adds the relay's
// side (its log, RSS, descriptors, threads) and bench/soak/report.py the verdict.
//
// Client i is "u<i>"; its messages go to its ring neighbours (the friends bench/backend gives
// it), so most receivers are online and some are not. A content is "m<i>.<seq>:" padded with
// 'x' to a random length up to 3000 bytes, so records longer than one 1024-byte frame occur.

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "Chat.grpc.pb.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace std::chrono_literals;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Options {
  std::string host = "127.0.0.1";
  int port = 8001;
  std::string backend = "localhost:5001";
  int clients = 1000;
  int seconds = 600;
  int slowPercent = 5;
  int friends = 10;  // as bench/backend --friends
  unsigned seed = 1;
};

[[noreturn]] void Usage(const char* argv0) {
  std::fprintf(stderr,
               "usage: %s [--clients N] [--seconds S] [--slow-percent P] [--port P]\n"
               "          [--backend host:port] [--friends K] [--seed N]\n",
               argv0);
  std::exit(2);
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Usage(argv[0]);
      return argv[++i];
    };
    if (a == "--clients")
      o.clients = std::stoi(next());
    else if (a == "--seconds")
      o.seconds = std::stoi(next());
    else if (a == "--slow-percent")
      o.slowPercent = std::stoi(next());
    else if (a == "--port")
      o.port = std::stoi(next());
    else if (a == "--backend")
      o.backend = next();
    else if (a == "--friends")
      o.friends = std::stoi(next());
    else if (a == "--seed")
      o.seed = static_cast<unsigned>(std::stoul(next()));
    else
      Usage(argv[0]);
  }
  return o;
}

struct Counters {
  long sessions = 0, connectFailures = 0, sent = 0, sendFailures = 0, received = 0, presence = 0,
       pings = 0, pingFailures = 0, cleanLeaves = 0, abruptLeaves = 0, corrupt = 0, duplicates = 0,
       foreign = 0;
  std::map<std::string, long> endings;  // how sessions ended, by the read's error text
};

// The content of client `i`'s message `seq`, padded to `size`.
std::string Content(int i, long seq, std::size_t size) {
  std::string s = "m" + std::to_string(i) + "." + std::to_string(seq) + ":";
  if (s.size() < size) s.append(size - s.size(), 'x');
  return s;
}

// Parses what the relay writes for a chat message, compact and in field order.
bool ParseChat(std::string_view text, std::string& sender, std::string& receiver,
               std::string& content) {
  constexpr std::string_view a = R"({"sender":")", b = R"(","recever":")", c = R"(","content":")",
                             d = "\"}\n";
  if (text.substr(0, a.size()) != a || text.size() < a.size() + d.size() ||
      text.substr(text.size() - d.size()) != d)
    return false;
  text.remove_prefix(a.size());
  text.remove_suffix(d.size());
  auto at = text.find(b);
  if (at == std::string_view::npos) return false;
  sender = text.substr(0, at);
  text.remove_prefix(at + b.size());
  at = text.find(c);
  if (at == std::string_view::npos) return false;
  receiver = text.substr(0, at);
  content = text.substr(at + c.size());
  return true;
}

// A content must be one a client made: "m<i>.<seq>:" then only 'x'.
bool WellFormed(const std::string& content, const std::string& sender) {
  auto colon = content.find(':');
  if (colon == std::string::npos || content[0] != 'm') return false;
  auto dot = content.find('.');
  if (dot == std::string::npos || dot > colon) return false;
  if ("u" + content.substr(1, dot - 1) != sender) return false;
  return std::all_of(content.begin() + colon + 1, content.end(), [](char ch) { return ch == 'x'; });
}

class Soak {
 public:
  explicit Soak(Options o) : o_(std::move(o)), rng_(o_.seed) {}

  int Run() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o_.seconds);
    tcp::endpoint where(asio::ip::make_address(o_.host), static_cast<unsigned short>(o_.port));
    int live = o_.clients;
    for (int i = 0; i < o_.clients; ++i) {
      bool slow = static_cast<int>(rng_() % 100) < o_.slowPercent;
      asio::co_spawn(io_, Client(i, slow, where, deadline), [&](std::exception_ptr e) {
        if (e) {
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& ex) {
            std::fprintf(stderr, "soak: client failed: %s\n", ex.what());
          }
        }
        --live;
      });
    }
    asio::co_spawn(io_, Progress(deadline, live), asio::detached);
    io_.run();
    Print();
    return c_.corrupt || c_.duplicates || c_.foreign ? 1 : 0;
  }

 private:
  unsigned Rand(unsigned n) { return n ? static_cast<unsigned>(rng_() % n) : 0; }

  asio::awaitable<void> Sleep(std::chrono::steady_clock::duration d) {
    asio::steady_timer t(io_, d);
    co_await t.async_wait(kTuple);
  }

  asio::awaitable<void> Progress(std::chrono::steady_clock::time_point deadline, int& live) {
    auto start = std::chrono::steady_clock::now();
    while (live > 0) {
      co_await Sleep(10s);
      auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                start);
      std::fprintf(stderr, "soak: %3lds sessions=%ld sent=%ld received=%ld presence=%ld live=%d\n",
                   static_cast<long>(s.count()), c_.sessions, c_.sent, c_.received, c_.presence,
                   live);
      if (std::chrono::steady_clock::now() > deadline + 60s) {
        std::fprintf(stderr, "soak: clients still running a minute past the end\n");
        std::exit(1);
      }
    }
  }

  // Reads until the connection ends; a slow reader takes a pause before every read, with a
  // small receive buffer, so the relay's writes to it back up.
  asio::awaitable<void> Reader(websocket::stream<beast::tcp_stream>& ws, int i, bool slow,
                               std::unordered_set<std::string>& seen) {
    beast::flat_buffer buf;
    const std::string me = "u" + std::to_string(i);
    std::string sender, receiver, content;
    while (true) {
      if (slow) co_await Sleep(std::chrono::milliseconds(500 + Rand(2500)));
      auto [ec, n] = co_await ws.async_read(buf, kTuple);
      if (ec) {
        ++c_.endings[ec.message()];
        co_return;
      }
      std::string_view text(static_cast<const char*>(buf.data().data()), buf.size());
      if (text.rfind(R"({"onlineFriends":)", 0) == 0) {
        ++c_.presence;
      } else if (ParseChat(text, sender, receiver, content) && WellFormed(content, sender)) {
        ++c_.received;
        if (receiver != me) ++c_.foreign;
        if (!seen.insert(content).second) ++c_.duplicates;
      } else {
        ++c_.corrupt;
        std::fprintf(stderr, "soak: %s got a record it cannot read: %.200s\n", me.c_str(),
                     std::string(text).c_str());
      }
      buf.consume(buf.size());
    }
  }

  // One session: chat and ping at random for a random time, then leave.
  asio::awaitable<void> Writer(websocket::stream<beast::tcp_stream>& ws, int i, long& seq,
                               std::chrono::steady_clock::time_point until) {
    const std::string me = "u" + std::to_string(i);
    while (std::chrono::steady_clock::now() < until) {
      co_await Sleep(std::chrono::milliseconds(1000 + Rand(4000)));  // ~0.25 messages/s each
      if (Rand(100) < 15) {
        ++c_.pings;
        auto [ec] = co_await ws.async_ping({}, kTuple);
        if (ec) {
          ++c_.pingFailures;
          co_return;
        }
        continue;
      }
      // A ring neighbour, as bench/backend makes them; now and then a user that is not there.
      int half = std::max(1, o_.friends / 2);
      int off = 1 + static_cast<int>(Rand(static_cast<unsigned>(half)));
      int to = Rand(2) ? (i + off) % o_.clients : (i - off + o_.clients) % o_.clients;
      std::string receiver = Rand(50) == 0 ? "nobody" : "u" + std::to_string(to);
      std::size_t size = Rand(10) == 0 ? 1000 + Rand(2000) : 10 + Rand(200);
      std::string text = R"({"sender":")" + me + R"(","recever":")" + receiver +
                         R"(","content":")" + Content(i, seq++, size) + "\"}";
      auto [ec, n] = co_await ws.async_write(asio::buffer(text), kTuple);
      if (ec) {
        ++c_.sendFailures;
        co_return;
      }
      ++c_.sent;
    }
  }

  asio::awaitable<void> Client(int i, bool slow, tcp::endpoint where,
                               std::chrono::steady_clock::time_point deadline) {
    using namespace asio::experimental::awaitable_operators;
    const std::string path = "/ws/u" + std::to_string(i);
    long seq = 0;
    std::unordered_set<std::string> seen;
    co_await Sleep(std::chrono::milliseconds(Rand(20000)));  // clients arrive over 20 s
    while (std::chrono::steady_clock::now() < deadline) {
      auto ws = std::make_unique<websocket::stream<beast::tcp_stream>>(io_);
      auto& sock = beast::get_lowest_layer(*ws).socket();
      boost::system::error_code ec;
      sock.open(tcp::v4(), ec);
      if (slow) sock.set_option(asio::socket_base::receive_buffer_size(4096), ec);
      auto [cec] = co_await beast::get_lowest_layer(*ws).async_connect(where, kTuple);
      if (!cec) std::tie(cec) = co_await ws->async_handshake(o_.host, path, kTuple);
      if (cec) {
        ++c_.connectFailures;
        ++c_.endings["connect: " + cec.message()];
        co_await Sleep(1s);
        continue;
      }
      ++c_.sessions;
      auto until =
          std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(2 + Rand(60)));
      // The writer's end leaves; the reader ends when the relay or the leave ends the stream.
      auto writeThenLeave = [&]() -> asio::awaitable<void> {
        co_await Writer(*ws, i, seq, until);
        co_await Leave(*ws);
      };
      co_await (writeThenLeave() && Reader(*ws, i, slow, seen));
      co_await Sleep(std::chrono::milliseconds(Rand(3000)));
    }
  }

  // Leaves with a close frame (bounded), or at once without one.
  asio::awaitable<void> Leave(websocket::stream<beast::tcp_stream>& ws) {
    using namespace asio::experimental::awaitable_operators;
    if (Rand(10) < 7) {
      ++c_.cleanLeaves;
      co_await (ws.async_close(websocket::close_code::normal, kTuple) || Sleep(5s));
    } else {
      ++c_.abruptLeaves;
    }
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  void Print() {
    std::printf(
        "{\"clients\":%d,\"seconds\":%d,\"sessions\":%ld,\"connect_failures\":%ld,"
        "\"sent\":%ld,\"send_failures\":%ld,\"received\":%ld,\"presence\":%ld,"
        "\"pings\":%ld,\"ping_failures\":%ld,\"clean_leaves\":%ld,\"abrupt_leaves\":%ld,"
        "\"corrupt\":%ld,\"duplicates\":%ld,\"foreign\":%ld,\"endings\":{",
        o_.clients, o_.seconds, c_.sessions, c_.connectFailures, c_.sent, c_.sendFailures,
        c_.received, c_.presence, c_.pings, c_.pingFailures, c_.cleanLeaves, c_.abruptLeaves,
        c_.corrupt, c_.duplicates, c_.foreign);
    bool first = true;
    for (const auto& [k, v] : c_.endings) {
      std::string key;
      for (char ch : k) key += (ch == '"' || ch == '\\') ? '_' : ch;
      std::printf("%s\"%s\":%ld", first ? "" : ",", key.c_str(), v);
      first = false;
    }
    auto stats = BackendStats();
    std::printf("},\"backend_lookups\":%lld,\"backend_stores\":%lld}\n", stats.first, stats.second);
  }

  // bench/backend's counters through its reserved "#stats" ID: {lookups, stores}.
  std::pair<long long, long long> BackendStats() {
    auto stub = CorvaneService::NewStub(
        grpc::CreateChannel(o_.backend, grpc::InsecureChannelCredentials()));
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 5s);
    UserID req;
    req.set_userid("#stats");
    UsersIDsListResponse resp;
    if (!stub->GetUserFollowingFollowers(&ctx, req, &resp).ok() || resp.useridslists_size() < 2 ||
        resp.useridslists(0).useridslist_size() < 1 || resp.useridslists(1).useridslist_size() < 1)
      return {-1, -1};
    return {std::stoll(resp.useridslists(0).useridslist(0)),
            std::stoll(resp.useridslists(1).useridslist(0))};
  }

  const Options o_;
  asio::io_context io_{1};
  std::mt19937 rng_;
  Counters c_;
};

}  // namespace

int main(int argc, char** argv) { return Soak(Parse(argc, argv)).Run(); }
