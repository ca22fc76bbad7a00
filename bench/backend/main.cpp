// A fast in-memory CorvaneService for benchmarks (ring_backend.hpp: the ring graph, "#stats"),
// served by a small gRPC-over-HTTP/2 server of its own (h2_service.hpp says why not gRPC C++'s).
//
// SIGUSR1 prints the counters; SIGINT or SIGTERM prints them and exits.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "backend/h2_service.hpp"
#include "backend/ring_backend.hpp"

namespace {

// Defaults for whatever the command line leaves out; the graph's own defaults come from Ring.
struct Options {
  int port = 5001;
  bench_backend::Ring ring;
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
    // Moves `i` on to the option's value, so the loop does not read it as an option itself. Text
    // without a leading number becomes 0, which the range check below refuses for port, users and
    // threads.
    auto next = [&]() -> long {
      if (i + 1 >= argc) Usage(argv[0]);
      return std::strtol(argv[++i], nullptr, 10);
    };
    if (a == "--port") {
      o.port = static_cast<int>(next());
    } else if (a == "--users") {
      o.ring.users = next();
    } else if (a == "--friends") {
      o.ring.friends = next();
    } else if (a == "--threads") {
      o.threads = static_cast<int>(next());
    } else if (a == "--no-self") {
      o.ring.self = false;
    } else {
      Usage(argv[0]);
    }
  }
  // Later code relies on these ranges: the port is narrowed to 16 bits in Listen, and the ring
  // takes names modulo `users`, which must not be zero.
  if (o.port <= 0 || o.port > 65535 || o.ring.users <= 0 || o.ring.friends < 0 || o.threads <= 0 ||
      o.threads > 256) {
    Usage(argv[0]);
  }
  return o;
}

// Flushed at once, since stdout is fully buffered when it goes to a file or a pipe.
void PrintCounts(const bench_backend::RingBackend& b) {
  std::printf("counts lookups=%llu stores=%llu\n", b.lookups(), b.stores());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = Parse(argc, argv);

  // Block the signals before the serving threads start, so that only sigwait below sees them.
  sigset_t set;
  // A new thread inherits the mask of the one that creates it, so blocking here covers the workers
  // too. The same set is what sigwait waits for.
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // Declared before the server, whose handler holds a reference to it, and so destroyed after it.
  // Call runs on all the workers at once and shares only atomic counters.
  bench_backend::RingBackend service(opt.ring);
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
  // The sockets already listen by now, so a client that waits for the line printed next can
  // connect at once.
  server.Start();
  std::printf("bench backend listening on localhost:%d (users %ld, friends %ld%s)\n", opt.port,
              opt.ring.users, opt.ring.friends, opt.ring.self ? ", self" : "");
  std::fflush(stdout);

  for (;;) {
    int sig = 0;
    // A non-zero result is an error number with no signal delivered, so the wait is simply
    // repeated.
    if (sigwait(&set, &sig) != 0) continue;
    PrintCounts(service);
    // All three signals print the counts; only SIGUSR1 goes back to waiting.
    if (sig != SIGUSR1) break;
  }
  server.Stop();
  return 0;
}
