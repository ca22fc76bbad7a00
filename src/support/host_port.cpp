/*
 * Splits address text into host and port and checks both, without any name lookup. ParseHostPort
 * takes the bracketed or the plain split, each of which checks the host by the rule's kind, and
 * reads the port last, so text with both parts bad gets the host's error. ParseEndpoint builds on
 * it to make an endpoint. Failures travel as AddressErrc codes, worded by one shared category.
 */
#include "support/host_port.hpp"

#include <boost/asio/ip/address.hpp>
#include <charconv>

namespace support {
namespace {

namespace ip = boost::asio::ip;
using boost::system::error_code;

class Category : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "address"; }
  std::string message(int ev) const override {
    // The texts are fixed and never quote the input: ReadClusterRedis appends them to an error
    // that must not show a password.
    switch (static_cast<AddressErrc>(ev)) {
      case AddressErrc::kUrl:
        return "expected host:port, without scheme, user or password";
      case AddressErrc::kNoHostPort:
        return "expected host:port";
      case AddressErrc::kNoAddressPort:
        return "expected address:port";
      case AddressErrc::kNoClosingBracket:
        return "no ']' after the IPv6 address";
      case AddressErrc::kNotBracketedV6:
        return "not an IPv6 address in brackets";
      case AddressErrc::kUnbracketedV6:
        return "an IPv6 address goes in brackets";
      case AddressErrc::kNoHost:
        return "no host before ':'";
      case AddressErrc::kNotHostName:
        return "not a host name or address";
      case AddressErrc::kNotIpv4:
        return "not an IPv4 address";
      case AddressErrc::kNotIp:
        return "not an IP address";
      case AddressErrc::kNoPort:
        return "no port after ':'";
      case AddressErrc::kPortNotNumber:
        return "port is not a number";
      case AddressErrc::kPortOutOfRange:
        return "port out of range";
    }
    return "bad address";
  }
};

// Digits only (no sign, no blanks), within [lowest, 65535].
boost::system::result<std::uint16_t> ParsePort(std::string_view text, unsigned lowest) {
  if (text.empty()) return AddressErrc::kNoPort;
  // Asked before the digits, so six letters also count as out of range. Five digits at most fit in
  // `value`, so from_chars cannot overflow below; leading zeros pass, "00080" being 80.
  if (text.size() > 5) return AddressErrc::kPortOutOfRange;
  for (char c : text) {
    if (c < '0' || c > '9') return AddressErrc::kPortNotNumber;
  }
  unsigned value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  // A `lowest` of 1 refuses port 0 and a `lowest` of 0 lets it through; 70000 has five digits and
  // is stopped here.
  if (value < lowest || value > 65535) return AddressErrc::kPortOutOfRange;
  return static_cast<std::uint16_t>(value);
}

// Letters, digits, dots and hyphens: a DNS name or a dotted IPv4 address. Anything else (a
// blank, '@' of a URL's user part, '/') is refused rather than handed to the resolver.
bool IsHostName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The host of "[host]:port", checked; `port` is what follows the colon.
error_code SplitBracketed(std::string_view text, HostKind kind, std::string_view& host,
                          std::string_view& port) {
  const auto close = text.find(']');
  if (close == std::string_view::npos) return AddressErrc::kNoClosingBracket;
  // The caller has seen '[' at the start, so `close` is at least 1. For "[::1]:80" it is 4, which
  // gives the host "::1" and the port "80".
  host = text.substr(1, close - 1);
  const auto rest = text.substr(close + 1);
  if (!rest.starts_with(':')) {
    return kind == HostKind::kName ? AddressErrc::kNoHostPort : AddressErrc::kNoAddressPort;
  }
  port = rest.substr(1);
  error_code ec;
  // Under kName the brackets may hold IPv6 only; kIp takes either family.
  if (kind == HostKind::kName) {
    ip::make_address_v6(std::string(host), ec);
    if (ec) return AddressErrc::kNotBracketedV6;
  } else {
    ip::make_address(std::string(host), ec);
    if (ec) return AddressErrc::kNotIp;
  }
  return {};
}

// The host of "host:port" (split at the last colon), checked.
error_code SplitPlain(std::string_view text, HostKind kind, std::string_view& host,
                      std::string_view& port) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return kind == HostKind::kName ? AddressErrc::kNoHostPort : AddressErrc::kNoAddressPort;
  }
  host = text.substr(0, colon);
  port = text.substr(colon + 1);
  error_code ec;
  switch (kind) {
    case HostKind::kName:
      // "::1:80" splits at its last colon into "::1" and "80", and the colon left in the host
      // gives it away. IsHostName would refuse it too, but with a vaguer error.
      if (host.find(':') != std::string_view::npos) return AddressErrc::kUnbracketedV6;
      if (host.empty()) return AddressErrc::kNoHost;
      if (!IsHostName(host)) return AddressErrc::kNotHostName;
      return {};
    case HostKind::kIpv4:
      ip::make_address_v4(std::string(host), ec);
      return ec ? AddressErrc::kNotIpv4 : error_code();
    case HostKind::kIp:
      if (host.find(':') != std::string_view::npos) return AddressErrc::kUnbracketedV6;
      ip::make_address(std::string(host), ec);
      return ec ? AddressErrc::kNotIp : error_code();
  }
  return {};
}

}  // namespace

const boost::system::error_category& AddressCategory() {
  // Error codes point to their category, so it must outlive them: one static instance serves them
  // all.
  static const Category category;
  return category;
}

boost::system::result<HostPort> ParseHostPort(std::string_view text, AddressRule rule) {
  if (rule.host == HostKind::kName && text.find_first_of("@/") != std::string_view::npos) {
    return AddressErrc::kUrl;
  }
  std::string_view host, port;
  // A dotted IPv4 address never has brackets: "[" is then just a bad address.
  const bool bracketed = rule.host != HostKind::kIpv4 && text.starts_with('[');
  if (auto ec = bracketed ? SplitBracketed(text, rule.host, host, port)
                          : SplitPlain(text, rule.host, host, port)) {
    return ec;
  }
  auto parsed = ParsePort(port, rule.lowest_port);
  if (!parsed) return parsed.error();
  return HostPort{std::string(host), *parsed};
}

boost::system::result<ip::tcp::endpoint> ParseEndpoint(std::string_view text, AddressRule rule) {
  // The rule must be kIpv4 or kIp: under kName "localhost" would pass this check, and make_address
  // below throws on what is not an address.
  auto parsed = ParseHostPort(text, rule);
  if (!parsed) return parsed.error();
  // The host has been checked to be an address of the rule's kind.
  return ip::tcp::endpoint(ip::make_address(parsed->host), parsed->port);
}

}  // namespace support
