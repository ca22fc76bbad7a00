#include "support/logger.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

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

std::string Escape(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (c >= 0x20 && c != 0x7f) {
      out.push_back(static_cast<char>(c));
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
  }
  return out;
}

std::string Format(std::string_view format, std::initializer_list<std::string_view> args) {
  std::string out;
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && (format[i + 1] == 's' || format[i + 1] == 'v') &&
        next != args.end()) {
      out += Escape(*next++);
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
