#include <gtest/gtest.h>

#include <regex>

#include "support/logger.hpp"

namespace {

TEST(Escape, ControlCharactersOnly) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"a\nb", "a\\nb"},
      {"a\r\nb", "a\\r\\nb"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"del\x7f", "del\\x7f"},
      {"back\\slash stays", "back\\slash stays"},
      {"h\xc3\xa9 \xff", "h\xc3\xa9 \xff"},  // non-ASCII and invalid UTF-8 pass unchanged
  };
  for (const auto& c : cases) EXPECT_EQ(support::Escape(c.in), c.out) << c.in;
}

TEST(Format, FillsPlaceholdersInOrderAndEscapesValues) {
  EXPECT_EQ(support::Format("Recever %s not found ", {"bob"}), "Recever bob not found ");
  EXPECT_EQ(support::Format("Received message form %s to %s : %s", {"a", "b", "hi\nforged"}),
            "Received message form a to b : hi\\nforged");
  EXPECT_EQ(support::Format("err %v", {"x"}), "err x");
  // A placeholder without an argument stays as it is; a lone % too.
  EXPECT_EQ(support::Format("100% %s %s", {"a"}), "100% a %s");
}

TEST(FormatLine, TimeStampAndOneLineEnd) {
  const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} hello\n$)");
  EXPECT_TRUE(std::regex_match(support::FormatLine("hello"), stamp));
  EXPECT_TRUE(std::regex_match(support::FormatLine("hello\n"), stamp));
  EXPECT_EQ(support::FormatLine("").substr(19), " \n");
}

TEST(Fatal, WritesTheLineAndExitsWithStatusOne) {
  EXPECT_EXIT(support::Fatalf("failed to listen: %s", "Address already in use"),
              ::testing::ExitedWithCode(1), "failed to listen: Address already in use");
}

}  // namespace
