#include "servegrpc/client_grpc.hpp"

#include <absl/synchronization/mutex.h>
#include <google/protobuf/stubs/logging.h>
#include <grpc/event_engine/event_engine.h>
#include <grpc/grpc.h>
#include <grpc/support/log.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/proto_utils.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "metrics/metrics.hpp"
#include "support/logger.hpp"
#include "support/utf8.hpp"

namespace servegrpc {
namespace {

namespace asio = boost::asio;

std::string& Target() {
  static std::string target = "localhost:5001";
  return target;
}

// What every call shares: the completion queue and its one thread, and the fixed channel
// settings. No channel, stub or connection is kept here.
struct Link {
  Link() {
    // Without this, channels to the same target share one connection through gRPC's global
    // subchannel pool; each call must have a connection of its own, even calls that overlap.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  }
  grpc::CompletionQueue cq;
  std::shared_ptr<grpc::ChannelCredentials> credentials = grpc::InsecureChannelCredentials();
  grpc::ChannelArguments args;
};

Link* link = nullptr;

void GrpcLog(gpr_log_func_args* args) {
  support::Logf("grpc %s: %s", gpr_log_severity_string(args->severity), args->message);
}

void ProtobufLog(google::protobuf::LogLevel level, const char* /*file*/, int /*line*/,
                 const std::string& message) {
  static constexpr const char* kLevels[] = {"info", "warning", "error", "fatal"};
  const char* name = level >= 0 && level < 4 ? kLevels[level] : "log";
  support::Logf("protobuf %s: %s", name, message);
}

// One call in flight, in one allocation. Shared by the coroutine and, until its completion
// has been handled, by the cq: whichever lets go last destroys channel, stub and context,
// always on the caller's executor and never on the cq thread.
struct Call {
  explicit Call(const asio::any_io_executor& ex) : timer(ex) {}

  // Runs on the cq thread.
  void Post(bool ok) {
    auto c = std::move(self);
    asio::post(timer.get_executor(), [c = std::move(c), ok] {
      c->completed = true;
      c->ok = ok;
      c->timer.cancel();
    });
  }

  // Destroyed in reverse order: the reader (allocated in the call's arena) before the
  // context that owns the arena, and the channel last.
  std::shared_ptr<grpc::Channel> channel;
  std::optional<grpc::GenericStub> stub;
  grpc::ClientContext ctx;
  grpc::ByteBuffer request;
  // Left invalid when the call ends without a reply message.
  grpc::ByteBuffer response;
  grpc::Status status;
  std::unique_ptr<grpc::GenericClientAsyncResponseReader> reader;
  // The coroutine waits on this timer: the completion cancels it, and it fires when the
  // call has taken too long.
  asio::steady_timer timer;
  bool completed = false;
  bool ok = false;
  // The cq's reference, from the start of the call until its completion is posted.
  std::shared_ptr<Call> self;
};

namespace ee = grpc_event_engine::experimental;

// gRPC makes its default event engine on demand and drops it with the last channel that uses
// it, so a fresh channel per call would start (and join) the engine's thread pool and timer
// threads on every call. One engine for the process, lent to every channel through this
// forwarder, keeps those threads alive without keeping any channel.
class SharedEngine final : public ee::EventEngine {
 public:
  explicit SharedEngine(ee::EventEngine* engine) : e_(engine) {}
  absl::StatusOr<std::unique_ptr<Listener>> CreateListener(
      Listener::AcceptCallback on_accept, absl::AnyInvocable<void(absl::Status)> on_shutdown,
      const ee::EndpointConfig& config,
      std::unique_ptr<ee::MemoryAllocatorFactory> factory) override {
    return e_->CreateListener(std::move(on_accept), std::move(on_shutdown), config,
                              std::move(factory));
  }
  ConnectionHandle Connect(OnConnectCallback on_connect, const ResolvedAddress& addr,
                           const ee::EndpointConfig& args, ee::MemoryAllocator allocator,
                           Duration timeout) override {
    return e_->Connect(std::move(on_connect), addr, args, std::move(allocator), timeout);
  }
  bool CancelConnect(ConnectionHandle handle) override { return e_->CancelConnect(handle); }
  bool IsWorkerThread() override { return e_->IsWorkerThread(); }
  std::unique_ptr<DNSResolver> GetDNSResolver(
      const DNSResolver::ResolverOptions& options) override {
    return e_->GetDNSResolver(options);
  }
  void Run(Closure* closure) override { e_->Run(closure); }
  void Run(absl::AnyInvocable<void()> closure) override { e_->Run(std::move(closure)); }
  TaskHandle RunAfter(Duration when, Closure* closure) override {
    return e_->RunAfter(when, closure);
  }
  TaskHandle RunAfter(Duration when, absl::AnyInvocable<void()> closure) override {
    return e_->RunAfter(when, std::move(closure));
  }
  bool Cancel(TaskHandle handle) override { return e_->Cancel(handle); }

 private:
  ee::EventEngine* e_;
};

void DrainCompletions(grpc::CompletionQueue* cq) {
  void* tag = nullptr;
  bool ok = false;
  // Runs for the life of the process; the queue is never shut down.
  while (cq->Next(&tag, &ok)) static_cast<Call*>(tag)->Post(ok);
}

// protobuf would only log such a string and send it anyway.
grpc::Status InvalidUtf8(std::string_view error_line) {
  grpc::Status status(grpc::StatusCode::INTERNAL,
                      "error while marshaling: string field contains invalid UTF-8");
  support::Logf(error_line, FormatRpcError(status));
  return status;
}

// Makes one unary call of `method` on a channel of its own and waits for it on the caller's
// executor. The reply is decoded here rather than by the stub, so that a reply that cannot
// be decoded, or a call that ends without one, is an error and not an empty success.
asio::awaitable<grpc::Status> Unary(const std::string& method,
                                    const google::protobuf::MessageLite& request,
                                    google::protobuf::MessageLite* response,
                                    std::string_view error_line) {
  using Codec = grpc::SerializationTraits<google::protobuf::MessageLite>;
  InitBackendLink();
  auto call = std::make_shared<Call>(co_await asio::this_coro::executor);
  call->channel = grpc::CreateCustomChannel(Target(), link->credentials, link->args);
  if (!call->channel) {
    support::Fatalf("did not connected:%v", "cannot create a channel for " + Target());
  }
  grpc::Status status;
  bool own_buffer = false;
  status = Codec::Serialize(request, &call->request, &own_buffer);
  if (status.ok()) {
    call->stub.emplace(call->channel);
    call->reader = call->stub->PrepareUnaryCall(&call->ctx, method, call->request, &link->cq);
    call->timer.expires_after(kCallTimeout);
    call->self = call;
    call->reader->StartCall();
    call->reader->Finish(&call->response, &call->status, call.get());

    // The caller cannot cancel the call: the wait ignores cancellation from outside.
    auto token = asio::bind_cancellation_slot(asio::cancellation_slot(),
                                              asio::as_tuple(asio::use_awaitable));
    bool gave_up = false;
    for (;;) {
      co_await call->timer.async_wait(token);
      if (call->completed) break;
      if (!gave_up) {
        // No deadline on the context, so no "grpc-timeout" reaches the backend.
        gave_up = true;
        call->ctx.TryCancel();
        call->timer.expires_at(asio::steady_timer::time_point::max());
      }
    }
    status = std::move(call->status);
    if (gave_up && status.error_code() == grpc::StatusCode::CANCELLED) {
      status = grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded");
    } else if (status.ok() && (!call->ok || !call->response.Valid())) {
      status = grpc::Status(grpc::StatusCode::INTERNAL,
                            "the call ended with status OK but without a reply message");
    } else if (status.ok() && !Codec::Deserialize(&call->response, response).ok()) {
      status = grpc::Status(grpc::StatusCode::INTERNAL,
                            "grpc: failed to unmarshal the received message");
    }
  }
  if (!status.ok()) support::Logf(error_line, FormatRpcError(status));
  // The last reference: channel, stub and context go here, which closes the connection.
  call.reset();
  co_return status;
}

constexpr std::string_view kFollowingFollowersError =
    "error with caliing getuserfollwingfollowers grpc: %v";
constexpr std::string_view kSendMessageError = "error while calling sendmessage grpc %v";
const std::string kFollowingFollowersPath = "/CorvaneService/GetUserFollowingFollowers";
const std::string kSendMessagePath = "/CorvaneService/SendMessage";

}  // namespace

const std::string& BackendTarget() { return Target(); }

void SetBackendTarget(std::string target) { Target() = std::move(target); }

void InitBackendLink() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The operating system's resolver (getaddrinfo) rather than c-ares, which leaks a few
    // bytes per resolution in this gRPC and reads /etc/hosts on its own terms.
    setenv("GRPC_DNS_RESOLVER", "native", 1);
    gpr_set_log_function(&GrpcLog);
    google::protobuf::SetLogHandler(&ProtobufLog);
    // Debian's abseil tracks every lock order for deadlock reports, a cost paid on each of
    // the many locks a channel's set-up takes.
    absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
    grpc_init();
    static ee::EventEngine* engine = ee::CreateEventEngine().release();
    ee::SetEventEngineFactory([] { return std::make_unique<SharedEngine>(engine); });
    // Never destroyed: the cq thread may be inside Next() until the process ends.
    link = new Link;
    std::thread(DrainCompletions, &link->cq).detach();
  });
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
    result.lists.assign(std::make_move_iterator(lists->begin()),
                        std::make_move_iterator(lists->end()));
  }
  co_return result;
}

asio::awaitable<grpc::Status> SendMessageClient(std::string sender, std::string receiver,
                                                std::string content) {
  const auto timed = metrics::TimeBackendCall(metrics::Backend::kSendMessage);
  if (!support::utf8::Valid(sender) || !support::utf8::Valid(receiver) ||
      !support::utf8::Valid(content)) {
    co_return InvalidUtf8(kSendMessageError);
  }
  MessageRequest request;
  request.set_sender(std::move(sender));
  request.set_receiver(std::move(receiver));
  request.set_content(std::move(content));
  MessageResponse response;
  co_return co_await Unary(kSendMessagePath, request, &response, kSendMessageError);
}

std::string FormatRpcError(const grpc::Status& status) {
  static constexpr const char* kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  const int code = static_cast<int>(status.error_code());
  std::string out = "rpc error: code = ";
  if (code >= 0 && code < static_cast<int>(std::size(kNames))) {
    out += kNames[code];
  } else {
    out += "Code(" + std::to_string(code) + ")";
  }
  out += " desc = ";
  out += status.error_message();
  return out;
}

}  // namespace servegrpc
