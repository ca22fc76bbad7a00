#include "banner.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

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

}  // namespace
}  // namespace endpoint
