#pragma once

// The start-up banner written to standard output once the socket listens.

#include <string>

namespace endpoint {

struct BannerInfo {
  std::string host;  // the address the socket is bound to, e.g. "0.0.0.0"; the URL's host
  unsigned short port = 0;
  int handlers = 0;
  int processes = 1;
  bool prefork = false;
  long pid = 0;
};

// A framed block of lines; with `colour`, ANSI colours for a terminal.
std::string FormatBanner(const BannerInfo& info, bool colour);

}  // namespace endpoint
