#pragma once

// The relay's one logger. Every line goes to standard error as
// "YYYY/MM/DD HH:MM:SS message" in local time, with a line end added when missing.
// There are no levels; Fatal writes its line and ends the process with status 1.

#include <initializer_list>
#include <string>
#include <string_view>

namespace support {

// Writes control characters (bytes below 0x20 and 0x7F) escaped as \n, \r, \t or \xHH and
// leaves every other byte as it is, so a value from a client or the backend cannot split or
// forge log lines.
std::string Escape(std::string_view value);

// Replaces each "%s" and "%v" of `format`, in order, with the next argument, escaped.
// Arguments are always values (IDs, contents, error texts), never format text of our own.
std::string Format(std::string_view format, std::initializer_list<std::string_view> args);

// The full line as the logger writes it, time stamp and line end included.
std::string FormatLine(std::string_view message);

void Log(std::string_view message);
[[noreturn]] void Fatal(std::string_view message);

template <class... Args>
void Logf(std::string_view format, const Args&... args) {
  Log(Format(format, {std::string_view(args)...}));
}

template <class... Args>
[[noreturn]] void Fatalf(std::string_view format, const Args&... args) {
  Fatal(Format(format, {std::string_view(args)...}));
}

// Standard output without time stamp, written through at once (it is often a pipe).
void WriteStdout(std::string_view text);

}  // namespace support
