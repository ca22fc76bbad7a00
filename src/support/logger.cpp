#include "support/logger.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "support/utf8.hpp"

namespace support {
namespace {

// gRPC's threads may log too: one write per line under one mutex keeps lines whole.
std::mutex& OutputMutex() {
  static std::mutex m;
  return m;
}

void WriteAll(int fd, std::string_view text) {
  std::lock_guard<std::mutex> guard(OutputMutex());
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

namespace {

void AppendEscaped(std::string_view value, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  while (!value.empty()) {
    const auto c = static_cast<unsigned char>(value.front());
    if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
      value.remove_prefix(1);
      continue;
    }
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
  return out;
}

std::string FormatLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp);
  line += message;
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

void Log(std::string_view message) { WriteAll(STDERR_FILENO, FormatLine(message)); }

void Fatal(std::string_view message) {
  Log(message);
  std::fflush(stdout);
  // No static destructors: gRPC's threads may still be running.
  std::_Exit(1);
}

void WriteStdout(std::string_view text) {
  std::fflush(stdout);
  WriteAll(STDOUT_FILENO, text);
}

}  // namespace support
