/*
 * Calls ReadCommandLine in-process and checks the outcome it returns: an empty optional lets the
 * relay start, while a filled one carries an exit status and the texts for out and err. Every test
 * goes through Read, which supplies the program name.
 */
#include "command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace relay {
namespace {

std::optional<CommandLineOutcome> Read(std::vector<const char*> args) {
  // The words stand where main's argv would have them, so Read({}) passes a count of 1. No null
  // pointer ends the array; the count alone bounds it.
  args.insert(args.begin(), "chat-relay");
  return ReadCommandLine(static_cast<int>(args.size()), args.data());
}

TEST(CommandLine, WithoutArgumentsTheRelayStarts) { EXPECT_FALSE(Read({})); }

TEST(CommandLine, HelpAndVersionPrintAndExit0) {
  for (const char* word : {"--help", "-h"}) {
    auto told = Read({word});
    ASSERT_TRUE(told) << word;
    EXPECT_EQ(told->status, 0);
    EXPECT_EQ(told->err, "");
    // With start position 0, rfind can match only at the very beginning, so this is a prefix test.
    EXPECT_EQ(told->out.rfind("Usage: chat-relay", 0), 0u) << told->out;
    for (const char* setting : {"LISTEN_ADDR", "TRUSTED_ORIGINS", "METRICS_ADDR",
                                "AUTH_HS256_SECRET", "AUTH_HS256_SECRET_FILE", "CLUSTER_REDIS"}) {
      EXPECT_NE(told->out.find(setting), std::string::npos) << setting;
    }
  }
  auto told = Read({"--version"});
  ASSERT_TRUE(told);
  EXPECT_EQ(told->status, 0);
  EXPECT_EQ(told->out.rfind("chat-relay ", 0), 0u) << told->out;
  EXPECT_EQ(told->out.back(), '\n');
}

// Anything else is refused with status 2 and names the word it did not take.
TEST(CommandLine, AnyOtherArgumentIsAnErrorWithStatus2) {
  // The quotes are part of the expected text, which keeps an empty argument visible as "". Two
  // words that are each accepted alone are refused together, and the second is named.
  const std::pair<std::vector<const char*>, std::string> cases[] = {
      {{"--port"}, "\"--port\""},
      {{"8001"}, "\"8001\""},
      {{""}, "\"\""},
      {{"--help", "extra"}, "\"extra\""},
      {{"--version", "--help"}, "\"--help\""},
      {{"--HELP"}, "\"--HELP\""},
  };
  for (const auto& [args, named] : cases) {
    auto told = Read(args);
    ASSERT_TRUE(told) << named;
    EXPECT_EQ(told->status, 2) << named;
    EXPECT_EQ(told->out, "") << named;
    EXPECT_NE(told->err.find(named), std::string::npos) << told->err;
    EXPECT_NE(told->err.find("Usage: chat-relay"), std::string::npos) << told->err;
  }
}

}  // namespace
}  // namespace relay
