#pragma once

// An error value that carries its own text, for failures whose text is built at run time
// (a close frame's reason, the JSON reader's description). Empty means success.

#include <string>
#include <utility>

namespace support {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)), failed_(true) {}

  explicit operator bool() const { return failed_; }
  const std::string& message() const { return text_; }

 private:
  std::string text_;
  bool failed_ = false;
};

}  // namespace support
