// Load generator for the chat relay: WebSocket clients (Beast) on Asio coroutines.
//
// chat mode: N sender->receiver pairs. Every received chat message is checked byte for byte
// against the one its sender sent, in the sender's order, and nothing may be missing at the end.
// Latency is taken from the send (or, at a fixed rate, the planned send time) to the receipt.
// idle mode: opens connections in batches and holds them, measuring the relay's RSS and, with
// --presence, the time from a new user's 101 to its first presence list at each checkpoint.
//
// Clients register before the run: each registration is acknowledged by a sync marker, a message
// from a client to itself, which comes back only once every registration before it is done (the
// relay's lock is FIFO and a session reads only after its registration).

#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <cmath>
#include <cstdio>
#include <deque>
#include <fstream>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Chat.grpc.pb.h"
#include "common/stats.hpp"
#include "loadgen/options.hpp"
#include "loadgen/wire.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace loadgen {
namespace {

// Makes every co_await that uses it hand back the error code as a tuple element instead of
// throwing, so failures are dealt with right where they occur, through structured bindings.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;

// Turns a nanosecond count into a timer deadline. The counts passed in come from bench::NowNs(),
// so that clock has to share steady_clock's epoch, or every timed wait would end at the wrong
// moment.
Clock::time_point AtNs(int64_t ns) { return Clock::time_point(std::chrono::nanoseconds(ns)); }

// Shared by all threads: what the progress line and the summary read.
struct Counters {
  // Plain tallies, added to with relaxed ordering: no thread concludes from one of them that other
  // data is ready to read.
  std::atomic<uint64_t> connected{0}, sent{0}, received{0}, presence{0};
  std::atomic<uint64_t> bad{0}, order{0}, read_errors{0}, write_errors{0}, stalls{0};
  std::atomic<uint64_t> receipts{0}, receipts_failed{0};
  std::mutex mu;
  // Keeps the first failure only; later calls to Error() leave it alone. Besides being printed, it
  // decides whether a run may go on, since connect and sync failures show up here and in none of
  // the error counters.
  std::string first_error;
  void Error(const std::string& what) {
    std::lock_guard<std::mutex> g(mu);
    if (first_error.empty()) first_error = what;
  }
};

// One WebSocket connection and what has been seen on it. Its coroutines all run on the owning
// worker's single thread, which is why the fields need no lock.
struct Client {
  explicit Client(asio::io_context& io) : wake(io) {}
  std::string id;
  std::string marker_prefix;
  // Empty until Connect() builds the stream, which lets CloseAll() skip clients that were not
  // reached before a failure.
  std::optional<websocket::stream<tcp::socket>> ws;
  beast::flat_buffer buf;
  int recv_pair = -1;             // index of the pair whose messages arrive here
  int send_pair = -1;             // index of the pair this client sends for (its receipts)
  bool to_receiver_host = false;  // connects to --receiver-host (another relay of a cluster)
  // `markers` counts the sync markers that came back and also numbers the next one: Sync() puts
  // the current count into the text it sends.
  uint64_t markers = 0, presence = 0;
  int64_t connect_ns = 0, handshake_ns = 0, first_presence_ns = 0;
  // Set by CloseAll() before the closing handshake, so that ReadLoop() does not count the end of
  // the stream as a read error.
  bool closing = false;
  asio::steady_timer wake;  // cancelled on every marker and presence list
};

struct Pair {
  explicit Pair(asio::io_context& io) : wake(io), pace(io) {}
  int index = 0;  // over all threads, for the rate's phase offset
  int sender = -1;
  std::string sid, rid;
  bool online = true;  // messages come back (receiver connected, or echo)
  uint64_t sent = 0, received = 0, next_expected = 0;
  uint64_t receipts = 0;        // with --receipts: the next id whose receipt is due
  uint64_t receipts_got = 0;    // and how many came
  // Entry i belongs to message next_expected + i, so pushes and pops must keep step with the ids.
  // With next_expected 5 and three entries, messages 5, 6 and 7 are in flight and an id of 8 or
  // more cannot be genuine.
  std::deque<int64_t> send_ns;  // stamps of the messages in flight, in order
  // Stays 0 until an offline pair's final marker has returned; RunChat() takes 0 as a failed run.
  int64_t marker_ns = 0;
  asio::steady_timer wake;  // cancelled on every receipt
  // Kept apart from `wake`, because a receipt cancels that one: a paced wait on the same timer
  // would end early and send the message before its planned time.
  asio::steady_timer pace;
};

// A counter to wait on from one coroutine while others finish, all on one thread.
class WaitGroup {
 public:
  explicit WaitGroup(asio::io_context& io) : timer_(io) {}
  // The count is a plain int, so tasks must be added, finished and awaited on the same io_context
  // thread.
  void Add() { ++pending_; }
  void Done() {
    if (--pending_ == 0) timer_.cancel();
  }
  // Starts `task` (a function returning an awaitable) on `io`, counted until it ends.
  template <class Task>
  void Spawn(asio::io_context& io, Task&& task) {
    Add();
    // The handler also runs when the task ends by an exception, which is dropped, so a throwing
    // task cannot leave Wait() hanging. It holds `this`, hence the group has to stay alive until
    // Wait() has returned.
    asio::co_spawn(io, std::forward<Task>(task), [this](std::exception_ptr) { Done(); });
  }
  // The timer is set to a time that does not come, so only the cancel() in Done() ends the wait.
  // If all tasks are finished before the call, the loop is skipped and nothing is waited for.
  asio::awaitable<void> Wait() {
    while (pending_ > 0) {
      timer_.expires_at(Clock::time_point::max());
      co_await timer_.async_wait(kTuple);
    }
  }

 private:
  int pending_ = 0;
  asio::steady_timer timer_;
};

struct Worker {
  asio::io_context io{1};  // first, so that it outlives the sockets and timers below
  // A deque, because emplace_back leaves references to existing elements valid. Idle mode adds
  // clients while the read loops of earlier ones hold a Client&; a vector would move them on
  // growth.
  std::deque<Client> clients;
  std::deque<Pair> pairs;
  std::vector<int64_t> lat;
  int64_t t0 = 0, warm_end = 0, end_ns = 0, last_recv = 0;
  uint64_t received_after_warm = 0;  // by receipt time: the queue at the warm-up's end counts too
  // Keeps io.run() from returning while the context has nothing to do, as between two phases.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::thread thread;
};

class LoadGen {
 public:
  explicit LoadGen(const Options& o) : o_(o) {
    // make_address() takes literal IP addresses only and throws on anything else, so a host name
    // is not looked up here.
    endpoint_ = tcp::endpoint(asio::ip::make_address(o.host), static_cast<unsigned short>(o.port));
    // Without a receiver host both endpoints are the same. With one, the port is still shared, so
    // the second relay must listen on the same port number.
    receiver_endpoint_ = o.receiver_host.empty()
                             ? endpoint_
                             : tcp::endpoint(asio::ip::make_address(o.receiver_host),
                                             static_cast<unsigned short>(o.port));
    host_header_ = o.host + ":" + std::to_string(o.port);
  }

  int Run();

  // After a timed-out phase, coroutines are left suspended on their clients; tearing those down
  // in any order would be unsafe, and the process is about to end anyway.
  void Abandon() {
    // release() gives up ownership without destroying, so the destructor of LoadGen finds only
    // null pointers. The worker threads were already joined when Phase() set stopped_.
    if (stopped_) {
      for (auto& w : workers_) w.release();
    }
  }

 private:
  // ---- connections ----

  asio::awaitable<bool> Connect(Worker& w, Client& c) {
    // Opens the TCP connection, does the WebSocket handshake and then starts the read loop. False
    // means that a step failed and its reason went to Error(); no read loop runs for that client.
    c.ws.emplace(w.io);
    c.connect_ns = bench::NowNs();
    auto& sock = c.ws->next_layer();
    const tcp::endpoint& to = c.to_receiver_host ? receiver_endpoint_ : endpoint_;
    if (to.address() == asio::ip::address_v4::loopback()) FromSpreadSource(sock);
    auto [ec] = co_await sock.async_connect(to, kTuple);
    if (ec) {
      counters_.Error("connect " + c.id + ": " + ec.message());
      co_return false;
    }
    // Without this, Nagle's algorithm could hold back small messages until earlier data is
    // acknowledged, and that wait would show up as relay latency. The result is not looked at, as
    // a failure does not stop the run.
    sock.set_option(tcp::no_delay(true), ec);
    // Both settings cut the client's own cost per message: masking keys come from a faster,
    // non-cryptographic generator, and each message goes out as one frame.
    c.ws->secure_prng(false);
    c.ws->auto_fragment(false);
    auto [hec] = co_await c.ws->async_handshake(host_header_, "/ws/" + c.id, kTuple);
    if (hec) {
      counters_.Error("handshake " + c.id + ": " + hec.message());
      co_return false;
    }
    // Taken once the relay's 101 has been read; idle mode measures the time to the first presence
    // list from here.
    c.handshake_ns = bench::NowNs();
    c.ws->text(true);
    counters_.connected.fetch_add(1, std::memory_order_relaxed);
    // Started only after the handshake, and the only place that reads this stream, since Beast
    // allows one pending read at a time. It is detached and holds references to `w` and `c`, so
    // both must outlive it.
    asio::co_spawn(w.io, ReadLoop(w, c), asio::detached);
    co_return true;
  }

  // From a single source address, connect()'s search for a free port scans the whole even half
  // of the ephemeral range once about 14,000 connections to the relay are open: 1-3 ms per
  // connect here, which the idle ladder would report as the relay's registration time. Real
  // clients come from many addresses; eight loopback sources give each its own port space. The
  // port is still chosen at connect (IP_BIND_ADDRESS_NO_PORT), so bind() reserves nothing.
  void FromSpreadSource(tcp::socket& sock) {
    constexpr unsigned kSources = 8;
    const unsigned k = next_source_.fetch_add(1, std::memory_order_relaxed) % kSources;
    boost::system::error_code ec;
    sock.open(tcp::v4(), ec);
    if (ec) return;  // async_connect opens it and reports what is wrong
    // Must be set before bind(): otherwise bind() with port 0 would pick and reserve a port at
    // once, without knowing the destination.
    const int one = 1;
    ::setsockopt(sock.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sock.bind(tcp::endpoint(asio::ip::address_v4(0x7f000002u + k), 0), ec);
  }

  // Connects the list with up to `parallel` handshakes open at a time. Each task takes the next
  // entry from the shared index; with 20 clients and 8 tasks, a task that finishes client 0 goes
  // on with client 8. After one failure the others finish the connect they are in and then stop.
  asio::awaitable<bool> ConnectAll(Worker& w, std::vector<Client*> list, int parallel) {
    size_t next = 0;
    bool ok = true;
    WaitGroup wg(w.io);
    for (int k = 0; k < parallel; ++k) {
      // The lambda refers to `next`, `ok` and `list` in this coroutine's frame, which lasts long
      // enough because Wait() comes before the return. They need no lock: tasks switch only at a
      // co_await, and all run on one thread.
      wg.Spawn(w.io, [&]() -> asio::awaitable<void> {
        while (ok && next < list.size()) {
          Client* c = list[next++];
          if (!co_await Connect(w, *c)) ok = false;
        }
      });
    }
    co_await wg.Wait();
    co_return ok;
  }

  // Reads one whole message at a time until the stream fails or is closed, and is the one source
  // of calls to OnMessage() for this client.
  asio::awaitable<void> ReadLoop(Worker& w, Client& c) {
    for (;;) {
      auto [ec, n] = co_await c.ws->async_read(c.buf, kTuple);
      if (ec) {
        if (!c.closing) {
          counters_.read_errors.fetch_add(1, std::memory_order_relaxed);
          counters_.Error("read " + c.id + ": " + ec.message());
        }
        // Wakes a Sync() or a presence probe waiting on this client, so that it sees the closed
        // stream now and not at its deadline.
        c.wake.cancel();
        co_return;
      }
      const auto data = c.buf.data();
      // The view points into c.buf, so OnMessage() has to be done with it before the consume()
      // below. A flat_buffer holds its data in one piece, which is what lets a single view cover
      // the message.
      OnMessage(w, c, std::string_view(static_cast<const char*>(data.data()), data.size()));
      c.buf.consume(c.buf.size());
    }
  }

  void OnMessage(Worker& w, Client& c, std::string_view m) {
    // Taken before anything else, so that building the expected text and comparing it does not add
    // to this message's latency.
    const int64_t now = bench::NowNs();
    if (m.substr(0, kPresencePrefix.size()) == kPresencePrefix) {
      // Only the first list sets the time; later ones are just counted, so the probe in idle mode
      // measures the first arrival.
      if (c.presence++ == 0) c.first_presence_ns = now;
      counters_.presence.fetch_add(1, std::memory_order_relaxed);
      c.wake.cancel();
      return;
    }
    if (m.substr(0, c.marker_prefix.size()) == c.marker_prefix) {
      ++c.markers;
      c.wake.cancel();
      return;
    }
    if (c.send_pair >= 0 && m.substr(0, kReceiptPrefix.size()) == kReceiptPrefix) {
      OnReceipt(w.pairs[static_cast<size_t>(c.send_pair)], m);
      return;
    }
    // What is left here should be a chat message, but this client is no pair's receiving end, such
    // as a sender in the pairs topology without echo.
    if (c.recv_pair < 0) {
      counters_.bad.fetch_add(1, std::memory_order_relaxed);
      counters_.Error("unexpected message at " + c.id + ": " + std::string(m.substr(0, 120)));
      return;
    }
    Pair& p = w.pairs[static_cast<size_t>(c.recv_pair)];
    // With nothing in flight no message can be the expected one. Otherwise the full text is
    // rebuilt from the ids, the sequence number and the size, and compared as a whole.
    if (!p.send_ns.empty() && m == Expected(p, p.next_expected)) {
      Receipt(w, p, now);
      return;
    }
    // Not the next message: find out which it was, for the report.
    const auto seq = ParseSeq(m, p.sid);
    if (!seq || *seq >= p.next_expected + p.send_ns.size()) {
      counters_.bad.fetch_add(1, std::memory_order_relaxed);
      counters_.Error("bad message at " + c.id + ": " + std::string(m.substr(0, 120)));
      return;
    }
    counters_.order.fetch_add(1, std::memory_order_relaxed);
    // Already received or already given up as skipped. It is reported but does not count as
    // received, so a message that arrives after its successor stays in the lost figure.
    if (*seq < p.next_expected) {
      counters_.Error("repeated or late message at " + c.id + ": " + std::string(m.substr(0, 120)));
      return;
    }
    counters_.Error("gap before message at " + c.id + ": " + std::string(m.substr(0, 120)));
    // If 5 is due and 7 arrives, the stamps of 5 and 6 are dropped and next_expected becomes 7.
    // The check above keeps *seq below next_expected plus the number in flight, so at least one
    // stamp is left for Receipt() to take.
    while (p.next_expected < *seq) {  // the skipped ones stay counted as lost
      p.send_ns.pop_front();
      ++p.next_expected;
    }
    if (m == Expected(p, p.next_expected)) Receipt(w, p, now);
  }

  // Receipts come in the order of the messages, each saying delivered and stored (with the
  // receivers offline: neither).
  void OnReceipt(Pair& p, std::string_view m) {
    const auto seq = ParseReceiptSeq(m);
    if (!o_.receipts || !seq || *seq >= p.sent) {
      counters_.bad.fetch_add(1, std::memory_order_relaxed);
      counters_.Error("unexpected receipt at " + p.sid + ": " + std::string(m.substr(0, 120)));
      return;
    }
    // If receipt 4 is due and 6 comes, `receipts` jumps to 6 and then to 7, while receipts_got
    // rises by one. The two missing ones thus appear in RunChat() as sent minus receipts_got.
    if (*seq != p.receipts) {
      counters_.order.fetch_add(1, std::memory_order_relaxed);
      counters_.Error("receipt out of order at " + p.sid + ": " + std::string(m.substr(0, 120)));
      if (*seq < p.receipts) return;
      p.receipts = *seq;  // the skipped ones stay counted as lost
    }
    ++p.receipts;
    ++p.receipts_got;
    counters_.receipts.fetch_add(1, std::memory_order_relaxed);
    // A receipt with the wrong flags still counts as having come; only receipts_failed rises. So
    // lost receipts and receipts that report a failure remain separate figures.
    if (m != ReceiptText(*seq, p.online, p.online)) {
      counters_.receipts_failed.fetch_add(1, std::memory_order_relaxed);
      counters_.Error("receipt at " + p.sid + ": " + std::string(m.substr(0, 120)));
    }
    // SendLoop() may be waiting in its drain for this receipt.
    p.wake.cancel();
  }

  // Looks at the next id due and not at the number that came, so receipts skipped over do not hold
  // the drain until its deadline.
  bool ReceiptsDue(const Pair& p) const { return o_.receipts && p.receipts < p.sent; }

  void Receipt(Worker& w, Pair& p, int64_t now) {
    // Needs at least one stamp in flight: front() on an empty deque is undefined. Both calls in
    // OnMessage() come after a check that ensures it.
    const int64_t stamp = p.send_ns.front();
    p.send_ns.pop_front();
    // Samples are chosen by send time, throughput by receipt time. With the warm-up ending at 2 s,
    // a message stamped at 1.9 s and received at 2.1 s gives no latency sample but does count in
    // received_after_warm.
    if (stamp >= w.warm_end) w.lat.push_back(now - stamp);
    ++p.next_expected;
    ++p.received;
    w.last_recv = now;
    if (now >= w.warm_end) ++w.received_after_warm;
    counters_.received.fetch_add(1, std::memory_order_relaxed);
    p.wake.cancel();
  }

  std::string Expected(const Pair& p, uint64_t seq) const {
    // The fifth argument is false in what SendLoop() writes. In echo mode the same form is
    // expected back, otherwise the form with that argument true.
    return ChatText(p.sid, p.rid, seq, o_.size, !o_.echo);
  }

  // Sends a marker from `c` to itself and waits until it has come back.
  asio::awaitable<bool> Sync(Client& c, int64_t deadline_ns) {
    const uint64_t before = c.markers;
    // The marker text is a temporary, which lives until the end of the whole co_await expression
    // and so until the write is done. Making the buffer in a statement of its own would leave it
    // pointing at freed memory.
    auto [ec, n] = co_await c.ws->async_write(asio::buffer(MarkerText(c.id, before)), kTuple);
    if (ec) {
      counters_.Error("sync write " + c.id + ": " + ec.message());
      co_return false;
    }
    // The marker may be back before the write's completion is handled, in which case the loop is
    // skipped. Presence lists cancel the same timer, so waking up proves nothing and the count is
    // checked again.
    while (c.markers == before && !c.closing) {
      c.wake.expires_at(AtNs(deadline_ns));
      auto [wec] = co_await c.wake.async_wait(kTuple);
      // A wait that ends without an error means that the timer ran out, so the deadline has
      // passed; a cancelled wait carries an error code.
      if (!wec && c.markers == before) {
        counters_.Error("sync of " + c.id + " timed out");
        co_return false;
      }
      if (!c.ws->is_open()) co_return false;
    }
    co_return c.markers > before;
  }

  asio::awaitable<void> CloseAll(Worker& w) {
    WaitGroup wg(w.io);
    for (auto& c : w.clients) {
      if (!c.ws || !c.ws->is_open()) continue;
      // Has to come before async_close(): the client's read loop is still running and will see its
      // read fail as the connection closes.
      c.closing = true;
      // `c` is itself a reference, so the capture binds to the client in the deque and stays valid
      // after this iteration. The outcome of the close is ignored, since all figures are already
      // taken.
      wg.Spawn(w.io, [&]() -> asio::awaitable<void> {
        co_await c.ws->async_close(websocket::close_code::normal, kTuple);
      });
    }
    co_await wg.Wait();
  }

  // ---- chat mode ----

  void BuildChat() {
    // Runs before StartThreads(), so the workers' lists can be filled from the main thread without
    // a lock.
    workers_.resize(static_cast<size_t>(o_.threads));
    for (auto& w : workers_) w = std::make_unique<Worker>();
    const int P = o_.pairs;
    auto add_client = [&](Worker& w, const std::string& id) -> int {
      auto& c = w.clients.emplace_back(w.io);
      c.id = id;
      c.marker_prefix = MarkerPrefix(id);
      return static_cast<int>(w.clients.size() - 1);
    };
    // Client i sends to client (i + 1) % P, so P clients make P pairs. With P = 3, client 0 sends
    // for pair 0 and receives for pair 2. As each client belongs to two pairs, the whole ring sits
    // on worker 0, and other workers have nothing to do.
    if (o_.topology == Topology::kRing) {
      Worker& w = *workers_[0];
      for (int i = 0; i < P; ++i) add_client(w, o_.prefix + "c" + std::to_string(i));
      for (int i = 0; i < P; ++i) {
        auto& p = w.pairs.emplace_back(w.io);
        p.index = i;
        p.sender = i;
        p.sid = w.clients[static_cast<size_t>(i)].id;
        w.clients[static_cast<size_t>(i)].send_pair = i;
        const int r = (i + 1) % P;
        p.rid = w.clients[static_cast<size_t>(r)].id;
        w.clients[static_cast<size_t>(r)].recv_pair = i;
      }
      return;
    }
    for (int i = 0; i < P; ++i) {
      // Both ends of a pair go to the same worker, so that the sender's stamps and the receiver's
      // checks share one thread and need no lock.
      Worker& w = *workers_[static_cast<size_t>(i % o_.threads)];
      const std::string sid = o_.prefix + "s" + std::to_string(i);
      const std::string rid = o_.prefix + "r" + std::to_string(i);
      const int s = add_client(w, sid);
      auto& p = w.pairs.emplace_back(w.io);
      // The pair's place within its worker, unlike p.index. With 3 threads, pair 7 goes to worker
      // 1 behind pairs 1 and 4, so `pi` is 2 while p.index is 7.
      const int pi = static_cast<int>(w.pairs.size() - 1);
      p.index = i;
      p.sender = s;
      p.sid = sid;
      p.rid = rid;
      p.online = !o_.receivers_offline;
      w.clients[static_cast<size_t>(s)].send_pair = pi;
      // In echo mode the sender is its own receiving end and no second client is made. With the
      // receivers offline, rid is only a name to send to.
      if (o_.echo) {
        w.clients[static_cast<size_t>(s)].recv_pair = pi;
      } else if (!o_.receivers_offline) {
        const int r = add_client(w, rid);
        w.clients[static_cast<size_t>(r)].recv_pair = pi;
      }
    }
  }

  asio::awaitable<void> SendLoop(Worker& w, Pair& p) {
    Client& c = w.clients[static_cast<size_t>(p.sender)];
    // The rate is for all pairs together. 100 pairs at 50,000 msg/s give each pair an interval of
    // 2,000,000 ns, or 2 ms; the phase then shifts pair 25 by 500,000 ns, so the pairs do not all
    // send at once.
    const int64_t interval = o_.rate > 0 ? static_cast<int64_t>(1e9 * o_.pairs / o_.rate) : 0;
    const int64_t phase = interval * p.index / o_.pairs;
    const int64_t drain_end = w.end_ns + static_cast<int64_t>(o_.drain_timeout * 1e9);
    for (uint64_t seq = 0;; ++seq) {
      if (o_.messages > 0 && seq >= static_cast<uint64_t>(o_.messages)) break;
      int64_t stamp = bench::NowNs();
      if (stamp >= w.end_ns) break;
      if (interval > 0) {
        // Computed from the start each time, not from the previous send, so delays do not add up.
        // A sender that has fallen behind finds `due` in the past and sends without waiting until
        // it has caught up.
        const int64_t due = w.t0 + phase + static_cast<int64_t>(seq) * interval;
        if (due >= w.end_ns) break;
        if (due > stamp) {
          p.pace.expires_at(AtNs(due));
          co_await p.pace.async_wait(kTuple);
        }
        stamp = due;  // from the planned time, so a stalled relay cannot hide its queue
      } else if (o_.window > 0 && p.online) {
        bool stalled = false;
        // With a window of 1, a message goes out only once the one before has come back. Each
        // receipt cancels the timer, so the size is checked again; a wait that ends without an
        // error has reached the drain deadline, which counts as a stall.
        while (p.send_ns.size() >= static_cast<size_t>(o_.window) && c.ws->is_open()) {
          p.wake.expires_at(AtNs(drain_end));
          auto [ec] = co_await p.wake.async_wait(kTuple);
          if (!ec && p.send_ns.size() >= static_cast<size_t>(o_.window)) {
            stalled = true;
            break;
          }
        }
        if (stalled) {
          counters_.stalls.fetch_add(1, std::memory_order_relaxed);
          counters_.Error("no progress for " + p.sid + " until the drain deadline");
          break;
        }
        // Taken again after the wait, so that time spent waiting for the window is not counted as
        // latency.
        stamp = bench::NowNs();
      }
      const std::string text = ChatText(p.sid, p.rid, seq, o_.size, false, o_.receipts);
      // Must come before the write: the message can be back and read before the write's completion
      // resumes this coroutine, and OnMessage() would find no stamp for it.
      if (p.online) p.send_ns.push_back(stamp);
      auto [ec, n] = co_await c.ws->async_write(asio::buffer(text), kTuple);
      if (ec) {
        // Takes back the stamp just pushed; otherwise the drain below would wait for a message
        // that was not sent.
        if (p.online) p.send_ns.pop_back();
        counters_.write_errors.fetch_add(1, std::memory_order_relaxed);
        counters_.Error("write " + p.sid + ": " + ec.message());
        break;
      }
      ++p.sent;
      counters_.sent.fetch_add(1, std::memory_order_relaxed);
    }
    if (!p.online) {
      // Nothing comes back for "not found"; the session handles messages in order, so the
      // marker's return says that the relay has gone through all of them.
      if (co_await Sync(c, drain_end)) p.marker_ns = bench::NowNs();
      co_return;
    }
    // Waits for the messages in flight and any receipts due. What has not come by drain_end is
    // given up and shows as lost in the figures.
    while ((!p.send_ns.empty() || ReceiptsDue(p)) && bench::NowNs() < drain_end) {
      p.wake.expires_at(AtNs(drain_end));
      co_await p.wake.async_wait(kTuple);
    }
  }

  // Runs `f` on every worker and waits, printing progress, for at most `timeout` seconds.
  template <class F>
  bool Phase(const char* name, double timeout, F f) {
    // The threads are gone after a timeout, so a coroutine started now would not run and the latch
    // would not open.
    if (stopped_) return false;
    // Shared with the handlers, because the last count_down() may still be inside the latch when
    // try_wait() succeeds and this function returns.
    auto done = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(workers_.size()));
    for (auto& w : workers_) {
      // f(*w) only creates the coroutine here; its body runs on the worker's thread. An exception
      // counts as finished and is dropped.
      asio::co_spawn(w->io, f(*w), [done](std::exception_ptr) { done->count_down(); });
    }
    const int64_t start = bench::NowNs();
    const int64_t deadline = start + static_cast<int64_t>(timeout * 1e9);
    last_progress_ns_ = start;
    last_recv_ = counters_.received.load();
    int64_t next_print = start + 1'000'000'000;
    while (!done->try_wait()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const int64_t now = bench::NowNs();
      if (now >= next_print) {
        Progress(name, now - start);
        // Steps on from the planned time and not from `now`, so the 20 ms polling does not shift
        // the one-second rhythm.
        next_print += 1'000'000'000;
      }
      if (now >= deadline) {
        Progress(name, now - start);
        EndProgress();
        std::fprintf(stderr, "loadgen: %s did not finish within %.0f s\n", name, timeout);
        counters_.Error(std::string(name) + " timed out");
        // Nothing may run on once `f` is gone: the coroutines refer to it.
        StopThreads();
        stopped_ = true;
        return false;
      }
    }
    EndProgress();
    // True says only that every worker's coroutine has ended, not that it succeeded. Callers look
    // at first_error as well.
    return true;
  }

  void Progress(const char* phase, int64_t elapsed_ns) {
    if (o_.quiet) return;
    const uint64_t sent = counters_.sent.load(), recv = counters_.received.load();
    const double dt = static_cast<double>(bench::NowNs() - last_progress_ns_) / 1e9;
    // The rate covers the time since the last progress line, not the whole phase.
    const double rate = dt > 0 ? static_cast<double>(recv - last_recv_) / dt : 0;
    last_progress_ns_ = bench::NowNs();
    last_recv_ = recv;
    std::fprintf(stderr,
                 "%s[%-8s %6.1fs] connected %llu  sent %llu  received %llu  (%.0f/s)  presence "
                 "%llu  errors %llu%s",
                 isatty(2) ? "\r" : "", phase, static_cast<double>(elapsed_ns) / 1e9,
                 static_cast<unsigned long long>(counters_.connected.load()),
                 static_cast<unsigned long long>(sent), static_cast<unsigned long long>(recv), rate,
                 static_cast<unsigned long long>(counters_.presence.load()),
                 static_cast<unsigned long long>(ErrorCount()), isatty(2) ? "  " : "\n");
    progress_shown_ = true;
  }

  void EndProgress() {
    if (progress_shown_ && isatty(2)) std::fputc('\n', stderr);
    progress_shown_ = false;
  }

  // Failed connects, handshakes and syncs are not in this sum; they only set first_error, so a
  // verdict needs both.
  uint64_t ErrorCount() const {
    return counters_.bad.load() + counters_.order.load() + counters_.read_errors.load() +
           counters_.receipts_failed.load() + counters_.write_errors.load() +
           counters_.stalls.load();
  }

  void StartThreads() {
    for (auto& w : workers_) {
      // The guard must exist before the thread starts: run() returns at once when a context has no
      // work.
      w->guard.emplace(w->io.get_executor());
      w->thread = std::thread([io = &w->io] { io->run(); });
    }
  }

  void StopThreads() {
    for (auto& w : workers_) {
      w->guard.reset();
      // Every context is told to stop before the first join, so the workers wind down side by
      // side. A second call does no harm: the threads are then no longer joinable.
      w->io.stop();
    }
    for (auto& w : workers_) {
      if (w->thread.joinable()) w->thread.join();
    }
  }

  int RunChat();
  int RunIdle();

  // ---- the relay's own figures ----

  double ServerCpuSeconds() const {
    if (o_.server_pid <= 0) return -1;
    std::ifstream in("/proc/" + std::to_string(o_.server_pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The second field is the command name in parentheses, which may itself contain spaces or
    // brackets, so only the last ')' marks its end. A missing process gives an empty string and
    // thus -1.
    const auto close = s.rfind(')');
    if (close == std::string::npos) return -1;
    // Skips the bracket and the space after it, so the first field read is number 3. Fields 14 and
    // 15 are user and system time in clock ticks: 250 and 50 at 100 ticks per second make 3 s.
    std::istringstream f(s.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && (f >> field); ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }

  // Backend counters through bench/backend's reserved "#stats" ID: {lookups, stores}.
  std::optional<std::pair<long long, long long>> BackendStats() {
    // Created on first use, so runs without presence probes open no channel to the backend.
    if (!stub_) {
      stub_ = CorvaneService::NewStub(
          grpc::CreateChannel(o_.backend, grpc::InsecureChannelCredentials()));
    }
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    UserID req;
    req.set_userid("#stats");
    UsersIDsListResponse resp;
    // The sizes are checked before any element is read. An error, a timeout or a short answer
    // gives nullopt, and the caller then leaves the lookup figure at -1.
    if (!stub_->GetUserFollowingFollowers(&ctx, req, &resp).ok() || resp.useridslists_size() < 2 ||
        resp.useridslists(0).useridslist_size() < 1 ||
        resp.useridslists(1).useridslist_size() < 1) {
      return std::nullopt;
    }
    return std::make_pair(std::stoll(resp.useridslists(0).useridslist(0)),
                          std::stoll(resp.useridslists(1).useridslist(0)));
  }

  // Lookups of registrations before this point may still be finishing in fetch tasks.
  std::optional<long long> SettledLookups() {
    std::optional<long long> last;
    for (int i = 0; i < 100; ++i) {
      auto s = BackendStats();
      if (!s) return std::nullopt;
      // Two equal readings 20 ms apart count as settled: after 480, 497, 500, 500 the fourth
      // returns 500. If the count keeps moving, the last of 100 readings is returned after about
      // two seconds of sleeping.
      if (last && *last == s->first) return last;
      last = s->first;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return last;
  }

  const Options o_;
  tcp::endpoint endpoint_;
  tcp::endpoint receiver_endpoint_;
  std::atomic<unsigned> next_source_{0};  // FromSpreadSource's turn
  std::string host_header_;
  Counters counters_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::unique_ptr<CorvaneService::Stub> stub_;
  // This flag and the three fields after it belong to the main thread; worker coroutines do not
  // touch them.
  bool progress_shown_ = false;
  bool stopped_ = false;
  int64_t last_progress_ns_ = 0;
  uint64_t last_recv_ = 0;
};

// `f` must take exactly one double. Text over 63 characters is cut off.
std::string Fmt(const char* f, double v) {
  char b[64];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

// Goes through the phases in order: connect, sync, run, close. The first failure skips the later
// ones up to the run, but closing and the summary still follow. Returns 0 only if nothing was lost
// and no error was counted.
int LoadGen::RunChat() {
  BuildChat();
  StartThreads();
  const double cpu_start = bench::SelfCpuSeconds();
  const int64_t setup_start = bench::NowNs();
  const int64_t setup_deadline = setup_start + static_cast<int64_t>(o_.setup_timeout * 1e9);
  bool ok = true;

  // Receivers first, so that they are registered before the first message comes for them.
  auto connect = [&](bool receivers) {
    // `receivers` is captured by value, because the parameter it comes from is gone once connect()
    // has returned this lambda.
    return [this, receivers](Worker& w) -> asio::awaitable<void> {
      std::vector<Client*> list;
      for (auto& c : w.clients) {
        const bool is_sender = std::any_of(w.pairs.begin(), w.pairs.end(), [&](const Pair& p) {
          return &w.clients[static_cast<size_t>(p.sender)] == &c;
        });
        // The first pass takes the clients that send for no pair, the second the senders. In a
        // ring everyone sends, so all connect in the first pass and the second returns early. In
        // echo mode the first list is empty.
        if (o_.topology == Topology::kRing || is_sender != receivers) list.push_back(&c);
        c.to_receiver_host = receivers && o_.topology == Topology::kPairs && !is_sender;
      }
      if (o_.topology == Topology::kRing && !receivers) co_return;
      if (!co_await ConnectAll(w, std::move(list), 8)) counters_.Error("connecting failed");
    };
  };
  // Phase() is also true when a connect failed, hence the look at first_error after each one.
  ok = Phase("connect", o_.setup_timeout, connect(true)) && counters_.first_error.empty();
  ok = ok && Phase("connect", o_.setup_timeout, connect(false)) && counters_.first_error.empty();
  ok = ok &&
       Phase("sync", o_.setup_timeout,
             [&](Worker& w) -> asio::awaitable<void> {
               WaitGroup wg(w.io);
               // Only senders send a marker. The receivers connected in an earlier phase, so their
               // registrations come before the senders' and are covered too.
               for (auto& p : w.pairs) {
                 wg.Spawn(w.io, [&]() -> asio::awaitable<void> {
                   if (!co_await Sync(w.clients[static_cast<size_t>(p.sender)], setup_deadline)) {
                     counters_.Error("sync failed");
                   }
                 });
               }
               co_await wg.Wait();
             }) &&
       counters_.first_error.empty();
  const double setup_s = static_cast<double>(bench::NowNs() - setup_start) / 1e9;

  // The run.
  const double server_cpu0 = ServerCpuSeconds();
  const double cpu0 = bench::SelfCpuSeconds();
  // Slightly ahead, so that the coroutines can be running before the first planned send is due.
  const int64_t t0 = bench::NowNs() + 1'000'000;
  for (auto& w : workers_) {
    w->t0 = t0;
    // The warm-up is part of the duration: with a duration of 10 s and a warm-up of 2 s, 8 s are
    // measured.
    w->warm_end = t0 + static_cast<int64_t>(o_.warmup * 1e9);
    w->end_ns = t0 + static_cast<int64_t>(o_.duration * 1e9);
  }
  if (ok) {
    // Allows five seconds beyond the drain deadline, so the send loops end by their own deadline
    // and Phase() steps in only if something hangs.
    ok = Phase("run", o_.duration + o_.drain_timeout + 5, [&](Worker& w) -> asio::awaitable<void> {
      WaitGroup wg(w.io);
      for (auto& p : w.pairs) {
        wg.Spawn(w.io, [&]() -> asio::awaitable<void> { co_await SendLoop(w, p); });
      }
      co_await wg.Wait();
    });
  }
  // These readings come before the close phase, so the closing handshakes are not in the CPU
  // figures and the RSS is taken with the clients still connected.
  const int64_t run_end = bench::NowNs();
  const double cpu1 = bench::SelfCpuSeconds();
  const double server_cpu1 = ServerCpuSeconds();
  const long long server_rss = o_.server_pid > 0 ? bench::RssBytes(o_.server_pid) : -1;

  Phase("close", 10, [&](Worker& w) { return CloseAll(w); });
  // From here on no worker thread runs, so the loops below read the workers' data without a lock.
  StopThreads();

  // Figures.
  std::vector<int64_t> lat;
  uint64_t sent = 0, received = 0, received_measured = 0, receipts = 0;
  int64_t last_recv = 0, last_marker = 0;
  bool markers_ok = true;
  for (auto& w : workers_) {
    lat.insert(lat.end(), w->lat.begin(), w->lat.end());
    received_measured += w->received_after_warm;
    last_recv = std::max(last_recv, w->last_recv);
    for (auto& p : w->pairs) {
      sent += p.sent;
      received += p.received;
      receipts += p.receipts_got;
      if (!p.online) {
        markers_ok = markers_ok && p.marker_ns > 0;
        last_marker = std::max(last_marker, p.marker_ns);
      }
    }
  }
  const auto pct = bench::Summarise(lat);
  const bool online = !o_.receivers_offline;
  const uint64_t lost = online ? sent - received : 0;
  const uint64_t receipts_lost = o_.receipts ? sent - receipts : 0;
  const int64_t warm_end = t0 + static_cast<int64_t>(o_.warmup * 1e9);
  double seconds = 0, rate = 0;
  if (online) {
    // Ends at the last receipt, not at the end of sending, so a backlog cleared during the drain
    // lowers the rate. 900,000 messages over 9 s give 100,000 msg/s. If nothing arrived, last_recv
    // is 0, the time is negative and the rate stays 0.
    seconds = static_cast<double>(last_recv - warm_end) / 1e9;
    rate = seconds > 0 ? static_cast<double>(received_measured) / seconds : 0;
  } else {
    // With the receivers offline the time runs from t0 to the last marker and covers every message
    // sent, warm-up included.
    seconds = static_cast<double>(last_marker - t0) / 1e9;
    rate = seconds > 0 && markers_ok ? static_cast<double>(sent) / seconds : 0;
  }
  const double server_cpu = server_cpu0 >= 0 && server_cpu1 >= 0 ? (server_cpu1 - server_cpu0) : -1;
  // Covers all messages sent, warm-up too: 2 s of CPU for 400,000 messages is 5 us each. It is -1
  // if the relay's CPU time could not be read.
  const double server_cpu_us =
      server_cpu >= 0 && sent ? server_cpu * 1e6 / static_cast<double>(sent) : -1;
  // 100 % is one core, so several threads can exceed it: 3 s of CPU over 2 s is 150 %.
  const double lg_cpu_pct = 100.0 * (cpu1 - cpu0) / (static_cast<double>(run_end - t0) / 1e9);
  if (!online && !markers_ok) ok = false;
  ok = ok && lost == 0 && receipts_lost == 0 && ErrorCount() == 0;

  std::string what = o_.echo ? "echo" : (o_.receivers_offline ? "receivers offline" : "relay");
  std::string load = o_.rate > 0
                         ? Fmt("offered %.0f msg/s", o_.rate)
                         : (o_.window > 0 ? "closed loop, window " + std::to_string(o_.window)
                                          : std::string("closed loop, no window"));
  std::printf("\n  %-14s %s, %d pairs (%s), %s, %d B content\n", "scenario", what.c_str(), o_.pairs,
              o_.topology == Topology::kRing ? "ring" : "pairs", load.c_str(), o_.size);
  std::printf("  %-14s %llu connected, setup %.2f s\n", "clients",
              static_cast<unsigned long long>(counters_.connected.load()), setup_s);
  std::printf("  %-14s sent %llu  received %llu  lost %llu  bad %llu  out of order %llu\n",
              "messages", static_cast<unsigned long long>(sent),
              static_cast<unsigned long long>(received), static_cast<unsigned long long>(lost),
              static_cast<unsigned long long>(counters_.bad.load()),
              static_cast<unsigned long long>(counters_.order.load()));
  if (o_.receipts) {
    std::printf("  %-14s %llu  lost %llu  not delivered and stored %llu\n", "receipts",
                static_cast<unsigned long long>(receipts),
                static_cast<unsigned long long>(receipts_lost),
                static_cast<unsigned long long>(counters_.receipts_failed.load()));
  }
  std::printf("  %-14s %.1f msg/s over %.2f s%s\n", "throughput", rate, seconds,
              online ? "" : " (until every sender's marker came back)");
  if (online) {
    std::printf("  %-14s p50 %.1f  p90 %.1f  p99 %.1f  max %.1f  (%zu samples)\n", "latency us",
                pct.p50_us, pct.p90_us, pct.p99_us, pct.max_us, pct.count);
  }
  std::printf("  %-14s %llu\n", "presence",
              static_cast<unsigned long long>(counters_.presence.load()));
  std::printf("  %-14s %.0f %% of one core\n", "loadgen cpu", lg_cpu_pct);
  if (o_.server_pid > 0) {
    std::printf("  %-14s %.1f us cpu per message, rss %.1f MiB\n", "server", server_cpu_us,
                static_cast<double>(server_rss) / 1048576.0);
  }
  if (!counters_.first_error.empty()) {
    std::printf("  %-14s %s\n", "first error", counters_.first_error.c_str());
  }
  std::printf("  %-14s %s\n\n", "result", ok ? "OK" : "FAILED");

  if (!o_.json.empty()) {
    bench::JsonObject j;
    j.Str("mode", o_.echo ? "echo" : (o_.receivers_offline ? "offline" : "relay"))
        .Int("pairs", o_.pairs)
        .Int("threads", o_.threads)
        .Str("topology", o_.topology == Topology::kRing ? "ring" : "pairs")
        .Num("offered_rate", o_.rate)
        .Int("window", o_.window)
        .Int("size", o_.size)
        .Int("clients", static_cast<long long>(counters_.connected.load()))
        .Num("setup_s", setup_s)
        .Int("sent", static_cast<long long>(sent))
        .Int("received", static_cast<long long>(received))
        .Int("lost", static_cast<long long>(lost))
        .Bool("receipts_on", o_.receipts)
        .Int("receipts", static_cast<long long>(receipts))
        .Int("receipts_lost", static_cast<long long>(receipts_lost))
        .Int("receipts_failed", static_cast<long long>(counters_.receipts_failed.load()))
        .Int("bad", static_cast<long long>(counters_.bad.load()))
        .Int("out_of_order", static_cast<long long>(counters_.order.load()))
        .Int("read_errors", static_cast<long long>(counters_.read_errors.load()))
        .Int("write_errors", static_cast<long long>(counters_.write_errors.load()))
        .Int("presence", static_cast<long long>(counters_.presence.load()))
        .Num("seconds", seconds)
        .Num("msgs_per_s", rate)
        .Latency("", pct)
        .Num("loadgen_cpu_pct", lg_cpu_pct)
        .Num("loadgen_cpu_s", bench::SelfCpuSeconds() - cpu_start)
        .Num("server_cpu_s", server_cpu)
        .Num("server_cpu_us_per_msg", server_cpu_us)
        .Int("server_rss_bytes", server_rss)
        .Str("first_error", counters_.first_error)
        .Bool("ok", ok);
    // A file that cannot be written only gives a warning; the exit code still tells how the run
    // went.
    if (!j.WriteTo(o_.json)) std::fprintf(stderr, "loadgen: cannot write %s\n", o_.json.c_str());
  }
  return ok ? 0 : 1;
}

// One row of the idle table. A field left at -1 was not measured.
struct Checkpoint {
  // Users connected when the RSS was read; this checkpoint's presence probe is not among them.
  long connections = 0;
  long long rss = -1;
  double registration_ms = -1;  // mean over the last batches, up to kTimedBatches of them
  double presence_ms = -1;      // from the 101
  double connect_ms = -1;       // from the start of the TCP connect
  long long lookups = -1;
  bool at_limit = false;  // taken where the time limit stopped the connecting
};

int LoadGen::RunIdle() {
  workers_.push_back(std::make_unique<Worker>());
  StartThreads();
  std::vector<Checkpoint> results;
  bool limit_hit = false;
  const int64_t start = bench::NowNs();
  const int64_t limit_ns = start + static_cast<int64_t>(o_.time_limit * 1e9);
  // The coroutine checks the time limit itself, between batches. The setup timeout on top lets the
  // last batch and its measurement finish before Phase() gives up.
  const double timeout = o_.time_limit + o_.setup_timeout;
  auto checkpoints = o_.checkpoints;
  // Connections are only added, so the targets must rise.
  std::sort(checkpoints.begin(), checkpoints.end());

  bool ok = Phase("connect", timeout, [&](Worker& w) -> asio::awaitable<void> {
    long connected = 0;
    // One batch of 50 is a few milliseconds, within the machine's scheduling noise (single
    // batches read from 0.1 to 4 ms per registration at the same point); ten of them are not.
    constexpr std::size_t kTimedBatches = 10;
    std::deque<std::pair<int64_t, long>> batches;  // duration ns, registrations
    double recent_ms = -1;
    auto add = [&]() -> Client& {
      auto& c = w.clients.emplace_back(w.io);
      // Numbered by position in the deque. Probe users come from here too, so they take a number
      // of their own and no id is used twice.
      c.id = o_.id_prefix + std::to_string(w.clients.size() - 1);
      c.marker_prefix = MarkerPrefix(c.id);
      return c;
    };
    // The relay's RSS with `connected` users, then, with --presence, one more user timed from
    // its 101 to its first presence list.
    auto measure = [&](bool at_limit) -> asio::awaitable<bool> {
      Checkpoint r;
      r.connections = connected;
      r.registration_ms = recent_ms;
      r.at_limit = at_limit;
      // Read before the probe connects, so that it matches the connection count in this row.
      if (o_.server_pid > 0) r.rss = bench::RssBytes(o_.server_pid);
      if (o_.presence) {
        // Blocks this worker's only thread, so it has to be finished before the timed connect
        // begins.
        const auto before = SettledLookups();
        Client& c = add();
        if (!co_await Connect(w, c)) co_return false;
        // The probe stays connected and counts toward the next target: after the one at 1,000
        // there are 1,001 users, and 999 more reach 2,000.
        ++connected;
        const int64_t deadline =
            bench::NowNs() + static_cast<int64_t>(std::min(o_.setup_timeout, 120.0) * 1e9);
        while (c.presence == 0 && c.ws->is_open() && bench::NowNs() < deadline) {
          c.wake.expires_at(AtNs(deadline));
          co_await c.wake.async_wait(kTuple);
        }
        if (c.presence > 0) {
          r.presence_ms = static_cast<double>(c.first_presence_ns - c.handshake_ns) / 1e6;
          r.connect_ms = static_cast<double>(c.first_presence_ns - c.connect_ns) / 1e6;
          const auto after = BackendStats();
          if (before && after) r.lookups = after->first - *before;
        } else {
          // The row is still kept, with its presence times at -1, and the error makes the whole
          // run fail.
          counters_.Error("no presence list for " + c.id);
        }
      }
      results.push_back(r);
      co_return true;
    };
    for (long cp : checkpoints) {
      // A target of 0 connects nobody and gives the baseline for the bytes per connection. A
      // target already passed is measured at once with the actual count.
      while (connected < cp) {
        if (bench::NowNs() >= limit_ns) {
          limit_hit = true;
          break;
        }
        // The last batch is cut short so as to land exactly on the target.
        const long n = std::min(o_.batch, cp - connected);
        const int64_t t = bench::NowNs();
        Client* last = nullptr;
        for (long k = 0; k < n; ++k) {
          last = &add();
          if (!co_await Connect(w, *last)) co_return;
          ++connected;
        }
        const int64_t deadline = bench::NowNs() + static_cast<int64_t>(o_.setup_timeout * 1e9);
        // One marker from the last client stands for the whole batch, as it comes back only after
        // the registrations before it. The time from `t` thus covers connecting and registering
        // all n users.
        if (!co_await Sync(*last, deadline)) co_return;
        batches.emplace_back(bench::NowNs() - t, n);
        if (batches.size() > kTimedBatches) batches.pop_front();
        int64_t ns = 0;
        long count = 0;
        for (const auto& [d, k] : batches) {
          ns += d;
          count += k;
        }
        // Total time over total users, so a short batch weighs less: 10 ms for 50 users and 4 ms
        // for 10 give 14 / 60, or 0.23 ms.
        recent_ms = static_cast<double>(ns) / 1e6 / static_cast<double>(count);
      }
      if (limit_hit) break;
      if (!co_await measure(false)) co_return;
    }
    // Records how far the run got. With targets 1,000 and 5,000 and a stop at 3,200, a row for
    // 3,200 is added.
    if (limit_hit && (results.empty() || results.back().connections < connected)) {
      co_await measure(true);
    }
  });
  const double seconds = static_cast<double>(bench::NowNs() - start) / 1e9;
  Phase("close", 30, [&](Worker& w) { return CloseAll(w); });
  StopThreads();
  ok = ok && counters_.first_error.empty() && ErrorCount() == 0;

  // Growth per connection needs a first checkpoint with no connections; without one the column
  // shows -1. 204,800,000 bytes more at 10,000 connections make 20,480 each.
  const long long rss0 =
      results.empty() || results.front().connections != 0 ? -1 : results.front().rss;
  std::printf("\n  idle connections%s, %.1f s%s\n", o_.presence ? " with presence probes" : "",
              seconds, limit_hit ? " (time limit reached)" : "");
  std::printf("  %11s %10s %12s %12s %12s %12s %8s\n", "connections", "rss MiB", "bytes/conn",
              "register ms", "101->list ms", "conn->list ms", "lookups");
  std::string array = "[";
  for (size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i];
    const double per = r.connections > 0 && rss0 >= 0 && r.rss >= 0
                           ? static_cast<double>(r.rss - rss0) / static_cast<double>(r.connections)
                           : -1;
    std::printf("  %11ld %10.1f %12.0f %12.3f %12.2f %12.2f %8lld%s\n", r.connections,
                static_cast<double>(r.rss) / 1048576.0, per, r.registration_ms, r.presence_ms,
                r.connect_ms, r.lookups, r.at_limit ? "  (time limit)" : "");
    bench::JsonObject j;
    j.Int("connections", r.connections)
        .Int("rss_bytes", r.rss)
        .Num("bytes_per_connection", per)
        .Num("registration_ms", r.registration_ms)
        .Num("presence_ms", r.presence_ms)
        .Num("connect_to_presence_ms", r.connect_ms)
        .Int("lookups", r.lookups)
        .Bool("at_time_limit", r.at_limit);
    array += j.str();
    if (i + 1 < results.size()) array += ",";
  }
  array += "]";
  if (!counters_.first_error.empty())
    std::printf("  first error: %s\n", counters_.first_error.c_str());
  std::printf("  result: %s\n\n", ok ? "OK" : "FAILED");
  if (!o_.json.empty()) {
    bench::JsonObject j;
    j.Raw("checkpoints", array)
        .Bool("time_limit_reached", limit_hit)
        .Num("seconds", seconds)
        .Int("presence", static_cast<long long>(counters_.presence.load()))
        .Str("first_error", counters_.first_error)
        .Bool("ok", ok);
    if (!j.WriteTo(o_.json)) std::fprintf(stderr, "loadgen: cannot write %s\n", o_.json.c_str());
  }
  return ok ? 0 : 1;
}

int LoadGen::Run() {
  // Thousands of connections: take every descriptor the hard limit allows.
  rlimit rl{};
  // Raising the soft limit up to the hard one needs no privilege. If it fails the run goes on, and
  // connections beyond the limit are reported by Connect().
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  return o_.mode == Mode::kIdle ? RunIdle() : RunChat();
}

}  // namespace
}  // namespace loadgen

int main(int argc, char** argv) {
  const auto options = loadgen::Parse(argc, argv);
  loadgen::LoadGen gen(options);
  const int rc = gen.Run();
  // Has to come before `gen` is destroyed at the end of main(), as its destructor would otherwise
  // tear down workers with suspended coroutines.
  gen.Abandon();
  return rc;
}
