// What one /metrics scrape costs the relay's thread, against the descriptors the process holds:
// the exposition as the relay builds it, beside a walk of /proc/self/fd (how the descriptor
// figure used to be read). Then none and four clients pipelining scrapes at a metrics listener
// (the descriptors still open), while a 1 ms ticker on the same loop stands in for chat work:
// how late the ticker runs.
//
//   bench/scrape-cost [DESCRIPTORS...]     (default 0 1000 10000)

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "metrics/metrics.hpp"
#include "metrics/metrics_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Takes a copy, so sorting leaves the caller's order alone. It needs at least one value; an even
// count gives the upper of the two middle ones, so 500 runs yield index 250, the 251st smallest.
double MedianMicros(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Times each call on its own and keeps the median, so a few runs stretched by preemption barely
// move the figure. `runs` must be at least 1.
template <class F>
double TimeMicros(F f, int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    f();
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return MedianMicros(times);
}

// Skips "." and "..". The count includes the descriptor that opendir itself holds during the walk.
std::size_t Walk() {
  DIR* dir = ::opendir("/proc/self/fd");
  std::size_t n = 0;
  while (dirent* e = ::readdir(dir)) n += e->d_name[0] != '.';
  ::closedir(dir);
  return n;
}

// One client: sends GET /metrics and reads the answer, over and over, until `stop`.
void Scraper(unsigned short port, const std::atomic<bool>& stop, std::atomic<long>& answers) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
  // One second at most in recv: once the server's loop has stopped no answer comes, and without
  // this limit the thread would never get back to check `stop` and the join would hang.
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string in;
  char buf[65536];
  while (!stop) {
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // An answer ends with the exposition's last line.
    while (in.find("process_open_fds ") == std::string::npos ||
           in.find('\n', in.find("process_open_fds ")) == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
    in.clear();
    ++answers;
  }
  ::close(fd);
}

// The server and the ticker share one io_context, run by the calling thread alone, so time spent
// on a scrape shows up as a late tick. The clients run on threads of their own and only compete
// for the CPU.
void Pipelined(int clients) {
  boost::asio::io_context io;
  metrics::MetricsServer server(io.get_executor(), [] { return metrics::Gauges{}; });
  // Port 0 lets the kernel pick a free port, which the scrapers get from LocalEndpoint().
  if (server.Listen({boost::asio::ip::make_address("127.0.0.1"), 0})) return;
  boost::asio::co_spawn(io, server.Serve(), boost::asio::detached);
  std::vector<double> lateness;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        boost::asio::steady_timer tick(io);
        for (int i = 0; i < 2000; ++i) {
          // Each due time is taken afresh from now, so one late tick does not add to the lateness
          // of the next.
          const auto due = Clock::now() + std::chrono::milliseconds(1);
          tick.expires_at(due);
          co_await tick.async_wait(boost::asio::use_awaitable);
          lateness.push_back(std::chrono::duration<double, std::micro>(Clock::now() - due).count());
        }
        // Ends run() even though the server still has work pending; the 2000 ticks thus set the
        // length of the measurement, at least 2 s.
        io.stop();
      },
      boost::asio::detached);
  std::atomic<bool> stop = false;
  std::atomic<long> answers = 0;
  std::vector<std::thread> scrapers;
  // The listener is already open, so the kernel can complete these connects before io.run()
  // starts.
  for (int i = 0; i < clients; ++i)
    scrapers.emplace_back(Scraper, server.LocalEndpoint().port(), std::cref(stop),
                          std::ref(answers));
  const auto start = Clock::now();
  io.run();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  // The threads hold references to `stop` and `answers`, so they must end before this function
  // returns.
  for (auto& t : scrapers) t.join();
  // With 2000 samples, p50 is index 1000 and p99 index 1980 of the sorted values.
  std::sort(lateness.begin(), lateness.end());
  std::printf(
      "%d pipelining scrapers: %.0f scrapes/s; 1 ms ticker late by p50 %.0f us, p99 %.0f us\n",
      clients, static_cast<double>(answers) / seconds, lateness[lateness.size() / 2],
      lateness[lateness.size() * 99 / 100]);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {0, 1000, 10000};
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // A process may raise its soft limit up to the hard one without privilege; common soft limits
  // are far below 10000.
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);

  std::printf("%12s %16s %18s\n", "descriptors", "exposition us", "walk of fd/ us");
  std::vector<int> held;
  // `held` only grows, so counts belong in ascending order: after 1000, a count of 0 would still
  // be measured with 1000 held.
  for (int want : counts) {
    while (static_cast<int>(held.size()) < want) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      held.push_back(fd);
    }
    const metrics::Registry registry;
    const double exposition = TimeMicros([&] { (void)metrics::Exposition(registry, {}); }, 500);
    const double walk = TimeMicros([] { (void)Walk(); }, 100);
    std::printf("%12zu %16.1f %18.1f\n", metrics::OpenDescriptors(), exposition, walk);
  }
  // The run without clients gives the ticker's own lateness, the baseline for the run with four.
  for (int clients : {0, 4}) Pipelined(clients);
  for (int fd : held) ::close(fd);
}
