#include "banner.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>

namespace endpoint {
namespace {

// Columns as a terminal shows them: UTF-8 continuation bytes and colour codes take none.
size_t Columns(const std::string& line) {
  size_t n = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    if (c == 0x1b) {
      while (i < line.size() && line[i] != 'm') ++i;
      continue;
    }
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

TEST(Banner, GivesAddressHandlersProcessesPreforkAndPid) {
  BannerInfo info{"0.0.0.0", 8001, 11, 1, false, 4242};
  for (bool colour : {false, true}) {
    const std::string text = FormatBanner(info, colour);
    EXPECT_NE(text.find("http://127.0.0.1:8001"), std::string::npos);
    EXPECT_NE(text.find("host 0.0.0.0 and port 8001"), std::string::npos);
    EXPECT_NE(text.find(" 11 "), std::string::npos);
    EXPECT_NE(text.find("Handlers"), std::string::npos);
    EXPECT_NE(text.find("Processes"), std::string::npos);
    EXPECT_NE(text.find("Disabled"), std::string::npos);
    EXPECT_NE(text.find("4242"), std::string::npos);
    EXPECT_EQ(text.find('\x1b') != std::string::npos, colour);

    // A frame: every line of the block has the same width.
    std::istringstream lines(text);
    std::string line;
    size_t width = 0, framed = 0;
    while (std::getline(lines, line)) {
      if (line.empty()) continue;
      if (width == 0) width = Columns(line);
      EXPECT_EQ(Columns(line), width) << line;
      ++framed;
    }
    EXPECT_GE(framed, 6u);
  }
}

// The default banner, byte for byte as it has always been printed.
TEST(Banner, KeepsItsLayoutByteForByte) {
  const std::string expected =
      "\n"
      " ┌───────────────────────────────────────────────────┐\n"
      " │                    chat-relay                     │\n"
      " │               http://127.0.0.1:8001               │\n"
      " │       (bound on host 0.0.0.0 and port 8001)       │\n"
      " │                                                   │\n"
      " │ Handlers ........... 11   Processes ........... 1 │\n"
      " │ Prefork ...... Disabled   PID .............. 4242 │\n"
      " └───────────────────────────────────────────────────┘\n";
  EXPECT_EQ(FormatBanner(BannerInfo{"0.0.0.0", 8001, 11, 1, false, 4242}, false), expected);
}

// The URL is the one the relay can be reached at: its own address, or loopback when it listens
// on every interface.
TEST(Banner, UrlNamesTheListeningAddress) {
  const std::pair<std::string, std::string> cases[] = {
      {"0.0.0.0", "http://127.0.0.1:8002"},
      {"127.0.0.2", "http://127.0.0.2:8002"},
      {"192.168.10.7", "http://192.168.10.7:8002"},
      {"::", "http://[::1]:8002"},
      {"::1", "http://[::1]:8002"},
  };
  for (const auto& [host, url] : cases) {
    const std::string text = FormatBanner(BannerInfo{host, 8002, 11, 1, false, 1}, false);
    EXPECT_NE(text.find(" " + url + " "), std::string::npos) << host << "\n" << text;
    EXPECT_NE(text.find("(bound on host " + host + " and port 8002)"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace endpoint
