#include "support/logger.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "support/exit.hpp"
#include "support/utf8.hpp"

namespace support {
namespace {

namespace asio = boost::asio;

// Gathered lines are written once this many bytes wait, without waiting for the turn's end.
constexpr std::size_t kWriteAt = 64 * 1024;
// Lines kept for a standard error that takes nothing (its reader stopped); past it lines drop.
constexpr std::size_t kBacklogCap = 1024 * 1024;
// How soon a full standard error is tried again.
constexpr auto kRetry = std::chrono::milliseconds(50);
// Longest wait for standard error on the way out (a fatal line, the end of the process).
constexpr int kLastWriteMs = 1000;

// The output side. Lines may come from gRPC's threads too, so all of it is under one mutex;
// while gathering, only the loop's thread writes (others add lines and post a flush).
struct Output {
  std::mutex m;
  std::string lines;  // whole lines not written yet
  std::size_t dropped = 0;
  std::optional<asio::any_io_executor> ex;  // set while gathering
  std::thread::id loop_thread;
  bool flush_posted = false;
  std::unique_ptr<asio::steady_timer> retry;
  int saved_flags = -1;  // standard error's flags before it was made non-blocking
  std::time_t stamp_second = -1;
  char stamp[32] = {};
  std::size_t stamp_len = 0;
};

// Never destroyed: gRPC's threads may log while the process ends.
Output& Out() {
  static Output* out = new Output;
  return *out;
}

// The time stamp is formatted once per second.
void AppendLine(Output& o, std::string& to, std::string_view message) {
  const std::time_t now = std::time(nullptr);
  if (now != o.stamp_second) {
    std::tm local{};
    localtime_r(&now, &local);
    o.stamp_len = std::strftime(o.stamp, sizeof o.stamp, "%Y/%m/%d %H:%M:%S ", &local);
    o.stamp_second = now;
  }
  to.append(o.stamp, o.stamp_len);
  to += message;
  if (to.back() != '\n') to.push_back('\n');
}

// Writes from the front of `text` what `fd` takes; when `wait_ms` > 0 a full descriptor is
// waited for that long in all. Returns the bytes written; a broken pipe or another failure
// counts the text as written (dropped): the relay goes on without its log.
std::size_t WriteSome(int fd, std::string_view text, int wait_ms) {
  std::size_t done = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return text.size();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
  return done;
}

void Flush(Output& o, int wait_ms);

void ArmRetry(Output& o) {
  if (!o.retry) o.retry = std::make_unique<asio::steady_timer>(*o.ex);
  o.retry->expires_after(kRetry);
  o.retry->async_wait([](const boost::system::error_code& ec) {
    if (ec) return;
    Output& o = Out();
    std::lock_guard<std::mutex> guard(o.m);
    Flush(o, 0);
  });
}

// Writes the gathered lines (with the lock held). What a full standard error leaves stays for
// the next try; once everything is out, the count of dropped lines follows.
void Flush(Output& o, int wait_ms) {
  for (;;) {
    o.lines.erase(0, WriteSome(STDERR_FILENO, o.lines, wait_ms));
    if (!o.lines.empty() || o.dropped == 0) break;
    const std::string note =
        std::to_string(o.dropped) + " log lines dropped: standard error took none of them";
    o.dropped = 0;
    AppendLine(o, o.lines, note);
  }
  if (!o.lines.empty() && o.ex && wait_ms == 0) ArmRetry(o);
}

void Add(Output& o, std::string_view message) {
  if (o.lines.size() > kBacklogCap) {
    ++o.dropped;
    return;
  }
  AppendLine(o, o.lines, message);
  if (!o.ex) return Flush(o, kLastWriteMs);  // not gathering: at once, as before
  if (o.retry && o.retry->expiry() > asio::steady_timer::clock_type::now()) return;
  if (o.lines.size() >= kWriteAt && std::this_thread::get_id() == o.loop_thread) {
    return Flush(o, 0);
  }
  if (o.flush_posted) return;
  o.flush_posted = true;
  // Runs once the handlers already queued have run: one write for the turn's lines.
  asio::post(*o.ex, [] {
    Output& o = Out();
    std::lock_guard<std::mutex> guard(o.m);
    o.flush_posted = false;
    Flush(o, 0);
  });
}

// `loop_gone` at the end of the process: the loop's io_context may be destroyed already, so its
// timer is left alone.
void Stop(Output& o, bool loop_gone = false) {
  o.ex.reset();
  if (loop_gone) {
    (void)o.retry.release();
  } else {
    o.retry.reset();
  }
  o.flush_posted = false;
  Flush(o, kLastWriteMs);
  if (o.saved_flags >= 0) ::fcntl(STDERR_FILENO, F_SETFL, o.saved_flags);
  o.saved_flags = -1;
}

void WriteAll(int fd, std::string_view text) {
  std::lock_guard<std::mutex> guard(Out().m);
  WriteSome(fd, text, kLastWriteMs);
}

}  // namespace

namespace {

void AppendEscaped(std::string_view value, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  while (!value.empty()) {
    // Printable ASCII, most of every line, is copied a run at a time.
    std::size_t plain = 0;
    while (plain < value.size() && static_cast<unsigned char>(value[plain]) >= 0x20 &&
           static_cast<unsigned char>(value[plain]) < 0x7f) {
      ++plain;
    }
    out.append(value.data(), plain);
    value.remove_prefix(plain);
    if (value.empty()) break;
    const auto c = static_cast<unsigned char>(value.front());
    if (c >= 0x80) {
      char32_t cp = 0;
      const std::size_t n = utf8::SequenceLength(value, &cp);
      if (n == 0) {
        // Not UTF-8: the byte alone, so that no terminal or viewer reads a control into it.
        out += "\\x";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
        value.remove_prefix(1);
        continue;
      }
      // C1 controls (NEL, CSI among them) and the Unicode line and paragraph separators end
      // or rewrite lines in some readers; every other character stays readable as it is.
      if ((cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 0xf]);
      } else {
        out.append(value.substr(0, n));
      }
      value.remove_prefix(n);
      continue;
    }
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\x";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
    }
    value.remove_prefix(1);
  }
}

// The length of the longest start of `value` that holds whole characters and at most `max`
// bytes; a byte that starts no valid sequence counts as one character.
std::size_t CutAtCharacter(std::string_view value, std::size_t max) {
  if (value.size() <= max) return value.size();
  std::size_t cut = 0;
  char32_t cp = 0;
  while (cut < max) {
    const std::size_t n = std::max<std::size_t>(1, utf8::SequenceLength(value.substr(cut), &cp));
    if (cut + n > max) break;
    cut += n;
  }
  return cut;
}

}  // namespace

std::string Escape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  AppendEscaped(value, out);
  return out;
}

std::string Format(std::string_view format, std::initializer_list<std::string_view> args) {
  std::string out;
  FormatTo(out, format, args);
  return out;
}

void FormatTo(std::string& out, std::string_view format,
              std::initializer_list<std::string_view> args) {
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() &&
        (format[i + 1] == 's' || format[i + 1] == 'v') && next != args.end()) {
      const std::string_view value = *next++;
      const std::size_t shown = CutAtCharacter(value, kMaxLoggedValue);
      AppendEscaped(value.substr(0, shown), out);
      if (shown < value.size()) {
        out += "\xE2\x80\xA6(";  // "…"
        out += std::to_string(value.size());
        out += " bytes)";
      }
      ++i;
    } else {
      out.push_back(format[i]);
    }
  }
}

void LogFormatted(std::string_view format, std::initializer_list<std::string_view> args) {
  // One buffer for the thread's lines: a line costs no allocation of its own.
  thread_local std::string line;
  line.clear();
  FormatTo(line, format, args);
  Log(line);
}

std::string FormatLine(std::string_view message) {
  Output& o = Out();
  std::lock_guard<std::mutex> guard(o.m);
  std::string line;
  AppendLine(o, line, message);
  return line;
}

void GatherLog(asio::any_io_executor ex) {
  Output& o = Out();
  std::lock_guard<std::mutex> guard(o.m);
  if (o.ex) return;
  // A write to a reader that is gone fails with EPIPE instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  o.saved_flags = ::fcntl(STDERR_FILENO, F_GETFL);
  if (o.saved_flags >= 0) ::fcntl(STDERR_FILENO, F_SETFL, o.saved_flags | O_NONBLOCK);
  o.ex = std::move(ex);
  o.loop_thread = std::this_thread::get_id();
  static const bool registered = [] {
    // Whatever is gathered is written before the process ends.
    std::atexit([] {
      Output& o = Out();
      std::lock_guard<std::mutex> guard(o.m);
      Stop(o, true);
    });
    return true;
  }();
  (void)registered;
}

void StopGatheringLog() {
  Output& o = Out();
  std::lock_guard<std::mutex> guard(o.m);
  Stop(o);
}

void Log(std::string_view message) {
  Output& o = Out();
  std::lock_guard<std::mutex> guard(o.m);
  Add(o, message);
}

void LogSessionFailure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    Logf("http session: %v", ex.what());
  } catch (...) {
    Log("http session: unknown failure");
  }
}

void Fatal(std::string_view message) {
  {
    Output& o = Out();
    std::lock_guard<std::mutex> guard(o.m);
    AppendLine(o, o.lines, message);
    Stop(o);
  }
  std::fflush(stdout);
  // No static destructors: gRPC's threads may still be running.
  Exit(1);
}

void WriteStdout(std::string_view text) {
  std::fflush(stdout);
  WriteAll(STDOUT_FILENO, text);
}

}  // namespace support
