// The floor under every store: what one fresh connection to the backend costs at the least, and
// what one call costs through the relay's own call function, beside gRPC C++ for reference.
//
//   raw      TCP connect + HTTP/2 preface + SETTINGS exchange (both sides acknowledged) + close
//   resolve  the same, after resolving "localhost" as each call does
//   fresh    servegrpc::SendMessageClient, the relay's store call (a connection of its own)
//   sync     gRPC C++: a new channel per call with the plain synchronous stub (reference)
//   reused   gRPC C++: one channel for every call, the call without any set-up (reference)
//
// Each mode runs --count calls or --duration seconds, whichever ends first.

#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Chat.grpc.pb.h"
#include "common/stats.hpp"
#include "servegrpc/client_grpc.hpp"

namespace {

// `host` has no option of its own. An empty `sync_target` means the same host and port as the
// other modes, and an empty `json` means no file is written.
struct Options {
  std::string host = "localhost";
  int port = 5001;
  long count = 5000;
  double duration = 10;
  std::vector<std::string> modes{"raw", "resolve", "fresh", "sync", "reused"};
  std::string json;
  std::string sync_target;                             // --target: for sync and reused
  std::vector<std::pair<std::string, int>> sync_args;  // --arg name=value: for sync
};

[[noreturn]] void Usage(const char* argv0) {
  std::fprintf(stderr,
               "usage: %s [--port P] [--count N] [--duration S] [--modes raw,resolve,fresh,sync,"
               "reused] [--json FILE]\n"
               "  [--target T] [--arg grpc.name=int ...]   target and channel arguments of sync "
               "(and target of reused), to try what a fresh channel could save\n",
               argv0);
  std::exit(2);
}

// "raw,sync" gives two entries. A trailing comma adds nothing, as the loop ends on the empty rest,
// but a leading or doubled one yields an empty name, which main rejects as an unknown mode.
std::vector<std::string> SplitComma(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    auto p = s.find(',');
    out.emplace_back(s.substr(0, p));
    if (p == std::string_view::npos) break;
    s.remove_prefix(p + 1);
  }
  return out;
}

// Mode names are not checked here; main looks at each one when its turn comes.
Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) Usage(argv[0]);
      return argv[++i];
    };
    if (a == "--port") {
      o.port = std::atoi(next());
    } else if (a == "--count") {
      o.count = std::atol(next());
    } else if (a == "--duration") {
      o.duration = std::atof(next());
    } else if (a == "--modes") {
      o.modes = SplitComma(next());
    } else if (a == "--json") {
      o.json = next();
    } else if (a == "--target") {
      o.sync_target = next();
    } else if (a == "--arg") {
      const std::string kv = next();
      // Splits at the first '=', so "name=5" gives the pair ("name", 5). Without an '=' the usage
      // text is shown.
      const auto eq = kv.find('=');
      if (eq == std::string::npos) Usage(argv[0]);
      o.sync_args.emplace_back(kv.substr(0, eq), std::atoi(kv.c_str() + eq + 1));
    } else {
      Usage(argv[0]);
    }
  }
  return o;
}

// ---- raw HTTP/2 connection set-up ----

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr unsigned char kSettingsEmpty[9] = {0, 0, 0, 4, 0, 0, 0, 0, 0};
constexpr unsigned char kSettingsAck[9] = {0, 0, 0, 4, 1, 0, 0, 0, 0};

// send may take fewer bytes than asked, so the loop goes on from where it stopped. MSG_NOSIGNAL
// turns a closed peer into an error return instead of a SIGPIPE that would end the process.
bool WriteAll(int fd, const void* data, size_t n) {
  auto* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// One connection: preface and our SETTINGS out, the server's SETTINGS acknowledged, its ACK of
// ours received, then close.
bool RawExchange(const sockaddr_in& addr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    // Preface and SETTINGS share one buffer and so one send, 24 + 9 = 33 bytes. With TCP_NODELAY
    // set, two sends could become two packets.
    char out[kPreface.size() + sizeof kSettingsEmpty];
    std::memcpy(out, kPreface.data(), kPreface.size());
    std::memcpy(out + kPreface.size(), kSettingsEmpty, sizeof kSettingsEmpty);
    if (WriteAll(fd, out, sizeof out)) {
      bool got_settings = false, got_ack = false;
      // Carries an incomplete frame over to the next recv, since TCP does not keep frame
      // boundaries.
      std::vector<unsigned char> buf;
      unsigned char chunk[4096];
      // The server's SETTINGS and its ACK of ours may come in either order, or in one recv, so
      // both are tracked separately.
      while (!(got_settings && got_ack)) {
        ssize_t r = ::recv(fd, chunk, sizeof chunk, 0);
        // A closed connection or an error ends the wait with at least one flag unset, which counts
        // as a failure.
        if (r <= 0) break;
        buf.insert(buf.end(), chunk, chunk + r);
        size_t off = 0;
        while (buf.size() - off >= 9) {
          // The frame length is 24 bits, big-endian, and leaves out the 9-byte header. For bytes 0
          // 0 12 the frame takes 21 bytes, so with 15 in the buffer the next test stops and waits
          // for the rest.
          size_t len = (size_t{buf[off]} << 16) | (size_t{buf[off + 1]} << 8) | buf[off + 2];
          if (buf.size() - off < 9 + len) break;
          unsigned char type = buf[off + 3], flags = buf[off + 4];
          // Type 4 is SETTINGS and flag bit 0 marks an ACK. Other frames, such as a WINDOW_UPDATE,
          // are passed over by their length.
          if (type == 4 && (flags & 1)) {
            got_ack = true;
          } else if (type == 4) {
            got_settings = true;
            if (!WriteAll(fd, kSettingsAck, sizeof kSettingsAck)) break;
          }
          off += 9 + len;
        }
        // Drops the frames already handled, so the next round starts at a frame header.
        buf.erase(buf.begin(), buf.begin() + static_cast<long>(off));
      }
      ok = got_settings && got_ack;
    }
  }
  ::close(fd);
  return ok;
}

// Asks for both address families and takes the first IPv4 entry, because RawExchange connects with
// a sockaddr_in. False if the lookup fails or gives IPv6 only. The port is already in the copied
// address, as it went in as the service name.
bool ResolveLocalhost(int port, sockaddr_in* out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo("localhost", std::to_string(port).c_str(), &hints, &res) != 0) return false;
  bool found = false;
  for (auto* p = res; p; p = p->ai_next) {
    if (p->ai_family == AF_INET) {
      std::memcpy(out, p->ai_addr, sizeof *out);
      found = true;
      break;
    }
  }
  ::freeaddrinfo(res);
  return found;
}

// ---- the loop ----

struct Result {
  std::string mode;
  long calls = 0, failures = 0;
  double seconds = 0, cpu_seconds = 0;
  bench::Percentiles lat;
  std::vector<std::pair<std::string, bench::Percentiles>> parts;
};

// Runs `once` back to back on this thread, so throughput here is simply the inverse of latency.
// Failed calls are counted but their times stay in the percentiles.
Result Loop(const std::string& mode, const Options& o, const std::function<bool()>& once) {
  Result r;
  r.mode = mode;
  std::vector<int64_t> lat;
  lat.reserve(static_cast<size_t>(o.count));
  const double cpu0 = bench::SelfCpuSeconds();
  const int64_t start = bench::NowNs(), end = start + static_cast<int64_t>(o.duration * 1e9);
  int64_t t = start;
  // The deadline is compared with the end of the previous call, so a call that has begun is
  // finished and the run may go slightly past `duration`.
  for (long i = 0; i < o.count && t < end; ++i) {
    const int64_t t0 = bench::NowNs();
    if (!once()) ++r.failures;
    t = bench::NowNs();
    lat.push_back(t - t0);
  }
  r.calls = static_cast<long>(lat.size());
  r.seconds = static_cast<double>(t - start) / 1e9;
  // CPU time of the whole process, so the work of gRPC's own threads is included, not just this
  // loop's.
  r.cpu_seconds = bench::SelfCpuSeconds() - cpu0;
  r.lat = bench::Summarise(lat);
  return r;
}

MessageRequest Request() {
  MessageRequest req;
  req.set_sender("floor");
  req.set_receiver("bench");
  req.set_content("x");
  return req;
}

// Blocks until the call ends. A ClientContext serves one call only, so it is made anew each time.
// The stub shares ownership of the channel and gives it up on return, which the sync mode's timing
// of the destruction relies on.
bool SyncCall(const std::shared_ptr<grpc::Channel>& channel) {
  auto stub = CorvaneService::NewStub(channel);
  grpc::ClientContext ctx;
  MessageResponse resp;
  return stub->SendMessage(&ctx, Request(), &resp).ok();
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  const std::string target = o.host + ":" + std::to_string(o.port);
  // --target changes only the two gRPC C++ modes; the relay's own call keeps the plain host and
  // port.
  const std::string sync_target = o.sync_target.empty() ? target : o.sync_target;
  servegrpc::InitBackendLink();
  servegrpc::SetBackendTarget(target);

  sockaddr_in addr{};
  // Resolved once, outside any timing, for the raw mode. The resolve mode repeats the lookup in
  // each call, so the difference between the two is the price of resolving.
  if (!ResolveLocalhost(o.port, &addr)) {
    std::fprintf(stderr, "floor: cannot resolve localhost\n");
    return 1;
  }

  std::vector<Result> results;
  for (const auto& mode : o.modes) {
    std::fprintf(stderr, "floor: %s ...\n", mode.c_str());
    if (mode == "raw") {
      results.push_back(Loop(mode, o, [&] { return RawExchange(addr); }));
    } else if (mode == "resolve") {
      results.push_back(Loop(mode, o, [&] {
        sockaddr_in a{};
        return ResolveLocalhost(o.port, &a) && RawExchange(a);
      }));
    } else if (mode == "fresh") {
      // Shared by all calls of this mode, so creating a context is not part of the measured time.
      boost::asio::io_context io;
      results.push_back(Loop(mode, o, [&] {
        bool ok = false;
        // Keeps run() from returning while the coroutine waits on something the context does not
        // count as its own work. The coroutine drops the guard as its last step, after storing the
        // result.
        auto guard = boost::asio::make_work_guard(io);
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
              auto st = co_await servegrpc::SendMessageClient("floor", "bench", "x");
              ok = st.ok();
              guard.reset();
            },
            boost::asio::detached);
        // Each run() leaves the context stopped once its work is gone, and without restart() the
        // next one would return immediately. The references captured above stay valid, as run()
        // comes back before this lambda does.
        io.restart();
        io.run();
        return ok;
      }));
    } else if (mode == "sync") {
      // Like the relay's calls: a subchannel pool of the channel's own, so that no connection
      // of an earlier channel can be picked up again.
      grpc::ChannelArguments args;
      args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
      for (const auto& [name, value] : o.sync_args) args.SetInt(name, value);
      // Where a fresh call's time goes: creating the channel, the call (connect, handshake,
      // request, reply), and destroying the channel, which closes the connection.
      std::vector<int64_t> create_ns, call_ns, destroy_ns;
      results.push_back(Loop(mode, o, [&] {
        const int64_t t0 = bench::NowNs();
        auto channel =
            grpc::CreateCustomChannel(sync_target, grpc::InsecureChannelCredentials(), args);
        const int64_t t1 = bench::NowNs();
        const bool ok = SyncCall(channel);
        const int64_t t2 = bench::NowNs();
        // This is the last reference, the stub's having gone with SyncCall, so the channel is
        // really destroyed between t2 and t3.
        channel.reset();
        const int64_t t3 = bench::NowNs();
        create_ns.push_back(t1 - t0);
        call_ns.push_back(t2 - t1);
        destroy_ns.push_back(t3 - t2);
        return ok;
      }));
      // Refers into `results`, which is safe as nothing is pushed until the next mode.
      auto& r = results.back();
      r.parts = {{"create", bench::Summarise(create_ns)},
                 {"call", bench::Summarise(call_ns)},
                 {"destroy", bench::Summarise(destroy_ns)}};
    } else if (mode == "reused") {
      // Created outside the loop, but gRPC connects lazily, so the first call still carries the
      // connection set-up and can show up as the maximum.
      auto channel = grpc::CreateChannel(sync_target, grpc::InsecureChannelCredentials());
      results.push_back(Loop(mode, o, [&] { return SyncCall(channel); }));
    } else {
      Usage(argv[0]);
    }
  }

  std::printf("%-8s %8s %6s %10s %9s %9s %9s %12s\n", "mode", "calls", "fail", "calls/s", "p50 us",
              "p99 us", "max us", "cpu us/call");
  std::string json = "{\n\"modes\": [\n";
  for (size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i];
    // A count or duration of 0 makes no calls, and both divisions are guarded for that.
    const double rate = r.seconds > 0 ? static_cast<double>(r.calls) / r.seconds : 0;
    // CPU seconds spread over the calls, in microseconds: 0.5 s over 5000 calls is 100.
    const double cpu = r.calls ? r.cpu_seconds * 1e6 / static_cast<double>(r.calls) : 0;
    std::printf("%-8s %8ld %6ld %10.0f %9.1f %9.1f %9.1f %12.1f\n", r.mode.c_str(), r.calls,
                r.failures, rate, r.lat.p50_us, r.lat.p99_us, r.lat.max_us, cpu);
    bench::JsonObject j;
    j.Str("mode", r.mode)
        .Int("calls", r.calls)
        .Int("failures", r.failures)
        .Num("seconds", r.seconds)
        .Num("calls_per_s", rate)
        .Num("cpu_us_per_call", cpu)
        .Latency("", r.lat);
    for (const auto& [part, p] : r.parts) {
      std::printf("  %-14s %28s %9.1f %9.1f %9.1f   (mean %.1f)\n", part.c_str(), "", p.p50_us,
                  p.p99_us, p.max_us, p.mean_us);
      // The part's name becomes a key prefix, as in "create_p50_us", which keeps these apart from
      // the unprefixed figures of the whole call.
      j.Latency(part + "_", p);
    }
    json += j.str();
    // A comma goes between objects only, since JSON allows none after the last.
    if (i + 1 < results.size()) json += ",";
  }
  json += "]\n}\n";
  if (!o.json.empty()) {
    FILE* f = std::fopen(o.json.c_str(), "w");
    if (!f) return 1;
    std::fputs(json.c_str(), f);
    std::fclose(f);
  }
  // The exit status is 1 if a single call failed in any mode, so a script can tell without reading
  // the table.
  long failures = 0;
  for (const auto& r : results) failures += r.failures;
  return failures ? 1 : 0;
}
