#pragma once

// The relay's one logger. Every line goes to standard error as
// "YYYY/MM/DD HH:MM:SS message" in local time, with a line end added when missing.
// There are no levels; Fatal writes its line and ends the process with status 1.
// Once GatherLog is on, lines are gathered and written together once per turn of the loop,
// without ever blocking: a standard error that takes nothing costs lines, never the relay.

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>

namespace support {

// Writes control characters escaped and leaves every other character as it is, so a value
// from a client or the backend cannot split or forge log lines: bytes below 0x20 and 0x7F as
// \n, \r, \t or \xHH; the C1 controls U+0080..U+009F and U+2028, U+2029 as \uHHHH; a byte
// that is not part of valid UTF-8 as \xHH. Valid printable UTF-8 stays as it came.
std::string Escape(std::string_view value);

// The most bytes of one value that a log line shows; a longer value is cut at a character
// boundary and followed by "…(N bytes)", N being its whole length.
inline constexpr std::size_t kMaxLoggedValue = 1024;

// Replaces each "%s" and "%v" of `format`, in order, with the next argument, bounded to
// kMaxLoggedValue and escaped, so no value can make a line long or forge one. Arguments are
// always values (IDs, contents, error texts), never format text of our own.
std::string Format(std::string_view format, std::initializer_list<std::string_view> args);
// The same, appended to `out`.
void FormatTo(std::string& out, std::string_view format,
              std::initializer_list<std::string_view> args);
// Log(Format(format, args)).
void LogFormatted(std::string_view format, std::initializer_list<std::string_view> args);

// The full line as the logger writes it, time stamp and line end included.
std::string FormatLine(std::string_view message);

// From here on, lines are gathered and written with one write per turn of `ex`'s loop (or once
// 64 KiB wait), never blocking: standard error is made non-blocking, up to 1 MiB waits for
// it, further lines are dropped and their count logged once it takes lines again. Call it from
// the thread that runs the loop. Everything gathered is written before the process ends.
void GatherLog(boost::asio::any_io_executor ex);
// Writes what is gathered (waiting at most a second) and goes back to one write per line.
void StopGatheringLog();

void Log(std::string_view message);
[[noreturn]] void Fatal(std::string_view message);

template <class... Args>
void Logf(std::string_view format, const Args&... args) {
  LogFormatted(format, {std::string_view(args)...});
}

template <class... Args>
[[noreturn]] void Fatalf(std::string_view format, const Args&... args) {
  Fatal(Format(format, {std::string_view(args)...}));
}

// The completion of a connection's task (co_spawn): a task that ended with an exception is
// logged as a failed session; nothing else is.
void LogSessionFailure(std::exception_ptr e);

// Standard output without time stamp, written through at once (it is often a pipe).
void WriteStdout(std::string_view text);

}  // namespace support
