/*
 * Turns the CLIENT_MEMORY_LIMIT text into a byte count, with the machine's memory as the fallback;
 * "no bound" is itself a value, so nullopt means refused text alone.
 */
#include "websocket/client_memory.hpp"

#include <unistd.h>

#include <cctype>
#include <charconv>
#include <string_view>
#include <system_error>

namespace endpoint {

std::size_t DefaultClientMemoryLimit() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return kNoClientMemoryLimit;
  // Dividing first keeps the product small and rounds down to whole pages: 10 pages of 4096 bytes
  // give 2 * 4096 = 8192.
  return static_cast<std::size_t>(pages) / 4 * static_cast<std::size_t>(page);
}

std::optional<std::size_t> ParseClientMemoryLimit(const char* text, std::string& error) {
  if (!text || !*text) return DefaultClientMemoryLimit();
  const std::string_view value(text);
  if (value == "off" || value == "0") return kNoClientMemoryLimit;
  std::string_view digits = value;
  unsigned shift = 0;
  // The text is not empty here, so back() is valid.
  switch (std::toupper(static_cast<unsigned char>(digits.back()))) {
    case 'K':
      shift = 10;
      break;
    case 'M':
      shift = 20;
      break;
    case 'G':
      shift = 30;
      break;
    default:
      break;
  }
  if (shift) digits.remove_suffix(1);
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The end check refuses "12MB", where parsing stops at M; the last test refuses what the shift
  // would overflow.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
      n > (SIZE_MAX >> shift)) {
    error = "CLIENT_MEMORY_LIMIT: \"" + std::string(value) +
            "\" is not a number of bytes such as 536870912, 512M, 2G or off";
    return std::nullopt;
  }
  // Reached by spellings such as "00" or "0K".
  if (n == 0) return kNoClientMemoryLimit;
  return static_cast<std::size_t>(n) << shift;
}

}  // namespace endpoint
