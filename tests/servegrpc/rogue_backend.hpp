#pragma once

// An HTTP/2 server on a free loopback port that answers the next call the way a real gRPC
// server never would (scripted status, headers, DATA bytes and ending), and every later call
// with a plain OK reply. It records what each connection brought: the request's header
// fields in order, and whether the client reset the stream and said GOAWAY.

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "h2_server.hpp"

namespace testing_support {

class RogueBackend {
 public:
  using Fields = std::vector<std::pair<std::string, std::string>>;

  enum class Ending {
    kTrailers,        // DATA, then a HEADERS frame with `trailers` and END_STREAM
    kEndOnData,       // END_STREAM on the last DATA frame, no trailers
    kTrailersOnly,    // the response headers end the stream (with `trailers` added to them)
    kGoAwayAndClose,  // the DATA bytes, then GOAWAY (last stream `goaway_last_stream`), close
    kHold,            // the DATA bytes, then nothing more until the client goes
  };

  struct Answer {
    std::string status = "200";
    std::string content_type = "application/grpc";
    std::string data;  // raw DATA bytes: message prefixes and messages as they are to go
    Fields trailers = {{"grpc-status", "0"}};
    Ending ending = Ending::kTrailers;
    int goaway_last_stream = 1;
  };

  struct Seen {
    Fields request;  // the request's header fields, pseudo-headers included, in order
    std::string body;
    bool rst_cancel = false;  // RST_STREAM CANCEL from the client
    bool goaway = false;      // GOAWAY from the client
    bool closed = false;      // the connection has ended: closed by the client (or by us after
                              // our GOAWAY)
  };

  RogueBackend();
  ~RogueBackend();

  int port() const { return server_->port(); }
  std::string target() const { return "localhost:" + std::to_string(port()); }

  // The answer to the next call only; later calls get an OK reply with an empty message.
  void AnswerNext(Answer answer);

  // One entry per connection, in the order they were accepted.
  std::vector<Seen> seen() const;

  // A message of `bytes` bytes with its 5-byte prefix.
  static std::string Framed(const std::string& bytes, bool compressed = false) {
    return GrpcFramed(bytes, compressed);
  }
  // A prefix that announces `length` bytes.
  static std::string Prefix(std::size_t length, bool compressed = false) {
    return GrpcPrefix(length, compressed);
  }

 private:
  class Conn;

  mutable std::mutex mu_;
  std::vector<Answer> next_;
  std::vector<Seen> conns_seen_;
  // Last, so that its connections end before what they use goes.
  std::unique_ptr<H2Server> server_;
};

}  // namespace testing_support
