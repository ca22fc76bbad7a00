// The clients of bench/million: many idle WebSocket connections in one process, each its own
// user, at a few hundred bytes apiece so that the load generators do not crowd the relays out
// of the machine. One thread, callbacks rather than coroutines, and one read buffer shared by
// every connection: a connection waits for its socket to be readable and reads into the
// shared buffer, keeping bytes of its own only for a frame that arrived in parts.
//
// Users are u<first>, u<first+stride>, ... (bench/backend's ring graph); all connect to one
// relay. Commands come on standard input, one a line; each is answered with one JSON line:
//   connect T     open the users below T not open yet, `window` handshakes at a time; answers
//                 once each has its first presence list (or failed)
//   send FILE     FILE holds "sender receiver" lines; sends one message for each sender of
//                 this process, with the send time (steady clock, ns) as its content
//   received      messages received since the last send, with their latency
//   storm         drops every connection at once (RST) and opens them all again at once
//   settle S      waits up to S seconds until every user is open with its presence list again
//                 (after the relays were restarted); counts refusals and asked delays
//   stats         counts so far
//   quit
// A 503 is retried after its Retry-After plus up to a second; a close 1001 "going away; retry
// after Ns" after N seconds plus up to a second; any other end of a connection after 0.5-1.5 s.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/stats.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

struct Options {
  std::string relay = "127.0.0.1";
  int port = 8001;
  long first = 0, stride = 1;
  int window = 64;  // connections between connect and first presence list at once
  std::string source_prefix = "127.2";  // sources <prefix>.<k>.<j>: each its own port space
  int sources = 16;
  int source_group = 0;
};

enum class State : uint8_t { kIdle, kConnecting, kHandshake, kOpen, kWaiting };

struct Conn {
  explicit Conn(asio::io_context& io) : sock(io) {}
  tcp::socket sock;
  std::unique_ptr<std::string> partial;  // an answer head or a frame that came in parts
  std::unique_ptr<asio::steady_timer> retry;
  int64_t start_ns = 0, open_ns = 0, presence_ns = 0;
  uint32_t index = 0;
  uint16_t gen = 0;  // a handler of an earlier attempt finds another number and does nothing
  State state = State::kIdle;
  bool wanted = false;  // kept open (re-made when it ends)
};

class Clients {
 public:
  Clients(asio::io_context& io, Options o)
      : io_(io), o_(std::move(o)), spread_(std::random_device{}()), in_(io, ::dup(0)) {
    relay_ = tcp::endpoint(asio::ip::make_address(o_.relay), static_cast<uint16_t>(o_.port));
    buf_.resize(1 << 16);
  }

  void Start() { ReadCommand(); }

 private:
  // ---- commands ----

  void ReadCommand() {
    asio::async_read_until(in_, cmd_, '\n', [this](boost::system::error_code ec, std::size_t) {
      if (ec) {
        io_.stop();
        return;
      }
      std::istream is(&cmd_);
      std::string line;
      std::getline(is, line);
      Command(line);
    });
  }

  void Answer(const std::string& json) {
    std::fputs((json + "\n").c_str(), stdout);
    std::fflush(stdout);
  }

  void Command(const std::string& line) {
    std::istringstream is(line);
    std::string what;
    is >> what;
    if (what == "connect") {
      long target = 0;
      is >> target;
      ConnectBelow(target);
      return;
    }
    if (what == "send") {
      std::string file;
      is >> file;
      Answer("{\"sent\":" + std::to_string(SendPairs(file)) + "}");
    } else if (what == "received") {
      auto p = bench::Summarise(latency_);
      char b[256];
      std::snprintf(b, sizeof b,
                    "{\"received\":%zu,\"p50_us\":%.1f,\"p99_us\":%.1f,\"max_us\":%.1f,"
                    "\"mean_us\":%.1f}",
                    p.count, p.p50_us, p.p99_us, p.max_us, p.mean_us);
      Answer(b);
    } else if (what == "storm") {
      Storm();
      return;
    } else if (what == "settle") {
      double s = 60;
      is >> s;
      Settle(s);
      return;
    } else if (what == "stats") {
      Answer(Stats());
    } else if (what == "quit") {
      for (auto& c : conns_) Drop(c);
      io_.stop();
      return;
    } else {
      Answer("{\"error\":\"unknown command\"}");
    }
    ReadCommand();
  }

  std::string Stats() const {
    long open = 0, presence = 0;
    for (const auto& c : conns_) {
      open += c.state == State::kOpen;
      presence += c.state == State::kOpen && c.presence_ns > 0;
    }
    char b[320];
    std::snprintf(b, sizeof b,
                  "{\"users\":%zu,\"open\":%ld,\"with_presence\":%ld,\"refused_503\":%llu,"
                  "\"asked_delays\":%llu,\"connect_errors\":%llu,\"ended\":%llu}",
                  conns_.size(), open, presence, static_cast<unsigned long long>(refused_),
                  static_cast<unsigned long long>(asked_delays_),
                  static_cast<unsigned long long>(connect_errors_),
                  static_cast<unsigned long long>(ended_));
    return b;
  }

  // ---- connecting ----

  void ConnectBelow(long target) {
    const int64_t t0 = bench::NowNs();
    step_start_ = conns_.size();
    for (long u = o_.first + o_.stride * static_cast<long>(conns_.size()); u < target;
         u += o_.stride) {
      auto& c = conns_.emplace_back(io_);
      c.index = static_cast<uint32_t>(conns_.size() - 1);
      c.wanted = true;
      queue_.push_back(c.index);
    }
    Pump();
    WhenSettled(std::numeric_limits<double>::infinity(), [this, t0] {
      std::vector<int64_t> reg;
      for (std::size_t i = step_start_; i < conns_.size(); ++i) {
        const Conn& c = conns_[i];
        if (c.presence_ns > 0) reg.push_back(c.presence_ns - c.open_ns);
      }
      const auto p = bench::Summarise(reg);
      char b[400];
      std::snprintf(b, sizeof b,
                    "{\"users\":%zu,\"new\":%zu,\"seconds\":%.3f,\"reg_p50_us\":%.1f,"
                    "\"reg_p90_us\":%.1f,\"reg_p99_us\":%.1f,\"reg_max_us\":%.1f,"
                    "\"reg_mean_us\":%.1f,\"stats\":%s}",
                    conns_.size(), conns_.size() - step_start_,
                    static_cast<double>(bench::NowNs() - t0) / 1e9, p.p50_us, p.p90_us, p.p99_us,
                    p.max_us, p.mean_us, Stats().c_str());
      Answer(b);
      ReadCommand();
    });
  }

  // Starts queued connections while fewer than `window` handshakes are under way.
  void Pump() {
    while (!queue_.empty() && (window_unbounded_ || in_flight_ < o_.window)) {
      Conn& c = conns_[queue_.front()];
      queue_.pop_front();
      if (c.state != State::kIdle || !c.wanted) continue;
      Open(c);
    }
  }

  void Open(Conn& c) {
    c.state = State::kConnecting;
    c.start_ns = bench::NowNs();
    c.open_ns = c.presence_ns = 0;
    ++in_flight_;
    boost::system::error_code ec;
    c.sock.open(tcp::v4(), ec);
    if (!ec) {
      const int one = 1;
      ::setsockopt(c.sock.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
      ::setsockopt(c.sock.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      const unsigned k = c.index % static_cast<unsigned>(o_.sources);
      const std::string src =
          o_.source_prefix + "." + std::to_string(o_.source_group) + "." + std::to_string(k + 1);
      c.sock.bind(tcp::endpoint(asio::ip::make_address(src), 0), ec);
    }
    if (ec) return Failed(c, false);
    c.sock.async_connect(relay_, [this, &c, gen = c.gen](boost::system::error_code err) {
      if (gen != c.gen) return;
      if (err) return Failed(c, false);
      std::string req = "GET /ws/u" + std::to_string(User(c)) +
                        " HTTP/1.1\r\nHost: relay\r\nUpgrade: websocket\r\nConnection: "
                        "Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                        "Sec-WebSocket-Version: 13\r\n\r\n";
      c.state = State::kHandshake;
      if (!WriteAll(c, req)) return Failed(c, true);
      WaitReadable(c);
    });
  }

  long User(const Conn& c) const { return o_.first + o_.stride * static_cast<long>(c.index); }

  // Small writes into an empty send buffer: done at once, or the connection is broken.
  bool WriteAll(Conn& c, std::string_view data) {
    boost::system::error_code ec;
    std::size_t n = asio::write(c.sock, asio::buffer(data.data(), data.size()), ec);
    return !ec && n == data.size();
  }

  void WaitReadable(Conn& c) {
    c.sock.async_wait(tcp::socket::wait_read,
                      [this, &c, gen = c.gen](boost::system::error_code ec) {
                        if (ec || gen != c.gen) return;  // dropped by us
                        Readable(c);
                      });
  }

  void Readable(Conn& c) {
    boost::system::error_code ec;
    c.sock.non_blocking(true, ec);
    const std::size_t n = c.sock.read_some(asio::buffer(buf_), ec);
    if (ec == asio::error::would_block) return WaitReadable(c);
    if (ec || n == 0) return Ended(c, 0);
    std::string_view data(buf_.data(), n);
    std::string joined;
    if (c.partial) {
      joined = std::move(*c.partial) + std::string(data);
      c.partial.reset();
      data = joined;
    }
    if (c.state == State::kHandshake) {
      const auto end = data.find("\r\n\r\n");
      if (end == std::string_view::npos) {
        c.partial = std::make_unique<std::string>(data);
        return WaitReadable(c);
      }
      const std::string_view head = data.substr(0, end);
      if (head.substr(0, 12) != "HTTP/1.1 101") {
        int after = 1;
        if (head.substr(0, 12) == "HTTP/1.1 503") {
          ++refused_;
          const auto at = head.find("Retry-After: ");
          if (at != std::string_view::npos) {
            std::from_chars(head.data() + at + 13, head.data() + head.size(), after);
          }
        }
        return Ended(c, after * 1000 + Jitter(1000));
      }
      c.state = State::kOpen;
      c.open_ns = bench::NowNs();
      data.remove_prefix(end + 4);
    }
    while (!data.empty()) {
      if (data.size() < 2) break;
      const auto b0 = static_cast<uint8_t>(data[0]), b1 = static_cast<uint8_t>(data[1]);
      std::size_t len = b1 & 0x7f, at = 2;
      if (len == 126) {
        if (data.size() < 4) break;
        len = (static_cast<uint8_t>(data[2]) << 8) | static_cast<uint8_t>(data[3]);
        at = 4;
      } else if (len == 127) {
        if (data.size() < 10) break;
        len = 0;
        for (int i = 2; i < 10; ++i) len = (len << 8) | static_cast<uint8_t>(data[i]);
        at = 10;
      }
      if (data.size() < at + len) break;
      const std::string_view payload = data.substr(at, len);
      const int op = b0 & 0x0f;
      if (op == 1) {
        Text(c, payload);
      } else if (op == 9) {
        Send(c, 0xA, payload);
      } else if (op == 8) {
        int delay = 500 + Jitter(1000);
        static constexpr std::string_view kAsk = "going away; retry after ";
        if (payload.size() > 2 && payload.substr(2, kAsk.size()) == kAsk) {
          int s = 0;
          std::from_chars(payload.data() + 2 + kAsk.size(), payload.data() + payload.size(), s);
          delay = s * 1000 + Jitter(1000);
          ++asked_delays_;
        }
        Send(c, 0x8, payload.substr(0, std::min<std::size_t>(2, payload.size())));
        return Ended(c, delay);
      }
      data.remove_prefix(at + len);
    }
    if (!data.empty()) c.partial = std::make_unique<std::string>(data);
    WaitReadable(c);
  }

  void Text(Conn& c, std::string_view m) {
    static constexpr std::string_view kPresence = R"({"onlineFriends":)";
    if (m.substr(0, kPresence.size()) == kPresence) {
      if (c.presence_ns == 0) {
        c.presence_ns = bench::NowNs();
        last_presence_ns_ = c.presence_ns;
        ++ready_;
        // The window counts a connection until its registration is through.
        --in_flight_;
        Pump();
        Check();
      }
      return;
    }
    static constexpr std::string_view kContent = R"("content":")";
    const auto at = m.find(kContent);
    if (at == std::string_view::npos) return;
    int64_t sent = 0;
    const char* p = m.data() + at + kContent.size();
    if (std::from_chars(p, m.data() + m.size(), sent).ec == std::errc()) {
      latency_.push_back(bench::NowNs() - sent);
    }
  }

  // One masked frame (mask 0: the payload goes as it is).
  void Send(Conn& c, int op, std::string_view payload) {
    std::string f;
    f += static_cast<char>(0x80 | op);
    if (payload.size() < 126) {
      f += static_cast<char>(0x80 | payload.size());
    } else {
      f += static_cast<char>(0x80 | 126);
      f += static_cast<char>(payload.size() >> 8);
      f += static_cast<char>(payload.size() & 0xff);
    }
    f.append(4, '\0');
    f += payload;
    WriteAll(c, f);
  }

  void Failed(Conn& c, bool connected) {
    (void)connected;
    ++connect_errors_;
    Ended(c, 500 + Jitter(1000));
  }

  // The connection is over; a wanted one is made again after `delay_ms`.
  void Ended(Conn& c, int delay_ms) {
    if (Registering(c)) --in_flight_;
    if (c.state == State::kOpen && c.presence_ns > 0) --ready_;
    ++c.gen;
    ++ended_;
    boost::system::error_code ignored;
    c.sock.close(ignored);
    c.partial.reset();
    c.state = State::kWaiting;
    if (!c.wanted) {
      c.state = State::kIdle;
      return;
    }
    if (!c.retry) c.retry = std::make_unique<asio::steady_timer>(io_);
    c.retry->expires_after(std::chrono::milliseconds(delay_ms));
    c.retry->async_wait([this, &c, gen = c.gen](boost::system::error_code ec) {
      if (ec || gen != c.gen || c.state != State::kWaiting) return;
      c.state = State::kIdle;
      queue_.push_back(c.index);
      Pump();
    });
    Pump();
  }

  // Abrupt: a reset, as when a client's network goes away.
  void Drop(Conn& c) {
    boost::system::error_code ignored;
    if (c.sock.is_open()) {
      linger l{1, 0};
      ::setsockopt(c.sock.native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    c.sock.close(ignored);
    if (c.retry) c.retry->cancel();
    if (Registering(c)) --in_flight_;
    if (c.state == State::kOpen && c.presence_ns > 0) --ready_;
    ++c.gen;
    c.partial.reset();
    c.state = State::kIdle;
  }

  static bool Registering(const Conn& c) {
    return c.state == State::kConnecting || c.state == State::kHandshake ||
           (c.state == State::kOpen && c.presence_ns == 0);
  }

  int Jitter(int ms) { return std::uniform_int_distribution<int>(0, ms)(spread_); }

  // ---- the round and the storms ----

  long SendPairs(const std::string& file) {
    latency_.clear();
    std::ifstream in(file);
    long s = 0, r = 0, sent = 0;
    while (in >> s >> r) {
      if (s < o_.first || (s - o_.first) % o_.stride != 0) continue;
      const std::size_t i = static_cast<std::size_t>((s - o_.first) / o_.stride);
      if (i >= conns_.size() || conns_[i].state != State::kOpen) continue;
      const std::string m = R"({"sender":"u)" + std::to_string(s) + R"(","recever":"u)" +
                            std::to_string(r) + R"(","content":")" +
                            std::to_string(bench::NowNs()) + "\"}";
      Send(conns_[i], 1, m);
      ++sent;
    }
    return sent;
  }

  // Counts from here on, for this storm alone.
  void ResetCounts() { refused_ = asked_delays_ = connect_errors_ = ended_ = 0; }

  void Storm() {
    ResetCounts();
    const int64_t t0 = bench::NowNs();
    for (auto& c : conns_) Drop(c);
    window_unbounded_ = true;
    for (auto& c : conns_) queue_.push_back(c.index);
    Pump();
    WhenSettled(std::numeric_limits<double>::infinity(), [this, t0] {
      window_unbounded_ = false;
      char b[400];
      std::snprintf(b, sizeof b, "{\"start_ns\":%lld,\"last_presence_ns\":%lld,\"stats\":%s}",
                    static_cast<long long>(t0), static_cast<long long>(last_presence_ns_),
                    Stats().c_str());
      Answer(b);
      ReadCommand();
    });
  }

  void Settle(double seconds) {
    ResetCounts();
    window_unbounded_ = true;
    WhenSettled(seconds, [this] {
      window_unbounded_ = false;
      char b[400];
      std::snprintf(b, sizeof b, "{\"last_presence_ns\":%lld,\"stats\":%s}",
                    static_cast<long long>(last_presence_ns_), Stats().c_str());
      Answer(b);
      ReadCommand();
    });
  }

  // Calls `done` once every wanted user is open with a presence list, or after `seconds`.
  void WhenSettled(double seconds, std::function<void()> done) {
    settled_ = std::move(done);
    settle_deadline_ =
        std::isinf(seconds) ? INT64_MAX : bench::NowNs() + static_cast<int64_t>(seconds * 1e9);
    if (!settle_timer_) settle_timer_ = std::make_unique<asio::steady_timer>(io_);
    Tick();
  }

  void Tick() {
    Check();
    if (!settled_) return;
    settle_timer_->expires_after(std::chrono::milliseconds(200));
    settle_timer_->async_wait([this](boost::system::error_code ec) {
      if (ec) return;
      if (settled_ && bench::NowNs() >= settle_deadline_) {
        auto f = std::move(settled_);
        settled_ = nullptr;
        f();
        return;
      }
      Tick();
    });
  }

  void Check() {
    if (!settled_ || ready_ != conns_.size()) return;
    auto f = std::move(settled_);
    settled_ = nullptr;
    settle_timer_->cancel();
    f();
  }

  asio::io_context& io_;
  Options o_;
  std::mt19937 spread_;
  asio::posix::stream_descriptor in_;
  asio::streambuf cmd_;
  tcp::endpoint relay_;
  std::vector<char> buf_;
  std::deque<Conn> conns_;
  std::deque<uint32_t> queue_;
  int in_flight_ = 0;
  bool window_unbounded_ = false;
  std::size_t step_start_ = 0;
  std::vector<int64_t> latency_;
  uint64_t refused_ = 0, asked_delays_ = 0, connect_errors_ = 0, ended_ = 0;
  int64_t last_presence_ns_ = 0;
  std::function<void()> settled_;
  int64_t settle_deadline_ = 0;
  std::unique_ptr<asio::steady_timer> settle_timer_;
  std::size_t ready_ = 0;  // open with a presence list since the last (re)connect
};

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view a = argv[i];
    const std::string v = argv[i + 1];
    if (a == "--relay")
      o.relay = v;
    else if (a == "--port")
      o.port = std::stoi(v);
    else if (a == "--first")
      o.first = std::stol(v);
    else if (a == "--stride")
      o.stride = std::stol(v);
    else if (a == "--window")
      o.window = std::stoi(v);
    else if (a == "--sources")
      o.sources = std::stoi(v);
    else if (a == "--source-group")
      o.source_group = std::stoi(v);
    else {
      std::fprintf(stderr, "million-client: unknown option %s\n", argv[i]);
      std::exit(2);
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  asio::io_context io(1);
  Clients clients(io, Parse(argc, argv));
  clients.Start();
  io.run();
  return 0;
}
