#include "support/logger.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace {

TEST(Escape, ControlsAndWhatIsNotUtf8AreEscapedEverythingElseStays) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "plain text", "plain text"},
      {"line feed", "a\nb", "a\\nb"},
      {"CR LF", "a\r\nb", "a\\r\\nb"},
      {"tab", "tab\there", "tab\\there"},
      {"NUL", std::string("nul\0x", 5), "nul\\x00x"},
      {"ESC", "\x1b[31mred", "\\x1b[31mred"},
      {"DEL", "del\x7f", "del\\x7f"},
      {"backslash", "back\\slash stays", "back\\slash stays"},
      {"U+0080, first C1", "a\xc2\x80z", "a\\u0080z"},
      {"U+0085 NEL", "one\xc2\x85two", "one\\u0085two"},
      {"U+009B CSI",
       "\xc2\x9b"
       "31m",
       "\\u009b31m"},
      {"U+009F, last C1", "\xc2\x9f", "\\u009f"},
      {"U+00A0 after the C1 range stays", "\xc2\xa0", "\xc2\xa0"},
      {"U+2028 line separator", "a\xe2\x80\xa8z", "a\\u2028z"},
      {"U+2029 paragraph separator", "a\xe2\x80\xa9z", "a\\u2029z"},
      {"U+2027 and U+202A stay", "\xe2\x80\xa7\xe2\x80\xaa", "\xe2\x80\xa7\xe2\x80\xaa"},
      {"two, three and four bytes stay", "h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"raw CSI byte",
       "\x9b"
       "31m",
       "\\x9b31m"},
      {"raw NEL byte", "a\x85z", "a\\x85z"},
      {"0xFF", "\xff", "\\xff"},
      {"lone continuation", "\x80\xbf", "\\x80\\xbf"},
      {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
      {"overlong NEL", "\xe0\x82\x85", "\\xe0\\x82\\x85"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"lead cut short, then ASCII", "\xe2\x80z", "\\xe2\\x80z"},
      {"lead at the end", "ok\xc3", "ok\\xc3"},
  };
  for (const auto& c : cases) EXPECT_EQ(support::Escape(c.in), c.out) << c.name;
}

TEST(Format, FillsPlaceholdersInOrderAndEscapesValues) {
  EXPECT_EQ(support::Format("Recever %s not found ", {"bob"}), "Recever bob not found ");
  EXPECT_EQ(support::Format("Received message form %s to %s : %s", {"a", "b", "hi\nforged"}),
            "Received message form a to b : hi\\nforged");
  EXPECT_EQ(support::Format("err %v", {"x"}), "err x");
  // A placeholder without an argument stays as it is; a lone % too.
  EXPECT_EQ(support::Format("100% %s %s", {"a"}), "100% a %s");
}

// A value of `size` bytes: `fill` repeated, then 'x' up to the size.
std::string Value(size_t size, const std::string& fill) {
  std::string v;
  while (v.size() + fill.size() <= size) v += fill;
  return v + std::string(size - v.size(), 'x');
}

TEST(Format, ShowsAtMost1024BytesOfEachValueCutAtACharacter) {
  const std::string euro = "\xe2\x82\xac";  // three bytes
  struct Case {
    const char* name;
    std::string value, shown;  // `shown` without the suffix
    bool cut;
  };
  const Case cases[] = {
      {"1024 bytes whole", std::string(1024, 'a'), std::string(1024, 'a'), false},
      {"1025 bytes", std::string(1025, 'a'), std::string(1024, 'a'), true},
      {"1 MiB", std::string(1 << 20, 'a'), std::string(1024, 'a'), true},
      // 341 euro signs are 1023 bytes; the next one would cross the bound.
      {"three-byte characters", Value(1100, euro), Value(1023, euro), true},
      {"four-byte character across the bound", std::string(1022, 'a') + "\xf0\x9f\x98\x80",
       std::string(1022, 'a'), true},
      {"character ending on the bound", std::string(1021, 'a') + euro + "b",
       std::string(1021, 'a') + euro, true},
      {"invalid bytes count one each", std::string(1030, '\xff'),
       [] {
         std::string s;
         for (int i = 0; i < 1024; ++i) s += "\\xff";
         return s;
       }(),
       true},
      {"line ends in the kept part are escaped", std::string(1020, 'a') + "\n\n\n\n\n",
       std::string(1020, 'a') + "\\n\\n\\n\\n", true},
  };
  for (const auto& c : cases) {
    const std::string want =
        "v=" + c.shown +
        (c.cut ? "\xe2\x80\xa6(" + std::to_string(c.value.size()) + " bytes)" : "") + ";";
    EXPECT_EQ(support::Format("v=%s;", {c.value}), want) << c.name;
  }
}

TEST(Format, BoundsEveryValueOfALineOnItsOwn) {
  const std::string big(5000, 'c');
  const std::string line =
      support::Format("Received message form %s to %s : %s", {big, "bob", big});
  const std::string part = std::string(1024, 'c') + "\xe2\x80\xa6(5000 bytes)";
  EXPECT_EQ(line, "Received message form " + part + " to bob : " + part);
  EXPECT_EQ(support::Format("err %v", {big}), "err " + part);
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
