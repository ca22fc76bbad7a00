#include "banner.hpp"

#include <string_view>
#include <vector>

namespace endpoint {
namespace {

constexpr int kInnerWidth = 51;

std::string Repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

std::string Centred(std::string_view text) {
  int pad = kInnerWidth - static_cast<int>(text.size());
  int left = pad / 2;
  return std::string(static_cast<size_t>(left), ' ') + std::string(text) +
         std::string(static_cast<size_t>(pad - left), ' ');
}

// "Label ........ value" filling `width` columns.
std::string Dotted(std::string_view label, std::string_view value, int width) {
  int dots = width - static_cast<int>(label.size() + value.size()) - 2;
  if (dots < 1) dots = 1;
  return std::string(label) + " " + std::string(static_cast<size_t>(dots), '.') + " " +
         std::string(value);
}

// The address a browser on this machine can open: the listening address itself, or loopback
// when the relay listens on every interface (the default banner's URL, kept byte for byte).
std::string UrlHost(const std::string& host) {
  if (host.empty() || host == "0.0.0.0") return "127.0.0.1";
  if (host == "::") return "[::1]";
  if (host.find(':') != std::string::npos) return "[" + host + "]";
  return host;
}

}  // namespace

std::string FormatBanner(const BannerInfo& info, bool colour) {
  const std::string_view cyan = colour ? "\x1b[1;36m" : "";
  const std::string_view green = colour ? "\x1b[32m" : "";
  const std::string_view reset = colour ? "\x1b[0m" : "";
  const std::string port = std::to_string(info.port);

  // The layout is deliberately the one the banner has always had, byte for byte.
  // Two columns with a margin of one and a gap of three.
  const int half = (kInnerWidth - 5) / 2;
  const std::string left1 = Dotted("Handlers", std::to_string(info.handlers), half);
  const std::string right1 = Dotted("Processes", std::to_string(info.processes), half);
  const std::string left2 = Dotted("Prefork", info.prefork ? "Enabled" : "Disabled", half);
  const std::string right2 = Dotted("PID", std::to_string(info.pid), half);

  std::vector<std::string> rows = {
      Centred("chat-relay"),
      std::string(cyan) + Centred("http://" + UrlHost(info.host) + ":" + port) + std::string(reset),
      Centred("(bound on host " + info.host + " and port " + port + ")"),
      Centred(""),
      " " + std::string(green) + left1 + "   " + right1 + std::string(reset) + " ",
      " " + std::string(green) + left2 + "   " + right2 + std::string(reset) + " ",
  };
  std::string out = "\n ┌" + Repeat("─", kInnerWidth) + "┐\n";
  for (const auto& row : rows) out += " │" + row + "│\n";
  out += " └" + Repeat("─", kInnerWidth) + "┘\n";
  return out;
}

}  // namespace endpoint
