// support::Exit: the process ends with the given status, and in sanitizer builds a leak found
// at that moment fails the exit, although no atexit handler runs.

#include "support/exit.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace {

TEST(Exit, EndsWithTheGivenStatus) {
  EXPECT_EXIT(support::Exit(0), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(support::Exit(1), ::testing::ExitedWithCode(1), "");
}

#if defined(__SANITIZE_ADDRESS__)
TEST(Exit, ALeakFailsTheExitOfASanitizerBuild) {
  const char* options = std::getenv("ASAN_OPTIONS");
  if (options && std::string(options).find("detect_leaks=0") != std::string::npos) {
    GTEST_SKIP() << "leak checks are off in ASAN_OPTIONS";
  }
  EXPECT_EXIT(
      {
        // Lost on a thread that has ended, so that no stack still points at it.
        std::thread([] {
          static std::string* volatile lost;
          lost = new std::string(100, 'x');
          lost = nullptr;
        }).join();
        support::Exit(0);
      },
      [](int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); }, "LeakSanitizer");
}
#endif

}  // namespace
