/*
 * Serves HTTP/2 gRPC calls from worker threads that share nothing mutable but the handler they all
 * call. Each accepted socket becomes a coroutine holding one nghttp2 session, which alternates
 * between flushing queued frames and feeding received bytes to nghttp2. The callbacks gather a
 * stream's path and body, and the end of the request runs the handler on that same thread and
 * queues the answer for the next flush. Listen has to come before Start, and Stop joins the
 * threads before the contexts and the handler are destroyed.
 */
#include "backend/h2_service.hpp"

#include <nghttp2/nghttp2.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

namespace bench_backend {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
// Errors come back as the first element of the awaited tuple instead of being thrown, so each
// await below has to look at its own error code.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A request message past this is answered RESOURCE_EXHAUSTED without being kept.
constexpr std::size_t kMaxRequestBytes = 4 * 1024 * 1024;
// Stream and connection windows: a request of any usual size goes in whole without waiting for
// a WINDOW_UPDATE.
constexpr uint32_t kWindow = 1 << 20;

// gRPC status numbers as they go into the grpc-status trailer; no gRPC header is included here.
constexpr int kResourceExhausted = 8;
constexpr int kUnimplemented = 12;
constexpr int kInternal = 13;

// Holds pointers only. With NGHTTP2_NV_FLAG_NONE nghttp2 copies name and value during the submit
// call, so the strings need to live just until that call returns. The const_cast is there because
// the C struct has no const pointers.
nghttp2_nv Field(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

// State of one request and its answer, created when the request's HEADERS begin and erased when
// nghttp2 closes the stream. It must not move in between, because the reply's data source points
// straight at it.
struct Stream {
  std::string path;
  std::string request;  // the DATA bytes as they came, prefix included
  bool too_large = false;
  std::string reply;  // the answer's DATA: prefix and message
  // How much of `reply` has been handed to nghttp2; never more than reply.size().
  std::size_t sent = 0;
};

// One accepted connection: the socket, its nghttp2 server session and its open streams. Lives
// in its coroutine's frame, so the pointer nghttp2 keeps to it stays valid.
class Session {
 public:
  // The handler is kept by reference and has to outlive the session. `this` becomes the user
  // pointer that every callback casts back, which is why copying is deleted.
  Session(tcp::socket socket, const Handler& handler)
      : socket_(std::move(socket)), handler_(handler) {
    nghttp2_session_server_new(&h2_, Callbacks(), this);
  }
  ~Session() { nghttp2_session_del(h2_); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Flushing comes first in each round: the server's SETTINGS must be its first frame, and
  // whatever the last read caused to be queued (answers, ACKs, window updates) has to leave before
  // the coroutine waits for more input.
  asio::awaitable<void> Run() {
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kWindow},
    };
    nghttp2_submit_settings(h2_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    // The SETTINGS entry sizes stream windows only. Stream 0 stands for the connection, whose
    // window HTTP/2 lets grow only by WINDOW_UPDATE, so it needs this call of its own.
    nghttp2_session_set_local_window_size(h2_, NGHTTP2_FLAG_NONE, 0, kWindow);
    for (;;) {
      if (!co_await Flush()) break;
      // nghttp2 wants neither direction once the session is over, for example after a GOAWAY with
      // no stream left; waiting on the socket then would serve nothing.
      if (!nghttp2_session_want_read(h2_) && !nghttp2_session_want_write(h2_)) break;
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(in_), kTuple);
      if (ec) break;
      // The callbacks run inside this call, and so does the handler. A slow handler therefore
      // holds up every connection on this thread.
      if (nghttp2_session_mem_recv(h2_, in_.data(), n) < 0) {
        // nghttp2 has queued its GOAWAY for the fault: sent before the close.
        co_await Flush();
        break;
      }
    }
    error_code ignored;
    socket_.close(ignored);
  }

 private:
  // Everything nghttp2 has to send, in one write; tried at once, so that only a full send
  // buffer costs a turn of the loop.
  asio::awaitable<bool> Flush() {
    // The buffer is a member so that its capacity is reused from one flush to the next. Only Run
    // calls Flush, one at a time, so nothing changes it while a write is pending.
    out_.clear();
    for (;;) {
      const uint8_t* data = nullptr;
      // The returned bytes are valid only until the next mem_send, hence the copy into out_. This
      // call is also what pulls reply bytes through ReadReply.
      const ssize_t n = nghttp2_session_mem_send(h2_, &data);
      if (n < 0) co_return false;
      if (n == 0) break;
      out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (out_.empty()) co_return true;
    const ssize_t now =
        ::send(socket_.native_handle(), out_.data(), out_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    // A full buffer or an interrupted call counts as nothing sent and falls through to the
    // asynchronous write. Other errors end the connection.
    if (now < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return false;
    const std::size_t done = now > 0 ? static_cast<std::size_t>(now) : 0;
    if (done == out_.size()) co_return true;
    // Sends only the rest: if 60 of 100 bytes went out above, this starts at offset 60 and writes
    // 40.
    auto [ec, n] = co_await asio::async_write(
        socket_, asio::buffer(out_.data() + done, out_.size() - done), kTuple);
    co_return !ec;
  }

  // Null for a stream that was never opened as a request or is already closed; the callbacks then
  // ignore the event. Map nodes keep their address, so the pointer holds until that entry is
  // erased.
  Stream* Find(int32_t id) {
    const auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : &it->second;
  }

  // The request has ended: its answer is queued, the reply's DATA followed by the trailers, or
  // the trailers alone for a failed call.
  void Answer(int32_t id, Stream& s) {
    // The checks run in a fixed order: the size test must precede any look at p[0] to p[4], and
    // too_large comes first because its request buffer has been emptied.
    bench_backend::Answer a;
    const auto* p = reinterpret_cast<const unsigned char*>(s.request.data());
    if (s.too_large) {
      a = {kResourceExhausted, {}, "request message too large"};
    } else if (s.request.size() < 5) {
      a = {kInternal, {}, "no request message"};
    } else if (p[0] != 0) {
      a = {kUnimplemented, {}, "compressed requests are not served"};
    } else if ((std::size_t{p[1]} << 24 | std::size_t{p[2]} << 16 | std::size_t{p[3]} << 8 |
                std::size_t{p[4]}) != s.request.size() - 5) {
      a = {kInternal, {}, "one request message expected"};
    } else {
      a = handler_(s.path, std::string_view(s.request).substr(5));
    }
    // Assigning a new string gives up the buffer, where clear() could keep its capacity. It has to
    // follow the handler call, whose message view points into it.
    s.request = std::string();
    if (a.grpc_status != 0) {
      const std::string code = std::to_string(a.grpc_status);
      const nghttp2_nv headers[] = {Field(":status", "200"),
                                    Field("content-type", "application/grpc"),
                                    Field("grpc-status", code), Field("grpc-message", a.error)};
      // With no data provider nghttp2 puts END_STREAM on the HEADERS frame, so the status travels
      // in a single frame and no DATA follows.
      nghttp2_submit_response(h2_, id, headers, std::size(headers), nullptr);
      return;
    }
    // resize fills with zeros, so byte 0 already says "not compressed". The loop writes the length
    // big-endian into bytes 1 to 4: a size of 300 gives 0, 0, 1, 44.
    s.reply.resize(5);
    const std::size_t size = a.reply.size();
    for (int i = 0; i < 4; ++i) s.reply[1 + i] = static_cast<char>((size >> (24 - 8 * i)) & 0xff);
    s.reply += a.reply;
    const nghttp2_nv headers[] = {Field(":status", "200"),
                                  Field("content-type", "application/grpc")};
    nghttp2_data_provider body{};
    // nghttp2 keeps this pointer and reads from the stream during later flushes, so the Stream has
    // to stay in the map until its close callback.
    body.source.ptr = &s;
    body.read_callback = &Session::ReadReply;
    nghttp2_submit_response(h2_, id, headers, std::size(headers), &body);
  }

  // Called from mem_send with as much room as frame size and flow control allow, possibly several
  // times. A reply of 40005 bytes offered 16384 at a time goes out as 16384, 16384 and 7237.
  static ssize_t ReadReply(nghttp2_session* h2, int32_t id, uint8_t* buf, std::size_t length,
                           uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* s = static_cast<Stream*>(source->ptr);
    const std::size_t n = std::min(length, s->reply.size() - s->sent);
    std::memcpy(buf, s->reply.data() + s->sent, n);
    s->sent += n;
    if (s->sent == s->reply.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
      // NO_END_STREAM above leaves the stream open after the last DATA byte, so that these
      // trailers can close it. An empty message gets here too, since its reply still has the 5
      // prefix bytes.
      const nghttp2_nv trailers[] = {Field("grpc-status", "0")};
      nghttp2_submit_trailer(h2, id, trailers, std::size(trailers));
    }
    return static_cast<ssize_t>(n);
  }

  // Only HEADERS that open a request make an entry. Trailers from the client arrive in another
  // category and must not start a second one.
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Session*>(user);
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      self->streams_.try_emplace(frame->hd.stream_id);
    }
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      std::size_t namelen, const uint8_t* value, std::size_t valuelen, uint8_t,
                      void* user) {
    auto* self = static_cast<Session*>(user);
    Stream* s = self->Find(frame->hd.stream_id);
    if (s && frame->headers.cat == NGHTTP2_HCAT_REQUEST &&
        std::string_view(reinterpret_cast<const char*>(name), namelen) == ":path") {
      s->path.assign(reinterpret_cast<const char*>(value), valuelen);
    }
    return 0;
  }

  // DATA may come in pieces of any size. The limit is tested before appending, with 5 bytes
  // allowed for the prefix, so `request` never exceeds 4194309 bytes. Past it the rest is dropped
  // and the call is still answered at its end; returning 0 keeps the connection's other streams
  // going.
  static int OnDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data,
                         std::size_t len, void* user) {
    Stream* s = static_cast<Session*>(user)->Find(id);
    if (!s || s->too_large) return 0;
    if (s->request.size() + len > kMaxRequestBytes + 5) {
      s->too_large = true;
      s->request = std::string();
      return 0;
    }
    s->request.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  // END_STREAM may sit on the last DATA frame, or on HEADERS when the request has no body or ends
  // in trailers; both lead to the one answer.
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Session*>(user);
    if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      if (Stream* s = self->Find(frame->hd.stream_id)) self->Answer(frame->hd.stream_id, *s);
    }
    return 0;
  }

  // Frees the stream's buffers. nghttp2 reads no more data for a closed stream, so its source
  // pointer is not used again.
  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
    static_cast<Session*>(user)->streams_.erase(id);
    return 0;
  }

  // One table serves the sessions of all threads. A function-local static is initialised once even
  // when several threads arrive together, and it is kept until the process ends.
  static nghttp2_session_callbacks* Callbacks() {
    static nghttp2_session_callbacks* callbacks = [] {
      nghttp2_session_callbacks* cb = nullptr;
      nghttp2_session_callbacks_new(&cb);
      nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &OnBeginHeaders);
      nghttp2_session_callbacks_set_on_header_callback(cb, &OnHeader);
      nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &OnDataChunk);
      nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &OnFrameRecv);
      nghttp2_session_callbacks_set_on_stream_close_callback(cb, &OnStreamClose);
      return cb;
    }();
    return callbacks;
  }

  tcp::socket socket_;
  const Handler& handler_;
  nghttp2_session* h2_ = nullptr;
  std::map<int32_t, Stream> streams_;
  std::string out_;
  std::array<uint8_t, 16 * 1024> in_;
};

// Takes the socket by value so that the coroutine frame owns it, along with the session. The
// connection therefore ends with Run, or when its io_context is destroyed while it is suspended.
asio::awaitable<void> Serve(tcp::socket socket, const Handler& handler) {
  Session session(std::move(socket), handler);
  co_await session.Run();
}

asio::awaitable<void> AcceptLoop(tcp::acceptor& acceptor, const Handler& handler) {
  asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors, most likely: give the open connections a moment to end.
      pause.expires_after(std::chrono::milliseconds(10));
      co_await pause.async_wait(kTuple);
      continue;
    }
    error_code ignored;
    // Replies and SETTINGS ACKs are small: none may wait for the client's delayed ACK.
    socket.set_option(tcp::no_delay(true), ignored);
    // Spawned on the acceptor's own executor, which keeps the connection on this worker's single
    // thread, so Session needs no locks.
    asio::co_spawn(acceptor.get_executor(), Serve(std::move(socket), handler), asio::detached);
  }
}

// Whether anything holds `where` already: a plain bind (no SO_REUSEPORT) fails then. Only the
// sockets of one SO_REUSEPORT group may share the port, and each must ask for it.
bool Taken(const tcp::endpoint& where, error_code& ec) {
  // This context is never run: the probe makes synchronous calls only, and its socket closes on
  // return, which leaves the port free for the real listeners.
  asio::io_context ctx;
  tcp::acceptor probe(ctx);
  probe.open(where.protocol(), ec);
  if (ec) return false;
  // Without this, connections of an earlier run lingering in TIME_WAIT could make the port look
  // held. A listening socket still makes the bind fail.
  probe.set_option(tcp::acceptor::reuse_address(true), ec);
  if (where.address().is_v6()) probe.set_option(asio::ip::v6_only(true), ec);
  probe.bind(where, ec);
  // False does not mean the bind worked: `ec` keeps any other failure, such as a host without
  // IPv6, and Listen reads it to decide whether to use ::1.
  return ec == asio::error::address_in_use;
}

}  // namespace

// Member order matters, as destruction runs backwards: the workers go before the handler that
// their suspended sessions refer to, and inside a worker the acceptors go before their context.
struct H2Service::Impl {
  struct Worker {
    asio::io_context ctx{1};
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    std::thread thread;
  };

  Handler handler;
  std::vector<std::unique_ptr<Worker>> workers;
};

H2Service::H2Service(int threads, Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  for (int i = 0; i < threads; ++i) impl_->workers.push_back(std::make_unique<Impl::Worker>());
}

H2Service::~H2Service() { Stop(); }

bool H2Service::Listen(int port, std::string* error) {
  const auto p = static_cast<unsigned short>(port);
  std::vector<tcp::endpoint> places{{asio::ip::address_v4::loopback(), p}};
  error_code ec;
  // Both probes have to run before any worker binds, since the group's own sockets would make the
  // port look taken.
  if (Taken(places[0], ec)) {
    *error = "port " + std::to_string(port) + " is in use";
    return false;
  }
  // IPv6 loopback as well, where the host has it, as "localhost" may resolve to either.
  const tcp::endpoint v6{asio::ip::address_v6::loopback(), p};
  if (Taken(v6, ec)) {
    *error = "port " + std::to_string(port) + " is in use on ::1";
    return false;
  }
  if (!ec) places.push_back(v6);
  // Every worker gets one socket per address, so 4 threads on a host with IPv6 open 8. Each step
  // runs only while `ec` is clear, which leaves the first failure for the message.
  for (auto& w : impl_->workers) {
    for (const auto& where : places) {
      auto a = std::make_unique<tcp::acceptor>(w->ctx);
      a->open(where.protocol(), ec);
      if (!ec) a->set_option(tcp::acceptor::reuse_address(true), ec);
      if (!ec && where.address().is_v6()) a->set_option(asio::ip::v6_only(true), ec);
      const int one = 1;
      if (!ec &&
          ::setsockopt(a->native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
        ec = error_code(errno, asio::error::get_system_category());
      }
      if (!ec) a->bind(where, ec);
      if (!ec) a->listen(1024, ec);
      if (ec) {
        *error = "cannot listen on " + where.address().to_string() + ":" + std::to_string(port) +
                 ": " + ec.message();
        return false;
      }
      w->acceptors.push_back(std::move(a));
    }
  }
  return true;
}

void H2Service::Start() {
  for (auto& w : impl_->workers) {
    for (auto& a : w->acceptors) {
      // The loops are queued before the thread starts, because run() returns at once on a context
      // without work.
      asio::co_spawn(w->ctx, AcceptLoop(*a, impl_->handler), asio::detached);
    }
    w->thread = std::thread([ctx = &w->ctx] { ctx->run(); });
  }
}

void H2Service::Stop() {
  // All contexts are stopped before the first join, so the threads wind down together. The
  // joinable test lets Stop run twice, as with an explicit call followed by the destructor, or
  // without any Start.
  for (auto& w : impl_->workers) w->ctx.stop();
  for (auto& w : impl_->workers) {
    if (w->thread.joinable()) w->thread.join();
  }
}

}  // namespace bench_backend
