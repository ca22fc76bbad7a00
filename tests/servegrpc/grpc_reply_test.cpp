// The reply reader without any socket: header blocks, DATA in every cut and the stream's end
// in, the status a gRPC client would give out.

#include "servegrpc/grpc_reply.hpp"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

using servegrpc::StatusCode;
using servegrpc::h2::ReplyReader;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Builds one gRPC length-prefixed message: a flag byte, the length as four bytes with the highest
// first, then the body. "hello" becomes 0 0 0 0 5 followed by its five letters. The length comes
// from the body, so cases that need a prefix at odds with it write their bytes by hand or cut the
// result short.
std::string Prefixed(std::string message, char flag = 0) {
  const std::size_t n = message.size();
  std::string out{flag, static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                  static_cast<char>(n >> 8), static_cast<char>(n)};
  return out + message;
}

// What one stream brings, in the order nghttp2 reports it.
struct Stream {
  std::vector<Fields> informational;  // 1xx blocks before the response
  Fields response = {{":status", "200"}, {"content-type", "application/grpc"}};
  std::string data;
  // Left empty, no trailer block is fed at all and the stream closes straight after its DATA.
  Fields trailers = {{"grpc-status", "0"}};
  bool trailers_only = false;  // the response block ends the stream, no DATA, no trailers
  std::uint32_t reset = 0;     // RST_STREAM's code instead of trailers
};

// Hands one header block to the reader the way the nghttp2 callbacks would: begin, the fields in
// their order, then the end, where `end_stream` says whether the block also closes the stream.
void Block(ReplyReader& r, const Fields& fields, bool end_stream) {
  r.BeginHeaders();
  for (const auto& [name, value] : fields) r.Header(name, value);
  r.EndHeaders(end_stream);
}

// Feeds `s` with its DATA cut into pieces of `cut` bytes.
ReplyReader Read(const Stream& s, std::size_t cut) {
  ReplyReader r;
  for (const auto& block : s.informational) Block(r, block, false);
  Block(r, s.response, s.trailers_only);
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data.data());
  // `cut` must be at least 1, or `at` would never move. With no DATA the loop is skipped and the
  // reader gets no Data call, not an empty one.
  for (std::size_t at = 0; at < s.data.size(); at += cut) {
    r.Data(p + at, std::min(cut, s.data.size() - at));
  }
  // Trailers are left out when the response block already ended the stream, when a reset takes
  // their place, or when the case emptied them. Closed still comes last in each of these, with 0
  // unless the case sets a reset code.
  if (!s.trailers_only && s.reset == 0 && !s.trailers.empty()) Block(r, s.trailers, true);
  r.Closed(s.reset);
  return r;
}

// Each case must give the same status, text and message however its DATA is cut, because the
// reader has to carry a half-read prefix or body from one Data call to the next.
TEST(ReplyReader, StatusAsAGrpcClientReadsItInEveryCut) {
  struct Case {
    std::string name;
    Stream stream;
    StatusCode code;
    std::string desc;
    std::string message = {};  // the reply kept, for OK
  };
  // Starts from a good reply, "hello" with status 0 in the trailers, so a case states just what
  // differs from it.
  const auto with = [](auto&& change) {
    Stream s;
    s.data = Prefixed("hello");
    change(s);
    return s;
  };
  // Binary DATA is given with an explicit length because the literals hold zero bytes. The prefix
  // 00 40 00 01 reads as 4194305, one byte over 4 MiB, and must be refused with no body byte
  // present. Cutting "hello" to 7 bytes leaves the 5-byte prefix and 2 of the 5 body bytes.
  const std::vector<Case> cases = {
      {"one message, status OK", with([](Stream&) {}), StatusCode::OK, "", "hello"},
      {"an empty message is one message", with([](Stream& s) { s.data = Prefixed(""); }),
       StatusCode::OK, ""},
      {"1xx blocks before the response are skipped", with([](Stream& s) {
         // The 1xx block carries a grpc-status of its own. If it leaked into the result, the case
         // would end with code 9 instead of OK.
         s.informational = {{{":status", "100"}, {"grpc-status", "9"}}};
       }),
       StatusCode::OK, "", "hello"},
      {"content-type with a suffix",
       with([](Stream& s) { s.response[1].second = "application/grpc+proto"; }), StatusCode::OK, "",
       "hello"},
      {"trailers-only error, percent-encoded message", with([](Stream& s) {
         s.data.clear();
         s.response.push_back({"grpc-status", "5"});
         // %C3%A9 gives the two UTF-8 bytes of one letter and %25 a percent sign, while %zz and
         // the cut-off %4 must come through as they are.
         s.response.push_back({"grpc-message", "caf%C3%A9 100%25 %zz%4"});
         s.trailers_only = true;
       }),
       StatusCode::NOT_FOUND, "caf\xc3\xa9 100% %zz%4"},
      {"no grpc-status", with([](Stream& s) {
         s.trailers = {{"x", "y"}};
       }),
       StatusCode::INTERNAL, "server closed the stream without sending trailers"},
      {"grpc-status not a number", with([](Stream& s) {
         s.trailers = {{"grpc-status", "1x"}};
       }),
       StatusCode::INTERNAL, "malformed grpc-status \"1x\""},
      {"HTTP 404 wins over grpc-status", with([](Stream& s) {
         s.response = {{":status", "404"}, {"grpc-status", "0"}};
         s.trailers_only = true;
       }),
       StatusCode::UNIMPLEMENTED, "unexpected HTTP status code received from the backend: 404"},
      {"HTTP 503 body not read as a message", with([](Stream& s) {
         s.response = {{":status", "503"}};
         // Read as a message, this would be a set compression flag and the letters "garb" as a
         // length of about 1.7 billion, so a reader that parsed it would report another error than
         // the HTTP one.
         s.data = "\x01garbage";
         s.trailers.clear();
       }),
       StatusCode::UNAVAILABLE, "unexpected HTTP status code received from the backend: 503"},
      {"wrong content-type", with([](Stream& s) { s.response[1].second = "application/json"; }),
       StatusCode::INTERNAL, "unexpected content-type \"application/json\" in the backend's reply"},
      {"two messages", with([](Stream& s) { s.data += Prefixed("again"); }), StatusCode::INTERNAL,
       "cardinality violation: the backend sent more than one reply message"},
      {"compressed message", with([](Stream& s) { s.data = Prefixed("hello", 1); }),
       StatusCode::INTERNAL,
       "grpc: compressed reply message received, but no compression was asked"},
      {"prefix past the limit, refused before any body",
       with([](Stream& s) { s.data = std::string("\0\x00\x40\x00\x01", 5); }),
       StatusCode::RESOURCE_EXHAUSTED,
       "grpc: received message larger than max (4194305 vs. 4194304)"},
      {"ended inside a message", with([](Stream& s) { s.data = Prefixed("hello").substr(0, 7); }),
       StatusCode::INTERNAL, "the reply ended inside a message"},
      {"ended inside a prefix", with([](Stream& s) { s.data = std::string("\0\0", 2); }),
       StatusCode::INTERNAL, "the reply ended inside a message"},
      {"status OK without a message", with([](Stream& s) { s.data.clear(); }), StatusCode::INTERNAL,
       "the call ended with status OK but without a reply message"},
      {"reset with CANCEL", with([](Stream& s) { s.reset = NGHTTP2_CANCEL; }),
       StatusCode::CANCELLED, "stream reset with HTTP/2 error code CANCEL"},
      {"reset with REFUSED_STREAM", with([](Stream& s) { s.reset = NGHTTP2_REFUSED_STREAM; }),
       StatusCode::UNAVAILABLE, "stream reset with HTTP/2 error code REFUSED_STREAM"},
  };
  for (const auto& c : cases) {
    // Runs from single bytes, which split the prefix too, to one more than the whole. For the 10
    // bytes of "hello" that is 1 to 11; the extra one also gives a case without DATA its single
    // run.
    for (std::size_t cut = 1; cut <= c.stream.data.size() + 1; ++cut) {
      SCOPED_TRACE(c.name + ", DATA in pieces of " + std::to_string(cut));
      ReplyReader r = Read(c.stream, cut);
      const auto status = r.Finish();
      EXPECT_EQ(status.error_code(), c.code);
      EXPECT_EQ(status.error_message(), c.desc);
      if (status.ok()) {
        EXPECT_EQ(r.message(), c.message);
      }
    }
  }
}

// The length bytes 01 00 00 00 announce 16777216 bytes, past the 4194304 limit, and 1000 body
// bytes follow in the same Data call. The reader must be faulted and over at once, before trailers
// or Closed, with none of those bytes kept.
TEST(ReplyReader, OversizedPrefixKeepsNothingOfTheBody) {
  ReplyReader r;
  Block(r, {{":status", "200"}, {"content-type", "application/grpc"}}, false);
  const std::string data = std::string("\0\x01\0\0\0", 5) + std::string(1000, 'x');
  r.Data(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  EXPECT_TRUE(r.faulted());
  EXPECT_TRUE(r.over());
  EXPECT_TRUE(r.message().empty());
}

// Checks the two mapping functions directly. In the HTTP table 500 and 302 stand for statuses
// without a gRPC code of their own, which come out as UNKNOWN.
TEST(ReplyReader, CodesFromHttpStatusAndResets) {
  const std::vector<std::pair<int, StatusCode>> http = {
      {400, StatusCode::INTERNAL},          {401, StatusCode::UNAUTHENTICATED},
      {403, StatusCode::PERMISSION_DENIED}, {404, StatusCode::UNIMPLEMENTED},
      {429, StatusCode::UNAVAILABLE},       {502, StatusCode::UNAVAILABLE},
      {503, StatusCode::UNAVAILABLE},       {504, StatusCode::UNAVAILABLE},
      {500, StatusCode::UNKNOWN},           {302, StatusCode::UNKNOWN},
  };
  for (const auto& [status, code] : http) {
    EXPECT_EQ(servegrpc::h2::CodeFromHttpStatus(status), code) << status;
  }
  const std::vector<std::pair<std::uint32_t, StatusCode>> resets = {
      {NGHTTP2_REFUSED_STREAM, StatusCode::UNAVAILABLE},
      {NGHTTP2_CANCEL, StatusCode::CANCELLED},
      {NGHTTP2_ENHANCE_YOUR_CALM, StatusCode::RESOURCE_EXHAUSTED},
      {NGHTTP2_INADEQUATE_SECURITY, StatusCode::PERMISSION_DENIED},
      {NGHTTP2_PROTOCOL_ERROR, StatusCode::INTERNAL},
      {NGHTTP2_INTERNAL_ERROR, StatusCode::INTERNAL},
  };
  for (const auto& [error, code] : resets) {
    EXPECT_EQ(servegrpc::h2::CodeFromResetError(error), code) << error;
  }
}

// A percent sign not followed by two hex digits stays, and decoding goes on right behind it: in
// "%%41" the first sign is kept and the second still starts an escape, giving "%A". Hex digits
// count in either case. The zero byte is built by count, since a plain "\0" literal would turn
// into an empty string.
TEST(ReplyReader, PercentDecodeKeepsMalformedEscapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"plain", "plain"},
      {"%41%62", "Ab"},
      {"%e2%82%AC", "\xe2\x82\xac"},
      {"100%", "100%"},
      {"%4", "%4"},
      {"%zz", "%zz"},
      {"%%41", "%A"},
      {"%4g%41", "%4gA"},
      {"a%20b", "a b"},
      {"%00", std::string(1, '\0')},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(servegrpc::h2::PercentDecode(in), out) << in;
}

}  // namespace
