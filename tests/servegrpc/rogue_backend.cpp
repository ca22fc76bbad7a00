#include "rogue_backend.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

namespace testing_support {

struct RogueBackend::Conn {
  int fd = -1;
  RogueBackend* server = nullptr;
  nghttp2_session* session = nullptr;
  std::size_t index = 0;  // into the server's record
  Answer answer;
  std::size_t data_sent = 0;
  int32_t stream = 0;
  bool data_done = false;
  bool close_now = false;

  Seen& Record() { return server->conns_seen_[index]; }
};

namespace {

// Points into `name` and `value`: both must outlive the submit call (nghttp2 copies them).
nghttp2_nv Nv(std::string_view name, std::string_view value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

bool SendAll(int fd, const uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

std::string RogueBackend::Prefix(std::size_t length, bool compressed) {
  std::string p(5, '\0');
  p[0] = compressed ? 1 : 0;
  for (int i = 0; i < 4; ++i) p[1 + i] = static_cast<char>((length >> (24 - 8 * i)) & 0xff);
  return p;
}

std::string RogueBackend::Framed(const std::string& bytes, bool compressed) {
  return Prefix(bytes.size(), compressed) + bytes;
}

RogueBackend::RogueBackend() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd_, 16);
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { Accept(); });
}

RogueBackend::~RogueBackend() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& c : conns_) {
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
  }
  for (auto& t : threads_) t.join();
}

void RogueBackend::AnswerNext(Answer answer) {
  std::lock_guard<std::mutex> g(mu_);
  next_.push_back(std::move(answer));
}

std::vector<RogueBackend::Seen> RogueBackend::seen() const {
  std::lock_guard<std::mutex> g(mu_);
  return conns_seen_;
}

void RogueBackend::Accept() {
  while (!stopping_) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    auto conn = std::make_shared<Conn>();
    conn->fd = fd;
    conn->server = this;
    std::lock_guard<std::mutex> g(mu_);
    conn->index = conns_seen_.size();
    conns_seen_.emplace_back();
    conns_.push_back(conn);
    threads_.emplace_back([this, conn] { Serve(conn); });
  }
}

void RogueBackend::Serve(std::shared_ptr<Conn> conn) {
  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_header_callback(
      cb,
      [](nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
         const uint8_t* value, size_t valuelen, uint8_t, void* user) -> int {
        auto* c = static_cast<Conn*>(user);
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
          return 0;
        }
        std::lock_guard<std::mutex> g(c->server->mu_);
        c->Record().request.emplace_back(
            std::string(reinterpret_cast<const char*>(name), namelen),
            std::string(reinterpret_cast<const char*>(value), valuelen));
        return 0;
      });
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
      cb,
      [](nghttp2_session*, uint8_t, int32_t, const uint8_t* data, size_t len, void* user) -> int {
        auto* c = static_cast<Conn*>(user);
        std::lock_guard<std::mutex> g(c->server->mu_);
        c->Record().body.append(reinterpret_cast<const char*>(data), len);
        return 0;
      });
  nghttp2_session_callbacks_set_on_frame_recv_callback(
      cb, [](nghttp2_session* session, const nghttp2_frame* frame, void* user) -> int {
        auto* c = static_cast<Conn*>(user);
        {
          std::lock_guard<std::mutex> g(c->server->mu_);
          if (frame->hd.type == NGHTTP2_RST_STREAM &&
              frame->rst_stream.error_code == NGHTTP2_CANCEL) {
            c->Record().rst_cancel = true;
          }
          if (frame->hd.type == NGHTTP2_GOAWAY) c->Record().goaway = true;
        }
        const bool request_done =
            (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) && frame->hd.stream_id > 0;
        if (!request_done || c->stream != 0) return 0;
        c->stream = frame->hd.stream_id;
        {
          std::lock_guard<std::mutex> g(c->server->mu_);
          if (!c->server->next_.empty()) {
            c->answer = std::move(c->server->next_.front());
            c->server->next_.erase(c->server->next_.begin());
          } else {
            c->answer = Answer{};
            c->answer.data = Framed("");
          }
        }
        const Answer& a = c->answer;
        std::vector<nghttp2_nv> nva = {Nv(":status", a.status)};
        if (!a.content_type.empty()) nva.push_back(Nv("content-type", a.content_type));
        if (a.ending == Ending::kTrailersOnly) {
          for (const auto& [n, v] : a.trailers) nva.push_back(Nv(n, v));
          nghttp2_submit_response(session, c->stream, nva.data(), nva.size(), nullptr);
          return 0;
        }
        nghttp2_data_provider body{};
        body.read_callback = [](nghttp2_session* s, int32_t stream, uint8_t* buf, size_t length,
                                uint32_t* flags, nghttp2_data_source*, void* user) -> ssize_t {
          auto* c = static_cast<Conn*>(user);
          const Answer& a = c->answer;
          const std::size_t n = std::min(length, a.data.size() - c->data_sent);
          std::memcpy(buf, a.data.data() + c->data_sent, n);
          c->data_sent += n;
          if (c->data_sent < a.data.size()) return static_cast<ssize_t>(n);
          switch (a.ending) {
            case Ending::kTrailers: {
              *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
              std::vector<nghttp2_nv> t;
              for (const auto& [name, value] : a.trailers) t.push_back(Nv(name, value));
              nghttp2_submit_trailer(s, stream, t.data(), t.size());
              break;
            }
            case Ending::kEndOnData:
              *flags |= NGHTTP2_DATA_FLAG_EOF;
              break;
            default:
              if (n == 0) {
                c->data_done = true;
                return NGHTTP2_ERR_DEFERRED;
              }
              break;
          }
          return static_cast<ssize_t>(n);
        };
        nghttp2_submit_response(session, c->stream, nva.data(), nva.size(), &body);
        return 0;
      });

  nghttp2_session_server_new(&conn->session, cb, conn.get());
  nghttp2_session_callbacks_del(cb);
  nghttp2_submit_settings(conn->session, NGHTTP2_FLAG_NONE, nullptr, 0);

  const auto flush = [&] {
    for (;;) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(conn->session, &data);
      if (n <= 0) return true;
      if (!SendAll(conn->fd, data, static_cast<std::size_t>(n))) return false;
    }
  };
  uint8_t buf[16384];
  bool goaway_sent = false;
  while (flush()) {
    if (conn->data_done && conn->answer.ending == Ending::kGoAwayAndClose && !goaway_sent) {
      goaway_sent = true;
      nghttp2_submit_goaway(conn->session, NGHTTP2_FLAG_NONE, conn->answer.goaway_last_stream,
                            NGHTTP2_NO_ERROR, nullptr, 0);
      flush();
      break;
    }
    pollfd p{conn->fd, POLLIN, 0};
    if (::poll(&p, 1, 200) == 0) {
      if (stopping_) break;
      continue;
    }
    const ssize_t n = ::recv(conn->fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    if (nghttp2_session_mem_recv(conn->session, buf, static_cast<std::size_t>(n)) < 0) break;
  }
  nghttp2_session_del(conn->session);
  std::lock_guard<std::mutex> g(mu_);
  conn->Record().closed = true;
  ::close(conn->fd);
  conn->fd = -1;
}

}  // namespace testing_support
