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

// Standard error sent to `fd` for as long as it lives.
class StderrTo {
 public:
  explicit StderrTo(int fd) : saved_(::dup(STDERR_FILENO)) { ::dup2(fd, STDERR_FILENO); }
  ~StderrTo() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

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
    EXPECT_EQ(i, next[b[1]]++) << line;
    if (b[1] != "loop") EXPECT_EQ(b[3].length(), static_cast<size_t>(i % 200)) << line;
  }
}

// A reader that stops: the loop goes on, lines beyond the backlog are dropped, and once the
// reader takes lines again their count follows the ones kept.
TEST(GatherLog, StoppedReaderCostsLinesNotTheLoop) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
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
    for (int i = 0; i < 100; ++i) boost::asio::post(io, [] { support::Log("to nobody"); });
    io.run();
    support::StopGatheringLog();
  }
  ::close(p[1]);
  support::Log("still here");
}

}  // namespace
