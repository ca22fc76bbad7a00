/*
 * Turns two chat backend calls into coroutines that take plain strings and give back a status.
 * Each call checks its strings, fills a protobuf request and hands it to Unary, which asks the
 * shared BackendWatch whether to try, runs the HTTP/2 exchange, tells the watch how it ended and
 * parses the reply. Backend address and watch are function-local statics with no lock around their
 * use here, so the address must stay put while calls run.
 */
#include "servegrpc/client_grpc.hpp"

#include <google/protobuf/stubs/logging.h>

#include <boost/asio/this_coro.hpp>
#include <iterator>
#include <mutex>
#include <string_view>
#include <utility>

#include "metrics/metrics.hpp"
#include "servegrpc/backend_watch.hpp"
#include "servegrpc/h2_unary.hpp"
#include "support/log_texts.hpp"
#include "support/logger.hpp"
#include "support/utf8.hpp"

namespace servegrpc {
namespace {

namespace asio = boost::asio;

using support::texts::kFollowingFollowersError;
using support::texts::kSendMessageError;
constexpr std::string_view kFollowingFollowersPath = "/CorvaneService/GetUserFollowingFollowers";
constexpr std::string_view kSendMessagePath = "/CorvaneService/SendMessage";

struct Backend {
  std::string name = "localhost:5001";
  // Must stay below name, which its initialiser reads; members are built in the order declared.
  h2::Target target = h2::ParseTarget(name);
};

Backend& TheBackend() {
  static Backend backend;
  return backend;
}

// A lookup of the empty user ID: it changes nothing in the backend, and any answer, an
// error status included, shows the backend is answering again.
asio::awaitable<bool> ProbeBackend() {
  const UserID probe;
  // A copy in the coroutine frame, so it stays the same across the co_await even if
  // SetBackendTarget replaces the shared one meanwhile.
  const h2::Target target = TheBackend().target;
  auto outcome = co_await h2::UnaryCall(target, kFollowingFollowersPath, probe, kCallTimeout);
  co_return outcome.connected && !outcome.timed_out;
}

BackendWatch& Watch() {
  static BackendWatch watch(&ProbeBackend);
  return watch;
}

void ProtobufLog(google::protobuf::LogLevel level, const char* /*file*/, int /*line*/,
                 const std::string& message) {
  static constexpr const char* kLevels[] = {"info", "warning", "error", "fatal"};
  // A level outside 0 to 3 would index past kLevels, so it is shown as "log"; level 2 gives
  // "error".
  const char* name = level >= 0 && level < 4 ? kLevels[level] : "log";
  support::Logf("protobuf %s: %s", name, message);
}

Status Failed(std::string_view error_line, Status status) {
  support::Logf(error_line, FormatRpcError(status));
  return status;
}

// protobuf would only log such a string and send it anyway.
Status InvalidUtf8(std::string_view error_line) {
  return Failed(error_line, Status(StatusCode::INTERNAL,
                                   "error while marshaling: string field contains invalid UTF-8"));
}

// One unary call of `path` on a connection of its own, the reply decoded into `response`.
asio::awaitable<Status> Unary(std::string_view path, const google::protobuf::MessageLite& request,
                              google::protobuf::MessageLite* response,
                              std::string_view error_line) {
  InitBackendLink();
  BackendWatch& watch = Watch();
  // Comes first, so that while the backend is silent a call returns here without waiting out
  // kCallTimeout.
  if (!watch.Answering()) {
    co_return Failed(error_line,
                     Status(StatusCode::UNAVAILABLE,
                            "backend not answering: an earlier call timed out, and no probe "
                            "has had an answer since"));
  }
  const h2::Target target = TheBackend().target;
  auto outcome = co_await h2::UnaryCall(target, path, request, kCallTimeout);
  // Told of calls that ended in time as well as of time-outs; a call turned away above never gets
  // here.
  watch.Ended(co_await asio::this_coro::executor, outcome.timed_out);
  Status status = std::move(outcome.status);
  // protobuf's parser checks proto3 strings for UTF-8 and logs what it refuses.
  if (status.ok() && !response->ParseFromString(outcome.reply)) {
    // The response may be partly filled by now, so callers must look at the status before reading
    // it.
    status = Status(StatusCode::INTERNAL, "grpc: failed to unmarshal the received message");
  }
  if (!status.ok()) support::Logf(error_line, FormatRpcError(status));
  co_return status;
}

}  // namespace

const std::string& BackendTarget() { return TheBackend().name; }

void SetBackendTarget(std::string target) {
  // Parsed first, as the move below takes the string away.
  TheBackend().target = h2::ParseTarget(target);
  TheBackend().name = std::move(target);
  Watch().Reset();
}

void OnBackendAnswering(std::function<void()> hook) { Watch().OnAnswering(std::move(hook)); }

void InitBackendLink() {
  static std::once_flag once;
  std::call_once(once, [] { google::protobuf::SetLogHandler(&ProtobufLog); });
}

asio::awaitable<FollowingFollowersResult> GetFollowingFollowersClient(std::string id) {
  const auto timed = metrics::TimeBackendCall(metrics::Backend::kGetUserFollowingFollowers);
  FollowingFollowersResult result;
  if (!support::utf8::Valid(id)) {
    result.status = InvalidUtf8(kFollowingFollowersError);
    co_return result;
  }
  UserID request;
  request.set_userid(std::move(id));
  UsersIDsListResponse response;
  result.status =
      co_await Unary(kFollowingFollowersPath, request, &response, kFollowingFollowersError);
  if (result.status.ok()) {
    auto* lists = response.mutable_useridslists();
    // Moves the lists out, since the response is dropped on return.
    result.lists.assign(std::make_move_iterator(lists->begin()),
                        std::make_move_iterator(lists->end()));
  }
  co_return result;
}

asio::awaitable<Status> SendMessageClient(std::string sender, std::string receiver,
                                          std::string content) {
  const auto timed = metrics::TimeBackendCall(metrics::Backend::kSendMessage);
  // All three are checked before the first is moved; one bad string refuses the whole message.
  if (!support::utf8::Valid(sender) || !support::utf8::Valid(receiver) ||
      !support::utf8::Valid(content)) {
    co_return InvalidUtf8(kSendMessageError);
  }
  MessageRequest request;
  request.set_sender(std::move(sender));
  request.set_receiver(std::move(receiver));
  request.set_content(std::move(content));
  // Its contents are dropped, yet a reply that does not parse still fails the call with INTERNAL.
  MessageResponse response;
  co_return co_await Unary(kSendMessagePath, request, &response, kSendMessageError);
}

}  // namespace servegrpc
