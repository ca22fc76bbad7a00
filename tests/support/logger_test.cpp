/*
 * Checks how log text is shaped and how lines reach standard error. The first tests compare plain
 * strings: one escaped value, a template filled with values that are escaped and cut, a line with
 * its time stamp. The GatherLog tests put a file or a pipe in place of standard error, tie logging
 * to an io_context and log from its handlers. They keep one order: redirect, GatherLog, run the
 * loop, StopGatheringLog, and only then let the context and the redirection go.
 */
#include "support/logger.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(Escape, ControlsAndWhatIsNotUtf8AreEscapedEverythingElseStays) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  // The NUL case passes its length, 5, because a plain literal would end at the NUL. Inputs with
  // 31m are split in two literals because a \x escape takes in all hex digits after it: \x9b31m
  // would be read as \x9b31 and m.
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
  // Whole copies of `fill` only: 1100 bytes of a three-byte character are 366 copies (1098 bytes)
  // and two x.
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
  // The bound counts bytes of the value before escaping: 1024 bytes of 0xFF show as 4096
  // characters, and of five line feeds after 1020 letters four are kept. The suffix gives the full
  // size of the value, not the size of what was cut.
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
  // The stamp takes 19 characters, so an empty message leaves just the space after it and the line
  // end.
  EXPECT_EQ(support::FormatLine("").substr(19), " \n");
}

TEST(Fatal, WritesTheLineAndExitsWithStatusOne) {
  // Runs in a child process, so the exit does not end the test program; the text is matched
  // against the child's standard error.
  EXPECT_EXIT(support::Fatalf("failed to listen: %s", "Address already in use"),
              ::testing::ExitedWithCode(1), "failed to listen: Address already in use");
}

// Standard error sent to `fd` for as long as it lives.
class StderrTo {
 public:
  // dup2 closes what descriptor 2 referred to, so the original is duplicated first, for the
  // destructor to put back. `fd` itself stays the caller's to close.
  explicit StderrTo(int fd) : saved_(::dup(STDERR_FILENO)) { ::dup2(fd, STDERR_FILENO); }
  ~StderrTo() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

// Reads from the current offset to the end, so a file just written must be rewound first. On a
// pipe it blocks until every write end is closed.
std::string ReadAll(int fd) {
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

const std::regex kStamped(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");

// Lines from the loop and from two other threads, gathered: each written whole, each source's in
// order, none before the loop's turn ends.
TEST(GatherLog, LinesStayWholeAndInOrder) {
  char path[] = "/tmp/logger-test-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  constexpr int kLines = 3000;
  {
    StderrTo redirect(fd);
    boost::asio::io_context io(1);
    support::GatherLog(io.get_executor());
    support::Log("first");
    // Standard error is now a duplicate of `fd` and shares its file offset, so any write there
    // would have moved it from 0.
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0) << "written before the turn's end";
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) {
          support::Log("thread " + std::to_string(t) + " " + std::to_string(i) +
                       std::string(i % 200, 'x'));
        }
      });
    }
    for (int i = 0; i < kLines; ++i) {
      boost::asio::post(io, [i] { support::Log("loop " + std::to_string(i)); });
    }
    io.run();
    for (auto& t : threads) t.join();
    // The threads may still be logging when the first run() finds no work left, so the loop runs
    // again after the join for what came late. Without restart() that run() would return at once,
    // as the context is stopped.
    io.restart();
    io.run();
    support::StopGatheringLog();
  }
  ::lseek(fd, 0, SEEK_SET);
  const auto lines = Lines(ReadAll(fd));
  ::close(fd);
  ASSERT_EQ(lines.size(), 1u + 3 * kLines);
  std::map<std::string, int> next;
  const std::regex body(R"(^(loop|thread \d) (\d+)(x*)$)");
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kStamped)) << line;
    const std::string text = m[1];
    if (text == "first") continue;
    std::smatch b;
    ASSERT_TRUE(std::regex_match(text, b, body)) << line;
    const int i = std::stoi(b[2]);
    // Sources may interleave, but each one counts up from 0 on its own, so a lost, repeated or
    // swapped line breaks the match.
    EXPECT_EQ(i, next[b[1]]++) << line;
    if (b[1] != "loop") {
      EXPECT_EQ(b[3].length(), static_cast<size_t>(i % 200)) << line;
    }
  }
}

// A reader that stops: the loop goes on, lines beyond the backlog are dropped, and once the
// reader takes lines again their count follows the ones kept.
TEST(GatherLog, StoppedReaderCostsLinesNotTheLoop) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // At over 200 bytes a line this makes more than 4 MB, far beyond what a pipe holds by default.
  constexpr int kLines = 20000;
  std::string got;
  std::thread reader;
  {
    StderrTo redirect(p[1]);
    boost::asio::io_context io(1);
    support::GatherLog(io.get_executor());
    const std::string pad(200, 'y');
    boost::asio::post(io, [&] {
      for (int i = 0; i < kLines; ++i) support::Log(std::to_string(i) + " " + pad);
    });
    io.run_one();  // every line logged with nobody reading: the loop did not block
    reader = std::thread([&] { got = ReadAll(p[0]); });
    io.run_for(std::chrono::seconds(1));
    io.restart();
    io.run();
    support::StopGatheringLog();
  }
  ::close(p[1]);
  // The reader ends only when no write end is left: the redirection gave up its copy at the end of
  // the block, and p[1] has just been closed. With either still open this join would hang. It also
  // makes `got` ready to read here.
  reader.join();
  ::close(p[0]);
  const auto lines = Lines(got);
  ASSERT_FALSE(lines.empty());
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines.back(), m, kStamped)) << lines.back();
  const std::regex note(R"(^(\d+) log lines dropped: standard error took none of them$)");
  std::smatch n;
  const std::string last = m[1];
  ASSERT_TRUE(std::regex_match(last, n, note)) << last;
  const int dropped = std::stoi(n[1]);
  EXPECT_GT(dropped, 0);
  // The last line is the note itself, so it is left out: with 15000 dropped, 5001 lines must have
  // arrived. No line may go missing uncounted.
  EXPECT_EQ(lines.size() - 1 + static_cast<size_t>(dropped), static_cast<size_t>(kLines));
  // The lines kept are the first ones, whole and in order.
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    ASSERT_TRUE(std::regex_match(lines[i], m, kStamped)) << lines[i];
    ASSERT_EQ(std::string(m[1]), std::to_string(i) + " " + std::string(200, 'y'));
  }
}

// A reader that is gone: writes fail with EPIPE, the lines are dropped, the process goes on.
TEST(GatherLog, GoneReaderIsNoFault) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[0]);
  {
    StderrTo redirect(p[1]);
    boost::asio::io_context io(1);
    support::GatherLog(io.get_executor());
    // Writing to a pipe without a reader also raises SIGPIPE, whose default action ends the
    // process, so surviving the loop takes more than handling the error.
    for (int i = 0; i < 100; ++i) boost::asio::post(io, [] { support::Log("to nobody"); });
    io.run();
    support::StopGatheringLog();
  }
  ::close(p[1]);
  // Standard error is restored and gathering has stopped; logging must still work without a loop.
  // The text is not checked.
  support::Log("still here");
}

}  // namespace
