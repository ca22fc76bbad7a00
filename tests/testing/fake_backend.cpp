/*
 * Answers unary gRPC calls for tests over HTTP/2. On each connection, nghttp2's callbacks gather a
 * stream's headers and body and queue the stream when its request ends; AfterRecv then answers the
 * queued streams. Answer checks and parses the request and hands it to Friends or Store, which
 * record the call and choose the reply under one mutex, the same that the tests' setters and
 * getters take. ReadReply later sends the reply in pieces and adds the trailers.
 */
#include "fake_backend.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string_view>

#include "h2_server.hpp"

namespace testing_support {

namespace {

using servegrpc::Status;
using servegrpc::StatusCode;

constexpr std::string_view kService = "/CorvaneService/";

// grpc-message is percent-encoded: bytes outside printable ASCII, and '%' itself.
std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that a byte such as 0xC3 gives the indices 12 and 3 below and not a negative one.
  // A newline becomes "%0A" and '%' becomes "%25".
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7e || c == '%') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Takes the bare type or one followed by '+' or ';', so "application/grpc+proto" passes and
// "application/grpc-web" does not. The size test comes before the index, which keeps
// v[base.size()] within the text.
bool IsGrpcContentType(std::string_view v) {
  constexpr std::string_view base = "application/grpc";
  return v.substr(0, base.size()) == base &&
         (v.size() == base.size() || v[base.size()] == '+' || v[base.size()] == ';');
}

}  // namespace

// One connection: its streams' requests, answered once they are whole.
class FakeBackend::Conn final : public H2Conn {
 public:
  Conn(FakeBackend* backend, std::string peer) : backend_(backend), peer_(std::move(peer)) {}

  void SetCallbacks(nghttp2_session_callbacks* cb) override {
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cb, &OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &OnData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &OnFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &OnStreamClose);
  }

  // The handlers run here, outside nghttp2's callbacks: they may block.
  void AfterRecv(nghttp2_session* session) override {
    std::vector<int32_t> ready;
    ready.swap(ready_);
    for (int32_t id : ready) {
      // A stream can be closed after its request ended, for example by a reset, and is then gone
      // from the map.
      auto it = streams_.find(id);
      if (it != streams_.end()) Answer(session, id, it->second);
    }
  }

 private:
  struct Stream {
    std::string method;  // ":method"
    std::string path;
    std::string authority;
    std::string content_type;
    bool has_deadline = false;
    std::string body;
    std::string reply;  // the framed reply message
    std::size_t sent = 0;
  };

  void Answer(nghttp2_session* session, int32_t id, Stream& s) {
    if (s.method != "POST" || !IsGrpcContentType(s.content_type)) {
      // As gRPC's servers answer what is not a gRPC request.
      const nghttp2_nv nva[] = {Nv(":status", "415")};
      nghttp2_submit_response(session, id, nva, std::size(nva), nullptr);
      return;
    }
    // Positional, in BackendCall's order. The method and its argument are filled in after a
    // successful parse, so a refused request leaves no record.
    Call call{{}, peer_, s.authority, {}, {}, s.has_deadline};
    std::string message;
    Status status = Unframe(s.body, &message);
    std::string reply;
    if (!status.ok()) {
      // The request is refused before any handler sees it.
    } else if (s.path == std::string(kService) + "GetUserFollowingFollowers") {
      UserID req;
      UsersIDsListResponse resp;
      if (!req.ParseFromString(message)) {
        status = Status(StatusCode::INTERNAL, "the request does not parse as UserID");
      } else {
        call.method = "GetUserFollowingFollowers";
        call.userid = req.userid();
        status = backend_->Friends(std::move(call), req, &resp);
        reply = resp.SerializeAsString();
      }
    } else if (s.path == std::string(kService) + "SendMessage") {
      MessageRequest req;
      MessageResponse resp;
      if (!req.ParseFromString(message)) {
        status = Status(StatusCode::INTERNAL, "the request does not parse as MessageRequest");
      } else {
        call.method = "SendMessage";
        // A copy, because the call moves into the record while the handler still reads req.
        call.message = req;
        status = backend_->Store(std::move(call), req, &resp);
        reply = resp.SerializeAsString();
      }
    } else {
      status = Status(StatusCode::UNIMPLEMENTED, "unknown method " + s.path);
    }

    const std::string code = std::to_string(static_cast<int>(status.error_code()));
    const std::string text = PercentEncode(status.error_message());
    if (!status.ok()) {
      // Trailers-only: a failed call carries no message, whatever the handler put in it.
      const nghttp2_nv nva[] = {Nv(":status", "200"), Nv("content-type", "application/grpc"),
                                Nv("grpc-status", code), Nv("grpc-message", text)};
      nghttp2_submit_response(session, id, nva, std::size(nva), nullptr);
      return;
    }
    // Kept in the stream and not in a local: nghttp2 reads it through ReadReply after Answer has
    // returned. The pointer to s stays valid while other streams come and go, because a std::map
    // does not move its elements.
    s.reply = GrpcFramed(reply);
    const nghttp2_nv nva[] = {Nv(":status", "200"), Nv("content-type", "application/grpc")};
    nghttp2_data_provider body{};
    body.source.ptr = &s;
    body.read_callback = &ReadReply;
    nghttp2_submit_response(session, id, nva, std::size(nva), &body);
  }

  // The one message of a unary request, from its 5-byte prefix and bytes.
  static Status Unframe(const std::string& body, std::string* message) {
    if (body.size() < 5) return Status(StatusCode::INTERNAL, "no request message");
    if (body[0] != 0) return Status(StatusCode::UNIMPLEMENTED, "compressed request message");
    std::size_t length = 0;
    // Big-endian: the bytes 0, 0, 1, 2 give 258. Without the cast a byte of 0x80 or more could be
    // sign-extended and spoil the higher bits.
    for (int i = 1; i < 5; ++i) length = (length << 8) | static_cast<unsigned char>(body[i]);
    // Refuses a body cut short as well as one with a second message: a prefix that says 10 needs a
    // body of exactly 15 bytes.
    if (length != body.size() - 5) {
      return Status(StatusCode::INTERNAL, "not exactly one request message");
    }
    message->assign(body, 5);
    return Status::OK;
  }

  // nghttp2 calls this as often as it has room to send, and s->sent keeps the place between calls.
  // With a reply of 20 bytes and room for 16, the first call copies 16 and the second 4.
  static ssize_t ReadReply(nghttp2_session* session, int32_t id, uint8_t* buf, size_t length,
                           uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* s = static_cast<Stream*>(source->ptr);
    const std::size_t n = std::min(length, s->reply.size() - s->sent);
    std::memcpy(buf, s->reply.data() + s->sent, n);
    s->sent += n;
    // EOF ends the data, but NO_END_STREAM leaves the stream open for the trailers, which carry
    // the gRPC status and end it.
    if (s->sent == s->reply.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
      const nghttp2_nv trailers[] = {Nv("grpc-status", "0")};
      nghttp2_submit_trailer(session, id, trailers, std::size(trailers));
    }
    return static_cast<ssize_t>(n);
  }

  // A HEADERS frame can also carry trailers. They have another category, so they neither reset a
  // stream in OnBeginHeaders nor change its fields in OnHeader.
  static bool IsRequest(const nghttp2_frame* frame) {
    return frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST;
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (IsRequest(frame)) static_cast<Conn*>(user)->streams_[frame->hd.stream_id] = Stream{};
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* c = static_cast<Conn*>(user);
    if (!IsRequest(frame)) return 0;
    auto it = c->streams_.find(frame->hd.stream_id);
    if (it == c->streams_.end()) return 0;
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string v(reinterpret_cast<const char*>(value), valuelen);
    Stream& s = it->second;
    if (n == ":method") {
      s.method = v;
    } else if (n == ":path") {
      s.path = v;
    } else if (n == ":authority") {
      s.authority = v;
    } else if (n == "content-type") {
      s.content_type = v;
    } else if (n == "grpc-timeout") {
      s.has_deadline = true;
    }
    return 0;
  }

  static int OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                    void* user) {
    auto* c = static_cast<Conn*>(user);
    auto it = c->streams_.find(id);
    if (it != c->streams_.end()) it->second.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* c = static_cast<Conn*>(user);
    // END_STREAM can come on HEADERS too, when a request has no body. nghttp2 reports a DATA frame
    // here after its chunks have gone to OnData, so the body is complete.
    const bool request_done =
        (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) && c->streams_.count(frame->hd.stream_id);
    if (request_done) c->ready_.push_back(frame->hd.stream_id);
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
    static_cast<Conn*>(user)->streams_.erase(id);
    return 0;
  }

  FakeBackend* backend_;
  const std::string peer_;
  std::map<int32_t, Stream> streams_;
  std::vector<int32_t> ready_;  // streams whose request is whole, to be answered
};

// server_ is the last member, so the mutex, the record and the table exist before the first
// connection can use them.
FakeBackend::FakeBackend(int port)
    : server_(std::make_unique<H2Server>(
          port, [this](const std::string& peer) { return std::make_unique<Conn>(this, peer); })) {}

FakeBackend::~FakeBackend() { server_.reset(); }

int FakeBackend::port() const { return server_->port(); }

std::string FakeBackend::target() const { return "localhost:" + std::to_string(port()); }

servegrpc::Status FakeBackend::Friends(Call call, const UserID& req, UsersIDsListResponse* resp) {
  FriendsHandler h;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Recorded before the handler runs, so a test can see a call whose handler is still blocked.
    calls_.push_back(std::move(call));
    // Copied to run without the mutex: a blocked handler then holds up no other call, may itself
    // use calls() or a setter, and outlives its replacement.
    h = friends_;
    // The table counts only while no handler is set. A user it does not hold gets an empty OK
    // response; the lists {{"b", "c"}, {"d"}} give two entries, the first with two ids.
    if (!h) {
      auto it = table_.find(req.userid());
      if (it != table_.end()) {
        for (const auto& list : it->second) {
          auto* entry = resp->add_useridslists();
          for (const auto& id : list) entry->add_useridslist(id);
        }
      }
      return Status::OK;
    }
  }
  return h(req, resp);
}

servegrpc::Status FakeBackend::Store(Call call, const MessageRequest& req, MessageResponse* resp) {
  StoreHandler h;
  {
    std::lock_guard<std::mutex> g(mu_);
    calls_.push_back(std::move(call));
    h = store_;
  }
  if (h) return h(req, resp);
  resp->set_message("stored");
  return Status::OK;
}

// Takes effect from the next call; one that has copied the old handler finishes with it. An empty
// h brings the table back.
void FakeBackend::SetFriendsHandler(FriendsHandler h) {
  std::lock_guard<std::mutex> g(mu_);
  friends_ = std::move(h);
}

void FakeBackend::SetStoreHandler(StoreHandler h) {
  std::lock_guard<std::mutex> g(mu_);
  store_ = std::move(h);
}

void FakeBackend::SetFriends(const std::string& user, std::vector<std::vector<std::string>> lists) {
  std::lock_guard<std::mutex> g(mu_);
  table_[user] = std::move(lists);
}

// A copy made under the mutex, so the test can read it while more calls arrive.
std::vector<FakeBackend::Call> FakeBackend::calls() const {
  std::lock_guard<std::mutex> g(mu_);
  return calls_;
}

size_t FakeBackend::CountCalls(const std::string& method) const {
  std::lock_guard<std::mutex> g(mu_);
  size_t n = 0;
  for (const auto& c : calls_) n += c.method == method;
  return n;
}

void FakeBackend::ClearCalls() {
  std::lock_guard<std::mutex> g(mu_);
  calls_.clear();
}

}  // namespace testing_support
