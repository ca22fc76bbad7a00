// Fuzz target of the backend link's reply decoding: the real call function (UnaryCallAt) makes
// its call over loopback to a harness "backend" that answers with the input's bytes as HTTP/2
// frames (after its own SETTINGS, and once the call's request HEADERS have come), cut into
// writes of sizes the input picks, then ends its sending side. Whatever the bytes, the call must
// end by itself (the backend always closes, so the call's bound is never what ends it), with a
// status code the wire can carry and, for OK, one reply message within the size limit.
//
// Input: byte 0 seeds the cutting; the rest is what the backend sends.

#include <google/protobuf/wrappers.pb.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "servegrpc/h2_unary.hpp"
#include "servegrpc/status.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "h2_reply_fuzz: %s\n", what);
    std::abort();
  }
}

// An empty SETTINGS frame: what the call waits for before it sends its request.
constexpr std::string_view kSettings("\0\0\0\x04\0\0\0\0\0", 9);
constexpr std::size_t kClientPreface = 24;

// Reads the call's bytes until its first HEADERS frame has come whole (the reply may only
// start then), or the connection ends; keeps reading afterwards in `rest`.
asio::awaitable<bool> AwaitRequest(tcp::socket& s, std::string& in) {
  std::size_t at = kClientPreface;
  char buf[4096];
  for (;;) {
    while (in.size() >= at + 9) {
      const auto* h = reinterpret_cast<const unsigned char*>(in.data() + at);
      const std::size_t len = (std::size_t{h[0]} << 16) | (std::size_t{h[1]} << 8) | h[2];
      if (in.size() < at + 9 + len) break;
      if (h[3] == 0x1) co_return true;
      at += 9 + len;
    }
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kNoThrow);
    if (ec) co_return false;
    in.append(buf, n);
  }
}

asio::awaitable<void> Backend(tcp::acceptor& acceptor, std::uint8_t seed, std::string_view answer) {
  auto [aec, s] = co_await acceptor.async_accept(kNoThrow);
  Check(!aec, "accept");
  auto [wec, wn] = co_await asio::async_write(s, asio::buffer(kSettings), kNoThrow);
  std::string in;
  if (!wec && co_await AwaitRequest(s, in)) {
    std::uint32_t state = seed * 2654435761u + 1;
    auto next = [&](std::uint32_t n) {
      state = state * 1664525u + 1013904223u;
      return (state >> 8) % n;
    };
    while (!answer.empty()) {
      const std::size_t n =
          std::min<std::size_t>(answer.size(), 1 + next(next(4) == 0 ? 2000 : 30));
      auto [ec, sent] = co_await asio::async_write(s, asio::buffer(answer.substr(0, n)), kNoThrow);
      if (ec) break;
      answer.remove_prefix(n);
      co_await asio::post(s.get_executor(), asio::use_awaitable);  // let the call read in between
    }
  }
  // The end of the answer; the call closes its side once it has its outcome.
  boost::system::error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kNoThrow);
    if (ec) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view answer(reinterpret_cast<const char*>(data) + 1, size - 1);
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = std::to_string(acceptor.local_endpoint().port());
  google::protobuf::StringValue request;
  request.set_value("ann");

  bool backendDone = false, callDone = false;
  servegrpc::h2::Outcome outcome;
  asio::co_spawn(ioc, Backend(acceptor, data[0], answer), [&](std::exception_ptr e) {
    Check(!e, "backend harness failed");
    backendDone = true;
  });
  // The call keeps references to its target and path: they outlive it here.
  const servegrpc::h2::Target target{"localhost", port, "localhost:" + port};
  asio::co_spawn(ioc,
                 servegrpc::h2::UnaryCallAt({acceptor.local_endpoint()}, target, "/chat.Fuzz/Call",
                                            request, std::chrono::seconds(5)),
                 [&](std::exception_ptr e, servegrpc::h2::Outcome o) {
                   Check(!e, "the call threw");
                   outcome = std::move(o);
                   callDone = true;
                 });
  ioc.run();
  Check(callDone && backendDone, "the call or the backend did not finish");

  // To see what a corpus input comes to: H2_REPLY_FUZZ_SHOW=1 h2_reply_fuzz <file>.
  if (std::getenv("H2_REPLY_FUZZ_SHOW")) {
    std::fprintf(stderr, "%s (reply %zu bytes)\n",
                 servegrpc::FormatRpcError(outcome.status).c_str(), outcome.reply.size());
  }
  Check(!outcome.timed_out, "the call waited for its bound though the backend had closed");
  const int code = static_cast<int>(outcome.status.error_code());
  Check(code >= 0, "negative status code");
  if (outcome.status.ok()) {
    Check(outcome.reply.size() <= servegrpc::h2::kMaxReplyBytes, "reply past the limit");
  } else {
    Check(outcome.reply.empty(), "a reply kept from a failed call");
  }
  Check(!servegrpc::FormatRpcError(outcome.status).empty(), "empty rpc error text");
  return 0;
}
