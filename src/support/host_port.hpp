#pragma once

// The one parser of the addresses the relay is given ("host:port", "[v6]:port"), for every
// setting that names one. What the host may be and the lowest port differ by setting; the
// reasons a value is refused are the same everywhere, as error codes of one category.

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace support {

// A host name, an IPv4 address or an IPv6 address (given in brackets, kept here without them),
// and a port.
struct HostPort {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const HostPort&) const = default;
};

enum class AddressErrc {
  kUrl = 1,           // a scheme, a user or a password
  kNoHostPort,        // no ':' (a host name may be given)
  kNoAddressPort,     // no ':' (an address must be given)
  kNoClosingBracket,  // "[" without "]"
  kNotBracketedV6,    // brackets around something that is no IPv6 address
  kUnbracketedV6,     // an IPv6 address without its brackets
  kNoHost,
  kNotHostName,
  kNotIpv4,
  kNotIp,
  kNoPort,
  kPortNotNumber,
  kPortOutOfRange,
};

const boost::system::error_category& AddressCategory();
inline boost::system::error_code make_error_code(AddressErrc e) {
  return {static_cast<int>(e), AddressCategory()};
}

// What the host part of a setting may be.
enum class HostKind {
  kName,  // a DNS name or an address; an IPv6 address in brackets
  kIpv4,  // a dotted IPv4 address only (no brackets)
  kIp,    // an IPv4 or IPv6 address, either in brackets
};

struct AddressRule {
  HostKind host = HostKind::kName;
  std::uint16_t lowest_port = 1;  // 0 lets the system pick a free port
};

// `text` as it stands: blanks around it are an error, not trimmed.
boost::system::result<HostPort> ParseHostPort(std::string_view text, AddressRule rule);

// The same for an address to listen on (HostKind kIpv4 or kIp).
boost::system::result<boost::asio::ip::tcp::endpoint> ParseEndpoint(std::string_view text,
                                                                    AddressRule rule);

}  // namespace support

template <>
struct boost::system::is_error_code_enum<support::AddressErrc> : std::true_type {};
