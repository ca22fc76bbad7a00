// Presence at scale, at the manager level: connections that only count their writes and a friend
// lookup answered in process (ring graph of bench/backend: following u<i+1>.., followers
// u<i-1>..), so that neither descriptors nor a backend take part. The current manager and the
// one before the presence index (baseline_manager) run side by side in the same binary.
//
// For each number of users N and friends K: N users registered (the current manager through a
// reconnect storm, every registration started at once on an empty relay; the baseline's tables
// filled directly with the same lists, since its storm costs N^2); then, for sample users spread
// over the ring, one unregistration and one registration of that user (until the fetch task has
// finished), timed each, median and p99. Also the storm's time, and the heap the state takes per
// list entry. Operation times are the thread's CPU time (the machine may be shared).
//
//   presence-scale [--users 1000,10000,100000,1000000] [--friends 10,200] [--samples 200]
//                  [--storm 100000] [--baseline-max-users N] [--baseline-storm-max N]
//                  [--max-entries 20000000] [--budget-s 20] [--paired 1000,1000000]
//                  [--relays R] [--json FILE]
//
// --paired SMALL,LARGE also builds two relays of SMALL and LARGE users (the current manager, each
// of --friends) and takes their samples in turn, a block of each: a drift in the machine's speed
// then moves both alike, so the ratio of their costs is a figure of one run.
//
// --relays R (cluster mode) takes each N as the users of R relays, spread round-robin as
// bench/million spreads them: one relay's users register here, and every other user registers
// on another relay, announced here as the cluster does (its friends here add it to their
// lists). It reports the heap that relay's state takes per local user, and nothing else.

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "presence-scale/baseline_manager.hpp"
#include "realtime/connection.hpp"
#include "realtime/friends.hpp"
#include "realtime/manager.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

struct Options {
  std::vector<long> users = {1000, 10000, 100000, 1000000};
  std::vector<long> friends = {10, 200};
  int samples = 200;
  long storm = 100000;
  long baselineMaxUsers = 1000000;
  long baselineStormMax = 20000;
  long maxEntries = 20'000'000;  // users x friends; beyond it the state does not fit in memory
  double budgetS = 20;           // per cell, for the baseline's samples
  std::vector<long> paired;      // empty, or the two user counts taken in turn
  long relays = 0;               // 0, or the relays the cluster rows spread users over
  std::string json;
};

[[noreturn]] void Usage(const char* argv0) {
  std::fprintf(stderr,
               "usage: %s [--users N,..] [--friends K,..] [--samples S] [--storm N]\n"
               "          [--baseline-max-users N] [--baseline-storm-max N] [--max-entries E]\n"
               "          [--budget-s S] [--paired SMALL,LARGE] [--relays R] [--json FILE]\n",
               argv0);
  std::exit(2);
}

std::vector<long> ParseList(const char* text, const char* argv0) {
  std::vector<long> out;
  std::string_view s = text;
  while (!s.empty()) {
    auto comma = s.find(',');
    std::string part(s.substr(0, comma));
    char* end = nullptr;
    long v = std::strtol(part.c_str(), &end, 10);
    if (part.empty() || *end != '\0' || v <= 0) Usage(argv0);
    out.push_back(v);
    s = comma == std::string_view::npos ? std::string_view{} : s.substr(comma + 1);
  }
  if (out.empty()) Usage(argv0);
  return out;
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) Usage(argv[0]);
      return argv[++i];
    };
    auto num = [&] { return ParseList(next(), argv[0]).front(); };
    if (a == "--users") {
      o.users = ParseList(next(), argv[0]);
    } else if (a == "--friends") {
      o.friends = ParseList(next(), argv[0]);
    } else if (a == "--samples") {
      o.samples = static_cast<int>(num());
    } else if (a == "--storm") {
      o.storm = num();
    } else if (a == "--baseline-max-users") {
      o.baselineMaxUsers = num();
    } else if (a == "--baseline-storm-max") {
      o.baselineStormMax = num();
    } else if (a == "--max-entries") {
      o.maxEntries = num();
    } else if (a == "--budget-s") {
      o.budgetS = static_cast<double>(num());
    } else if (a == "--paired") {
      o.paired = ParseList(next(), argv[0]);
      if (o.paired.size() != 2) Usage(argv[0]);
    } else if (a == "--relays") {
      o.relays = num();
    } else if (a == "--json") {
      o.json = next();
    } else {
      Usage(argv[0]);
    }
  }
  return o;
}

std::string Name(long i, long users) { return "u" + std::to_string(((i % users) + users) % users); }

// The ring graph: K nearest neighbours, half following and half followers.
std::vector<std::string> FriendsOf(long i, long users, long friends) {
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(friends));
  for (long d = 1; d <= (friends + 1) / 2; ++d) out.push_back(Name(i + d, users));
  for (long d = 1; d <= friends / 2; ++d) out.push_back(Name(i - d, users));
  return out;
}

long IndexOf(const std::string& id) { return std::strtol(id.c_str() + 1, nullptr, 10); }

// Counts what it is asked to write and writes nothing.
class NullConnection : public realtime::Connection {
 public:
  long writes = 0;
  asio::awaitable<boost::system::error_code> WriteMessage(const realtime::Message&) override {
    ++writes;
    co_return boost::system::error_code{};
  }
  asio::awaitable<boost::system::error_code> WritePresence(
      const realtime::PresenceUpdate&) override {
    ++writes;
    co_return boost::system::error_code{};
  }
};

// Answers on a later turn of the loop, as the backend call does.
asio::awaitable<realtime::LookedUp> Answer(std::vector<std::string> friends) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return realtime::LookedUp{std::move(friends)};
}

realtime::FriendLookup RingLookup(asio::io_context&, long users, long friends) {
  return [users, friends](const std::string& id) {
    return Answer(FriendsOf(IndexOf(id), users, friends));
  };
}

size_t HeapInUse() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// This thread's CPU time in µs: on a machine shared with other work, what an operation costs
// the relay's one thread, without the time the scheduler gave to someone else.
double CpuUs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

void RunAll(asio::io_context& io) {
  io.restart();
  io.run();
}

struct Cell {
  Cell(std::string c, long u, long f) : code(std::move(c)), users(u), friends(f) {}
  std::string code;  // "indexed" or "baseline"
  long users, friends;
  int samples = 0;
  double regP50 = -1, regP99 = -1, unregP50 = -1, unregP99 = -1;  // µs
  double writesPerReg = -1, writesPerUnreg = -1;
  double stormS = -1, stormCpuS = -1;
  double bytesPerEntry = -1;
  std::string note;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  size_t k = static_cast<size_t>(p * static_cast<double>(v.size()) + 0.999999);
  return v[std::clamp<size_t>(k, 1, v.size()) - 1];
}

// Registers users 0..N-1 all at once on an empty manager and runs until everything is done.
template <class Manager>
void Storm(asio::io_context& io, Manager& m, Cell& cell,
           const std::shared_ptr<NullConnection>& conn) {
  const auto t0 = Clock::now();
  const double c0 = CpuUs();
  for (long i = 0; i < cell.users; ++i) {
    asio::co_spawn(io, m.AddConnection(Name(i, cell.users), conn), asio::detached);
  }
  RunAll(io);
  cell.stormCpuS = (CpuUs() - c0) / 1e6;
  cell.stormS = Seconds(Clock::now() - t0);
}

// The state a storm leaves, written straight into the baseline's tables: every user registered,
// every list holding the user's ring friends, grown one by one as registrations grow them.
void Fill(realtime::baseline::ConnectionManager& m, long users, long friends,
          const std::shared_ptr<NullConnection>& conn) {
  for (long i = 0; i < users; ++i) {
    const std::string id = Name(i, users);
    m.connections.emplace(id, conn);
    auto& list = m.onlineFriends[id];
    for (auto& f : FriendsOf(i, users, friends)) list.push_back(std::move(f));
  }
}

// The CPU times of a manager's samples, and the writes they made.
struct Samples {
  std::vector<double> reg, unreg;
  long regWrites = 0, unregWrites = 0;
};

// One unregistration and one registration of sample user `j` of `samples` (spread over the
// ring), each run to its end; their CPU times are appended, their writes counted.
template <class Manager>
void SampleOnce(asio::io_context& io, Manager& m, long users, int j, int samples,
                const std::shared_ptr<NullConnection>& conn, Samples& out) {
  const std::string id = Name(static_cast<long>(j) * users / samples + 7, users);
  const long w0 = conn->writes;
  const double t0 = CpuUs();
  asio::co_spawn(io, m.RemoveConnection(id, conn), asio::detached);
  RunAll(io);
  const double t1 = CpuUs();
  const long w1 = conn->writes;
  asio::co_spawn(io, m.AddConnection(id, conn), asio::detached);
  RunAll(io);
  const double t2 = CpuUs();
  out.unreg.push_back(t1 - t0);
  out.reg.push_back(t2 - t1);
  out.unregWrites += w1 - w0;
  out.regWrites += conn->writes - w1;
}

// One unregistration and one registration of each sample user, each run to its end.
template <class Manager>
void Sample(asio::io_context& io, Manager& m, Cell& cell, int samples, double budgetS,
            const std::shared_ptr<NullConnection>& conn) {
  Samples got;
  const auto start = Clock::now();
  for (int j = 0; j < samples; ++j) {
    SampleOnce(io, m, cell.users, j, samples, conn, got);
    if (j >= 4 && Seconds(Clock::now() - start) > budgetS) break;
  }
  const auto n = static_cast<double>(got.reg.size());
  cell.samples = static_cast<int>(got.reg.size());
  cell.regP50 = Percentile(got.reg, 0.5);
  cell.regP99 = Percentile(got.reg, 0.99);
  cell.unregP50 = Percentile(got.unreg, 0.5);
  cell.unregP99 = Percentile(got.unreg, 0.99);
  cell.writesPerReg = static_cast<double>(got.regWrites) / n;
  cell.writesPerUnreg = static_cast<double>(got.unregWrites) / n;
}

// Presence never stores; the manager still needs a store call.
boost::asio::awaitable<servegrpc::Status> NoStore(std::string, std::string, std::string) {
  co_return servegrpc::Status{};
}

Cell RunIndexed(const Options& o, long users, long friends) {
  Cell cell{"indexed", users, friends};
  asio::io_context io;
  auto conn = std::make_shared<NullConnection>();
  const size_t heap0 = HeapInUse();
  auto m =
      realtime::NewConnectionManager(io.get_executor(), RingLookup(io, users, friends), NoStore);
  Storm(io, *m, cell, conn);
  cell.bytesPerEntry =
      static_cast<double>(HeapInUse() - heap0) / static_cast<double>(users * friends);
  Sample(io, *m, cell, o.samples, o.budgetS, conn);
  return cell;
}

Cell RunBaseline(const Options& o, long users, long friends) {
  Cell cell{"baseline", users, friends};
  asio::io_context io;
  auto conn = std::make_shared<NullConnection>();
  const size_t heap0 = HeapInUse();
  auto m =
      realtime::baseline::NewConnectionManager(io.get_executor(), RingLookup(io, users, friends));
  Fill(*m, users, friends, conn);
  cell.bytesPerEntry =
      static_cast<double>(HeapInUse() - heap0) / static_cast<double>(users * friends);
  Sample(io, *m, cell, o.samples, o.budgetS, conn);
  return cell;
}

// Cluster mode: the users i with i % relays == 0 register here (a storm), then every other user
// is announced as registered on another relay, one peer step each.
struct ClusterCell {
  long users, friends, relays, local = 0;
  double bytesPerLocalUser = -1;
};

asio::awaitable<void> AnnouncePeers(realtime::ConnectionManager& m, long users, long friends,
                                    long relays) {
  for (long i = 0; i < users; ++i) {
    if (i % relays == 0) continue;
    auto turn = co_await m.TakeTurn(realtime::ConnectionManager::Place::kPeer);
    co_await turn.PeerRegistered(Name(i, users), FriendsOf(i, users, friends));
  }
}

ClusterCell RunCluster(long users, long friends, long relays) {
  ClusterCell cell{users, friends, relays};
  asio::io_context io;
  auto conn = std::make_shared<NullConnection>();
  const size_t heap0 = HeapInUse();
  auto m =
      realtime::NewConnectionManager(io.get_executor(), RingLookup(io, users, friends), NoStore);
  for (long i = 0; i < users; i += relays, ++cell.local) {
    asio::co_spawn(io, m->AddConnection(Name(i, users), conn), asio::detached);
  }
  RunAll(io);
  asio::co_spawn(io, AnnouncePeers(*m, users, friends, relays), asio::detached);
  RunAll(io);
  cell.bytesPerLocalUser =
      static_cast<double>(HeapInUse() - heap0) / static_cast<double>(cell.local);
  return cell;
}

template <class Manager>
Cell RunStorm(const std::string& code, long users, long friends) {
  Cell cell{code, users, friends};
  asio::io_context io;
  auto conn = std::make_shared<NullConnection>();
  std::shared_ptr<Manager> m;
  if constexpr (std::is_same_v<Manager, realtime::ConnectionManager>) {
    m = realtime::NewConnectionManager(io.get_executor(), RingLookup(io, users, friends), NoStore);
  } else {
    m = realtime::baseline::NewConnectionManager(io.get_executor(), RingLookup(io, users, friends));
  }
  Storm(io, *m, cell, conn);
  return cell;
}

std::string Us(double v) {
  if (v < 0) return "n/a";
  char buf[32];
  std::snprintf(buf, sizeof buf, v < 100 ? "%.1f" : "%.0f", v);
  return buf;
}

// Two relays of the current manager, of `small` and `large` users, built by a storm each and
// then sampled in turn, so that both see the same machine.
struct Relay {
  asio::io_context io;
  std::shared_ptr<NullConnection> conn = std::make_shared<NullConnection>();
  std::shared_ptr<realtime::ConnectionManager> m;
};

struct Paired {
  long friends, small, large;
  int samples;
  double reg[2], unreg[2];  // medians, small then large
};

Paired RunPaired(const Options& o, long friends) {
  const long small = o.paired[0], large = o.paired[1];
  auto build = [&](long users) {
    auto relay = std::make_unique<Relay>();
    relay->m = realtime::NewConnectionManager(relay->io.get_executor(),
                                              RingLookup(relay->io, users, friends), NoStore);
    Cell unused{"indexed", users, friends};
    Storm(relay->io, *relay->m, unused, relay->conn);
    return relay;
  };
  auto a = build(small);
  auto b = build(large);
  Samples sa, sb;
  // In blocks rather than one by one, so that the large relay's misses do not evict the small
  // one's state before each of its samples; a block lasts about a millisecond.
  constexpr int kBlock = 25;
  for (int from = 0; from < o.samples; from += kBlock) {
    const int to = std::min(o.samples, from + kBlock);
    for (int j = from; j < to; ++j) SampleOnce(a->io, *a->m, small, j, o.samples, a->conn, sa);
    for (int j = from; j < to; ++j) SampleOnce(b->io, *b->m, large, j, o.samples, b->conn, sb);
  }
  const Paired p{friends,
                 small,
                 large,
                 o.samples,
                 {Percentile(sa.reg, 0.5), Percentile(sb.reg, 0.5)},
                 {Percentile(sa.unreg, 0.5), Percentile(sb.unreg, 0.5)}};
  std::printf("| %ld | %ld / %ld | %s / %s | %.2f | %s / %s | %.2f | %d |\n", friends, small, large,
              Us(p.reg[0]).c_str(), Us(p.reg[1]).c_str(), p.reg[1] / p.reg[0],
              Us(p.unreg[0]).c_str(), Us(p.unreg[1]).c_str(), p.unreg[1] / p.unreg[0], o.samples);
  std::fflush(stdout);
  return p;
}

void PrintRow(const Cell& c) {
  std::printf("| %ld | %ld | %s | %s | %s | %s | %s | %.0f / %.0f | %s | %s |%s\n", c.users,
              c.friends, c.code.c_str(), Us(c.regP50).c_str(), Us(c.regP99).c_str(),
              Us(c.unregP50).c_str(), Us(c.unregP99).c_str(), c.writesPerReg, c.writesPerUnreg,
              c.bytesPerEntry < 0 ? "n/a" : Us(c.bytesPerEntry).c_str(),
              c.samples > 0 ? std::to_string(c.samples).c_str() : "n/a",
              c.note.empty() ? "" : (" " + c.note).c_str());
  std::fflush(stdout);
}

void WriteJson(const std::string& path, const std::vector<Cell>& cells,
               const std::vector<Cell>& storms, const std::vector<Paired>& paired) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) {
    std::perror(path.c_str());
    std::exit(1);
  }
  auto one = [&](const Cell& c, bool last) {
    std::fprintf(f,
                 "    {\"code\": \"%s\", \"users\": %ld, \"friends\": %ld, \"samples\": %d, "
                 "\"reg_p50_us\": %.3f, \"reg_p99_us\": %.3f, \"unreg_p50_us\": %.3f, "
                 "\"unreg_p99_us\": %.3f, \"writes_per_reg\": %.2f, \"writes_per_unreg\": %.2f, "
                 "\"storm_s\": %.3f, \"storm_cpu_s\": %.3f, \"bytes_per_entry\": %.1f, \"note\": "
                 "\"%s\"}%s\n",
                 c.code.c_str(), c.users, c.friends, c.samples, c.regP50, c.regP99, c.unregP50,
                 c.unregP99, c.writesPerReg, c.writesPerUnreg, c.stormS, c.stormCpuS,
                 c.bytesPerEntry, c.note.c_str(), last ? "" : ",");
  };
  std::fprintf(f, "{\n  \"cells\": [\n");
  for (size_t i = 0; i < cells.size(); ++i) one(cells[i], i + 1 == cells.size());
  std::fprintf(f, "  ],\n  \"storms\": [\n");
  for (size_t i = 0; i < storms.size(); ++i) one(storms[i], i + 1 == storms.size());
  std::fprintf(f, "  ],\n  \"paired\": [\n");
  for (size_t i = 0; i < paired.size(); ++i) {
    const Paired& p = paired[i];
    std::fprintf(f,
                 "    {\"friends\": %ld, \"small\": %ld, \"large\": %ld, \"samples\": %d, "
                 "\"reg_p50_us\": [%.3f, %.3f], \"unreg_p50_us\": [%.3f, %.3f]}%s\n",
                 p.friends, p.small, p.large, p.samples, p.reg[0], p.reg[1], p.unreg[0], p.unreg[1],
                 i + 1 == paired.size() ? "" : ",");
  }
  std::fprintf(f, "  ]\n}\n");
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  if (o.relays > 0) {
    std::printf("| cluster: users | relays | friends | users here | heap bytes per user here |\n");
    std::printf("|---:|---:|---:|---:|---:|\n");
    for (long friends : o.friends) {
      for (long users : o.users) {
        const ClusterCell c = RunCluster(users, friends, o.relays);
        std::printf("| %ld | %ld | %ld | %ld | %.0f |\n", c.users, c.relays, c.friends, c.local,
                    c.bytesPerLocalUser);
        std::fflush(stdout);
      }
    }
    return 0;
  }
  std::vector<Cell> cells, storms;
  std::vector<Paired> paired;
  std::printf(
      "| users | friends | code | registration p50 CPU µs | p99 | unregistration p50 CPU µs | p99 "
      "| "
      "writes per reg / unreg | heap bytes per list entry | samples |\n");
  std::printf("|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|\n");
  for (long friends : o.friends) {
    for (long users : o.users) {
      if (users * friends > o.maxEntries) {
        Cell skipped{"both", users, friends};
        skipped.note = "skipped: " + std::to_string(users * friends) + " list entries";
        PrintRow(skipped);
        cells.push_back(skipped);
        continue;
      }
      cells.push_back(RunIndexed(o, users, friends));
      PrintRow(cells.back());
      if (users <= o.baselineMaxUsers) {
        cells.push_back(RunBaseline(o, users, friends));
        PrintRow(cells.back());
      }
    }
  }
  std::printf("\n| reconnect storm: users | friends | code | all registered after s | CPU s |\n");
  std::printf("|---:|---:|---|---:|---:|\n");
  // The baseline's storm costs N^2/2 table visits: it runs at its own cap, beside the indexed
  // manager's storm at the same size.
  const long baselineStorm = std::min(o.storm, o.baselineStormMax);
  auto storm = [&](const std::string& code, long users, long friends) {
    storms.push_back(code == "indexed"
                         ? RunStorm<realtime::ConnectionManager>(code, users, friends)
                         : RunStorm<realtime::baseline::ConnectionManager>(code, users, friends));
    std::printf("| %ld | %ld | %s | %.2f | %.2f |\n", users, friends, code.c_str(),
                storms.back().stormS, storms.back().stormCpuS);
    std::fflush(stdout);
  };
  for (long friends : o.friends) {
    if (o.storm * friends > o.maxEntries) continue;
    storm("indexed", o.storm, friends);
    if (baselineStorm < o.storm) storm("indexed", baselineStorm, friends);
    storm("baseline", baselineStorm, friends);
  }
  if (o.paired.size() == 2) {
    std::printf(
        "\n| paired: friends | users | registration p50 CPU µs | ratio | unregistration p50 CPU "
        "µs | ratio | samples each |\n");
    std::printf("|---:|---:|---:|---:|---:|---:|---:|\n");
    for (long friends : o.friends) {
      if (o.paired[1] * friends <= o.maxEntries) paired.push_back(RunPaired(o, friends));
    }
  }
  if (!o.json.empty()) WriteJson(o.json, cells, storms, paired);
  return 0;
}
