/*
 * Ends the process at once, after a leak check in AddressSanitizer builds.
 */
#include "support/exit.hpp"

#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
// GCC defines this macro; Clang answers through __has_feature.
#define RELAY_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RELAY_LEAK_CHECK 1
#endif
#endif

#ifdef RELAY_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace support {

void Exit(int status) {
#ifdef RELAY_LEAK_CHECK
  __lsan_do_leak_check();
#endif
  std::_Exit(status);
}

}  // namespace support
