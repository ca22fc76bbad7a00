// A fast in-memory CorvaneService for benchmarks: friend lists come from a generated ring graph,
// stores are only counted, nothing touches the disk. It must never be what a benchmark measures.
//
// Users are "u0" .. "u<N-1>". The friends of u<i> are its K nearest neighbours on the ring:
// following u<i+1> .. u<i+K/2>, followers u<i-1> .. u<i-K/2> (mod N). With --self (the default)
// the following list starts with the user itself, so a user's own fetch always finds one online
// friend and a first presence list arrives even when nobody else is online. Any other ID gets two
// empty lists.
//
// The reserved ID "#stats" answers with the counters instead ([[lookups], [stores]]) and is not
// counted itself; the load generator reads lookups per registration that way.
//
// SIGUSR1 prints the counters; SIGINT or SIGTERM prints them and exits.
//
// Served by a small gRPC-over-HTTP/2 server of its own (h2_service.hpp says why not gRPC C++'s).

#include <google/protobuf/message_lite.h>
#include <signal.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "Chat.pb.h"
#include "backend/h2_service.hpp"

namespace {

struct Options {
  int port = 5001;
  long users = 20000;
  long friends = 10;
  bool self = true;
  int threads = 4;
};

[[noreturn]] void Usage(const char* argv0) {
  std::fprintf(stderr,
               "usage: %s [--port P] [--users N] [--friends K] [--no-self] [--threads T]\n"
               "  --port P     listen on localhost:P (default 5001)\n"
               "  --users N    users u0..u<N-1> in the ring graph (default 20000)\n"
               "  --friends K  neighbours per user, half following, half followers (default 10)\n"
               "  --no-self    do not list a user among its own following\n"
               "  --threads T  threads serving connections (default 4)\n",
               argv0);
  std::exit(2);
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto next = [&]() -> long {
      if (i + 1 >= argc) Usage(argv[0]);
      return std::strtol(argv[++i], nullptr, 10);
    };
    if (a == "--port") {
      o.port = static_cast<int>(next());
    } else if (a == "--users") {
      o.users = next();
    } else if (a == "--friends") {
      o.friends = next();
    } else if (a == "--threads") {
      o.threads = static_cast<int>(next());
    } else if (a == "--no-self") {
      o.self = false;
    } else {
      Usage(argv[0]);
    }
  }
  if (o.port <= 0 || o.port > 65535 || o.users <= 0 || o.friends < 0 || o.threads <= 0 ||
      o.threads > 256) {
    Usage(argv[0]);
  }
  return o;
}

class Backend {
 public:
  explicit Backend(const Options& o) : opt_(o) {}

  bench_backend::Answer Call(std::string_view path, std::string_view message) {
    if (path == "/CorvaneService/GetUserFollowingFollowers") {
      UserID req;
      if (!req.ParseFromArray(message.data(), static_cast<int>(message.size()))) return Unparsed();
      return Reply(GetUserFollowingFollowers(req));
    }
    if (path == "/CorvaneService/SendMessage") {
      MessageRequest req;
      if (!req.ParseFromArray(message.data(), static_cast<int>(message.size()))) return Unparsed();
      return Reply(SendMessage(req));
    }
    return {12, {}, "unknown method"};
  }

  void PrintCounts() const {
    std::printf("counts lookups=%llu stores=%llu\n",
                static_cast<unsigned long long>(lookups_.load()),
                static_cast<unsigned long long>(stores_.load()));
    std::fflush(stdout);
  }

 private:
  static bench_backend::Answer Reply(const google::protobuf::MessageLite& m) {
    return {0, m.SerializeAsString(), {}};
  }
  static bench_backend::Answer Unparsed() { return {13, {}, "request message does not parse"}; }

  UsersIDsListResponse GetUserFollowingFollowers(const UserID& req) {
    UsersIDsListResponse resp;
    auto* following = resp.add_useridslists();
    auto* followers = resp.add_useridslists();
    if (req.userid() == "#stats") {
      following->add_useridslist(std::to_string(lookups_.load()));
      followers->add_useridslist(std::to_string(stores_.load()));
      return resp;
    }
    lookups_.fetch_add(1, std::memory_order_relaxed);
    long i = 0;
    if (ParseUser(req.userid(), &i)) {
      if (opt_.self) following->add_useridslist(req.userid());
      const long half_up = (opt_.friends + 1) / 2, half_down = opt_.friends / 2;
      for (long d = 1; d <= half_up; ++d) following->add_useridslist(Name(i + d));
      for (long d = 1; d <= half_down; ++d) followers->add_useridslist(Name(i - d));
    }
    return resp;
  }

  MessageResponse SendMessage(const MessageRequest& /*req*/) {
    stores_.fetch_add(1, std::memory_order_relaxed);
    MessageResponse resp;
    resp.set_message("stored");
    return resp;
  }

  bool ParseUser(const std::string& id, long* out) const {
    if (id.size() < 2 || id[0] != 'u') return false;
    const char* end = id.data() + id.size();
    auto [p, ec] = std::from_chars(id.data() + 1, end, *out);
    return ec == std::errc() && p == end && *out >= 0 && *out < opt_.users &&
           (id.size() == 2 || id[1] != '0');
  }

  std::string Name(long i) const {
    std::string s(1, 'u');
    s += std::to_string(((i % opt_.users) + opt_.users) % opt_.users);
    return s;
  }

  Options opt_;
  std::atomic<unsigned long long> lookups_{0};
  std::atomic<unsigned long long> stores_{0};
};

}  // namespace

int main(int argc, char** argv) {
  const Options opt = Parse(argc, argv);

  // Block the signals before the serving threads start, so that only sigwait below sees them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  Backend service(opt);
  bench_backend::H2Service server(opt.threads,
                                  [&service](std::string_view path, std::string_view message) {
                                    return service.Call(path, message);
                                  });
  std::string error;
  if (!server.Listen(opt.port, &error)) {
    std::fprintf(stderr, "bench backend: cannot listen on localhost:%d: %s\n", opt.port,
                 error.c_str());
    return 1;
  }
  server.Start();
  std::printf("bench backend listening on localhost:%d (users %ld, friends %ld%s)\n", opt.port,
              opt.users, opt.friends, opt.self ? ", self" : "");
  std::fflush(stdout);

  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    service.PrintCounts();
    if (sig != SIGUSR1) break;
  }
  server.Stop();
  return 0;
}
