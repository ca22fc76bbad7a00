#include "http/http_front.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/unordered/unordered_flat_set.hpp>
#include <chrono>
#include <ctime>
#include <exception>
#include <optional>
#include <random>
#include <string_view>
#include <utility>
#include <variant>

#include "http/handshake.hpp"
#include "http/http_answers.hpp"
#include "support/listener.hpp"
#include "support/log_texts.hpp"
#include "support/logger.hpp"

namespace endpoint {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

struct FrontState {
  CorsLayer cors;
  HttpTimeouts timeouts;
  HttpFront::WebSocketHandler handler;
  std::function<void()> wsEnded;
  std::optional<auth::TokenCheck> tokens;  // signed identities, when set
  // Connections whose session runs; only touched on the front's executor. An open-addressed
  // set: a node per connection would cost more than the rest of the front's share of it.
  boost::unordered_flat_set<WsConnection*> open;
  // The state itself while `open` is not empty: sessions may end after the front is gone.
  std::shared_ptr<FrontState> keep;
  // Set by GoAway: the close frame that every connection gets, new ones included.
  std::optional<std::pair<std::uint16_t, std::function<std::string()>>> goAway;
  // Set by LimitPendingRegistrations: registrations waiting now, and their bound.
  std::function<std::size_t()> pending;
  std::function<std::uint64_t()> registered;
  std::size_t mostPending = 0;
  RetryAfterRule retryAfter;
  // Upgrades admitted whose 101 is being written: not counted by `pending` yet, and each
  // write lets other sessions run, so they are counted here until their handler has run.
  std::size_t upgrading = 0;
  // A session that ended inside the handler that started it, before it was counted open:
  // compared with what the handler returns, never followed.
  const WsConnection* endedUnopened = nullptr;
};

namespace {

constexpr int kKnownMethods = 9;
constexpr int kRouteMethods = 2;  // GET and HEAD
constexpr std::size_t kReadChunk = 4096;

// A request body is read and thrown away: no route of the front uses one.
struct DiscardBody {
  struct value_type {};

  struct reader {
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      ec = {};
      return asio::buffer_size(buffers);
    }
    void finish(error_code& ec) { ec = {}; }
  };
};

// The end of the header block (just past its blank line), or npos while it is incomplete.
std::size_t FindHeaderEnd(std::string_view data) {
  std::size_t at = data.find("\r\n\r\n");
  return at == std::string_view::npos ? at : at + 4;
}

// True when `head` holds a line end other than CR LF: a bare LF, or a CR followed by another
// byte. Such a head would never show its blank line, so it is refused at once.
bool HasBareLineEnd(std::string_view head) {
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) return true;
    if (head[i] == '\r' && i + 1 < head.size() && head[i + 1] != '\n') return true;
  }
  return false;
}

// The body's length is known only when the last transfer coding is chunked, applied once
// (RFC 9112, 6.3). Beast takes any other list as "no body", which would read the body as the
// next request.
bool TransferCodingsAreSound(const http::fields& head) {
  auto [first, last] = head.equal_range(http::field::transfer_encoding);
  if (first == last) return true;
  int chunked = 0;
  bool lastIsChunked = false;
  for (auto it = first; it != last; ++it) {
    for (auto coding : http::token_list(it->value())) {
      lastIsChunked = boost::beast::iequals(coding, "chunked");
      chunked += lastIsChunked;
    }
  }
  return lastIsChunked && chunked == 1;
}

bool IsOutOfDescriptors(const error_code& ec) {
  return ec == asio::error::no_descriptors ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

int OpenReserve() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

// Failures of accept that pass with time: the process is out of descriptors or memory for a
// moment, or a client gave up before its connection was taken.
bool IsPassingAcceptFailure(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::interrupted || ec == boost::system::errc::too_many_files_open_in_system;
}

using Clock = std::chrono::steady_clock;

int RetryAfterSeconds(FrontState& shared, std::size_t waiting) {
  static std::minstd_rand spread(std::random_device{}());
  const double draw = std::uniform_real_distribution<double>(0.0, 1.0)(spread);
  return shared.retryAfter.Refuse(Clock::now(), waiting, shared.registered(), draw);
}

class HttpSession {
 public:
  HttpSession(tcp::socket socket, std::shared_ptr<FrontState> shared)
      : socket_(std::move(socket)), shared_(std::move(shared)) {}

  asio::awaitable<void> Run();

 private:
  using Parser = http::request_parser<DiscardBody>;
  // Reads until a whole request head is in in_, the blank lines ahead of it dropped: the end of
  // the head, or none when the connection is done with (refused and closed where it must be).
  // `headDue` is set once the first byte of a request has come; until then `idleUntil` holds.
  asio::awaitable<std::optional<std::size_t>> ReadHead(std::optional<Clock::time_point>& headDue,
                                                       Clock::time_point idleUntil);
  // Puts the head (in_ up to `headEnd`) into `parser` and drops it from in_; false when the
  // request was refused.
  asio::awaitable<bool> ParseHead(Parser& parser, std::size_t headEnd);
  // Reads and discards the body the head announced; false when the connection is done with.
  asio::awaitable<bool> ReadBody(Parser& parser);
  enum class Read { kMore, kEnded, kLate };
  // Reads more bytes into in_: `ended` when the connection has ended or failed, `late` when
  // nothing came before `due`.
  asio::awaitable<Read> ReadMore(std::optional<Clock::time_point> due = std::nullopt);
  asio::awaitable<error_code> Write(Answer answer, bool isHead, bool keepAlive);
  // Answers a request that could not be read whole, then ends the connection.
  asio::awaitable<void> Refuse(http::status status, std::string body);
  // Refuse for the parser's error: 413 past the body's bound, 400 otherwise.
  asio::awaitable<void> RefuseUnparsed(error_code ec);
  // Shuts the sending side and drains what the client still sends, for a bounded time, so
  // that closing does not reset the connection before the client has read the answer.
  asio::awaitable<void> LingeringClose();

  tcp::socket socket_;
  std::shared_ptr<FrontState> shared_;
  std::string in_;  // bytes read and not yet parsed
};

asio::awaitable<HttpSession::Read> HttpSession::ReadMore(std::optional<Clock::time_point> due) {
  using namespace asio::experimental::awaitable_operators;
  std::size_t old = in_.size();
  in_.resize(old + kReadChunk);
  auto read = socket_.async_read_some(asio::buffer(in_.data() + old, kReadChunk),
                                      asio::as_tuple(asio::use_awaitable));
  error_code ec;
  std::size_t n = 0;
  if (!due) {
    std::tie(ec, n) = co_await std::move(read);
  } else {
    asio::steady_timer bound(socket_.get_executor(), *due);
    auto result =
        co_await (std::move(read) || bound.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (result.index() == 1) {
      in_.resize(old);
      co_return Read::kLate;
    }
    std::tie(ec, n) = std::get<0>(result);
  }
  in_.resize(old + n);
  co_return ec ? Read::kEnded : Read::kMore;
}

asio::awaitable<error_code> HttpSession::Write(Answer answer, bool isHead, bool keepAlive) {
  PrepareAnswer(answer, isHead, keepAlive, std::time(nullptr));
  error_code ec;
  co_await http::async_write(socket_, answer, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

asio::awaitable<void> HttpSession::Refuse(http::status status, std::string body) {
  error_code ec = co_await Write(TextAnswer(status, std::move(body)), false, false);
  if (!ec) co_await LingeringClose();
  error_code ignored;
  socket_.close(ignored);
}

asio::awaitable<void> HttpSession::LingeringClose() {
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer bound(socket_.get_executor(), std::chrono::seconds(1));
  char scratch[kReadChunk];
  std::size_t drained = 0;
  while (drained < kMaxBody) {
    // Whichever finishes first cancels the other and waits for it.
    auto result = co_await (
        socket_.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable)) ||
        bound.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (result.index() == 1) break;
    auto [err, n] = std::get<0>(result);
    if (err) break;
    drained += n;
  }
}

// A session's end: the state is kept by `keep` while any session runs, so that one ending after
// the front is gone still finds it.
void EndWebSocket(void* context, WsConnection& c) {
  auto* state = static_cast<FrontState*>(context);
  c.Close();
  if (state->open.erase(&c) == 0) state->endedUnopened = &c;
  // Let go last: the hook and the handler live in the state.
  std::shared_ptr<FrontState> last;
  if (state->open.empty()) last = std::move(state->keep);
  if (state->wsEnded) state->wsEnded();
}

void StartWebSocket(const std::shared_ptr<FrontState>& shared, WsConnection c, std::string id) {
  // A handshake that was under way when the drain began still gets its close frame.
  if (shared->goAway) c.SendClose(shared->goAway->first, shared->goAway->second());
  shared->endedUnopened = nullptr;
  WsConnection* kept =
      shared->handler(std::move(c), std::move(id), WsEnded(&EndWebSocket, shared.get()));
  if (!kept || kept == shared->endedUnopened) return;
  if (shared->open.empty()) shared->keep = shared;
  shared->open.insert(kept);
}

asio::awaitable<void> ServeConnection(tcp::socket socket, std::shared_ptr<FrontState> shared) {
  HttpSession session(std::move(socket), std::move(shared));
  co_await session.Run();
}

asio::awaitable<std::optional<std::size_t>> HttpSession::ReadHead(
    std::optional<Clock::time_point>& headDue, Clock::time_point idleUntil) {
  while (true) {
    // Blank lines ahead of a request are tolerated, as HTTP/1.1 asks of servers.
    std::size_t blanks = 0;
    while (blanks + 1 < in_.size() && in_[blanks] == '\r' && in_[blanks + 1] == '\n') blanks += 2;
    in_.erase(0, blanks);
    const std::string_view window = std::string_view(in_).substr(0, kMaxHeaderBlock);
    const std::size_t headEnd = FindHeaderEnd(window);
    if (HasBareLineEnd(window.substr(0, headEnd))) {
      co_await Refuse(http::status::bad_request,
                      http::make_error_code(http::error::bad_line_ending).message());
      co_return std::nullopt;
    }
    if (headEnd != std::string::npos) co_return headEnd;
    if (in_.size() >= kMaxHeaderBlock) {
      co_await Refuse(http::status::request_header_fields_too_large,
                      "Request Header Fields Too Large");
      co_return std::nullopt;
    }
    switch (co_await ReadMore(headDue ? *headDue : idleUntil)) {
      case Read::kMore:
        if (!headDue) headDue = Clock::now() + shared_->timeouts.head;
        break;
      case Read::kEnded:
        co_return std::nullopt;
      case Read::kLate:
        if (headDue) co_await Refuse(http::status::request_timeout, "Request Timeout");
        co_return std::nullopt;
    }
  }
}

asio::awaitable<void> HttpSession::RefuseUnparsed(error_code ec) {
  if (ec == http::error::body_limit) {
    co_await Refuse(http::status::payload_too_large, "Request Entity Too Large");
  } else {
    co_await Refuse(http::status::bad_request, ec.message());
  }
}

asio::awaitable<bool> HttpSession::ParseHead(Parser& parser, std::size_t headEnd) {
  // The exact bound on the header block is ours (ReadHead); Beast's own is looser.
  parser.header_limit(2 * kMaxHeaderBlock);
  parser.body_limit(kMaxBody);
  error_code ec;
  parser.put(asio::buffer(in_.data(), headEnd), ec);
  if (ec) {
    co_await RefuseUnparsed(ec);
    co_return false;
  }
  if (!TransferCodingsAreSound(parser.get())) {
    co_await Refuse(http::status::bad_request,
                    http::make_error_code(http::error::bad_transfer_encoding).message());
    co_return false;
  }
  in_.erase(0, headEnd);
  co_return true;
}

asio::awaitable<bool> HttpSession::ReadBody(Parser& parser) {
  const auto& head = parser.get();
  // A client that waits for leave to send its body gets it; a refused body was answered above.
  if (HasToken(head[http::field::expect], "100-continue")) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [err, n] = co_await asio::async_write(socket_, asio::buffer(kContinue),
                                               asio::as_tuple(asio::use_awaitable));
    if (err) co_return false;
  }
  error_code ec;
  while (!parser.is_done()) {
    if (in_.empty() && co_await ReadMore() != Read::kMore) co_return false;
    std::size_t used = parser.put(asio::buffer(in_), ec);
    in_.erase(0, used);
    if (ec == http::error::need_more) {
      // Beast 1.81 asserts that a last chunk it has seen once comes back with at least
      // five bytes (its "0" line and the end of the trailers). An unfinished chunked body
      // always has that many still to come, so waiting for them costs nothing, and a
      // client that splits its trailers byte by byte cannot abort a build with assertions.
      do {
        if (co_await ReadMore() != Read::kMore) co_return false;
      } while (parser.chunked() && in_.size() < 5);
      continue;
    }
    if (ec) {
      co_await RefuseUnparsed(ec);
      co_return false;
    }
  }
  co_return true;
}

asio::awaitable<void> HttpSession::Run() {
  const HttpTimeouts& bounds = shared_->timeouts;
  // When the head of the request under way is due; none while a kept-alive connection waits
  // for the first byte of its next request, which is then due by `idleUntil`.
  std::optional<Clock::time_point> headDue = Clock::now() + bounds.head;
  Clock::time_point idleUntil;
  while (true) {
    const std::optional<std::size_t> headEnd = co_await ReadHead(headDue, idleUntil);
    if (!headEnd) co_return;
    Parser parser;
    if (!co_await ParseHead(parser, *headEnd)) co_return;
    if (!parser.is_done() && !co_await ReadBody(parser)) co_return;

    const auto& req = parser.get();
    const bool isHead = req.method_string() == "HEAD";
    const bool keepAlive = req.keep_alive();
    Decision decision = AnswerRequest(
        req, shared_->cors, shared_->tokens ? &*shared_->tokens : nullptr, std::time(nullptr));
    if (decision.upgradeUserId && !shared_->handler) {
      decision = {TextAnswer(http::status::upgrade_required, support::texts::kUpgradeRequired),
                  std::nullopt};
    }
    bool admitted = false;
    if (decision.upgradeUserId && shared_->pending) {
      const std::size_t waiting = shared_->pending() + shared_->upgrading;
      if (waiting >= shared_->mostPending) {
        decision = {TextAnswer(http::status::service_unavailable, "Service Unavailable"),
                    std::nullopt};
        decision.answer.set(http::field::retry_after,
                            std::to_string(RetryAfterSeconds(*shared_, waiting)));
      } else {
        ++shared_->upgrading;
        admitted = true;
      }
    }
    const error_code written = co_await Write(std::move(decision.answer), isHead, keepAlive);
    if (written) {
      if (admitted) --shared_->upgrading;
      co_return;
    }

    if (decision.upgradeUserId) {
      // Bytes read past the request are the first bytes of the WebSocket stream.
      StartWebSocket(shared_, WsConnection(std::move(socket_), std::move(in_)),
                     std::move(*decision.upgradeUserId));
      if (admitted) --shared_->upgrading;  // counted by `pending` from here on
      co_return;
    }
    if (!keepAlive) co_return co_await LingeringClose();
    // Bytes already here are the next request under way; otherwise the connection is idle.
    headDue.reset();
    if (!in_.empty()) headDue = Clock::now() + bounds.head;
    idleUntil = Clock::now() + bounds.keepAliveIdle;
  }
}

}  // namespace

HttpFront::HttpFront(asio::any_io_executor ex, CorsLayer cors, HttpTimeouts timeouts)
    : ex_(ex),
      acceptor_(ex),
      shared_(std::make_shared<FrontState>(
          FrontState{std::move(cors), timeouts, {}, {}, {}, {}, {}, {}, {}, {}, 0, {}, 0})) {}

HttpFront::~HttpFront() {
  if (reserve_ >= 0) ::close(reserve_);
}

void HttpFront::HandleWebSocket(WebSocketHandler handler) { shared_->handler = std::move(handler); }

void HttpFront::OnWebSocketEnded(std::function<void()> hook) { shared_->wsEnded = std::move(hook); }

void HttpFront::LimitPendingRegistrations(std::size_t most, std::function<std::size_t()> pending,
                                          std::function<std::uint64_t()> registered) {
  shared_->mostPending = most;
  shared_->pending = std::move(pending);
  shared_->registered = std::move(registered);
}

void HttpFront::RequireTokens(auth::TokenCheck tokens) {
  shared_->tokens.emplace(std::move(tokens));
}

int HttpFront::HandlerCount() const {
  return kKnownMethods + (shared_->handler ? kRouteMethods : 0);
}

error_code HttpFront::Listen(const tcp::endpoint& where) {
  error_code ec = support::OpenListener(acceptor_, where);
  // Shedding accepts one connection outside the asynchronous accept; it must not block.
  if (!ec) acceptor_.non_blocking(true, ec);
  if (ec) {
    error_code ignored;
    acceptor_.close(ignored);
  }
  return ec;
}

tcp::endpoint HttpFront::LocalEndpoint() const {
  error_code ec;
  return acceptor_.local_endpoint(ec);
}

void HttpFront::Close() {
  error_code ignored;
  acceptor_.close(ignored);
}

bool HttpFront::ShedWaitingConnection() {
  if (reserve_ < 0) reserve_ = OpenReserve();
  if (reserve_ < 0) return false;
  ::close(reserve_);
  reserve_ = -1;
  error_code ec;
  tcp::socket shed = acceptor_.accept(ec);
  error_code ignored;
  shed.close(ignored);
  reserve_ = OpenReserve();
  return !IsOutOfDescriptors(ec);
}

std::size_t HttpFront::OpenWebSockets() const { return shared_->open.size(); }

void HttpFront::GoAway(std::uint16_t code, std::string reason) {
  GoAway(code, [reason = std::move(reason)] { return reason; });
}

void HttpFront::GoAway(std::uint16_t code, std::function<std::string()> reason) {
  shared_->goAway.emplace(code, std::move(reason));
  for (WsConnection* c : shared_->open) c->SendClose(code, shared_->goAway->second());
}

asio::awaitable<error_code> HttpFront::Serve() {
  if (reserve_ < 0) reserve_ = OpenReserve();
  auto pause = std::chrono::milliseconds(5);
  bool shedding = false;  // one log line for a run of shed connections
  while (true) {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec && IsOutOfDescriptors(ec) && ShedWaitingConnection()) {
      if (!shedding) support::Logf("accept failed: %v; retrying", ec.message());
      shedding = true;
      continue;
    }
    if (ec) {
      if (!IsPassingAcceptFailure(ec)) co_return ec;
      support::Logf("accept failed: %v; retrying", ec.message());
      asio::steady_timer wait(ex_, pause);
      co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
      pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::seconds(1));
      continue;
    }
    pause = std::chrono::milliseconds(5);
    shedding = false;
    error_code ignored;
    // Chat records are small; do not hold them back waiting for more.
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(ex_, ServeConnection(std::move(socket), shared_), support::LogSessionFailure);
  }
}

}  // namespace endpoint
