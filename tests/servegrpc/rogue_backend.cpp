/*
 * Plays scripted HTTP/2 answers to a client, among them endings that leave a reply unfinished, and
 * records what each connection brought. A test queues answers with AnswerNext; the first request
 * to finish on a connection takes the one at the front. OnFrame then submits the response headers,
 * and unless the answer is trailers-only, ReadBody feeds the body and carries out the ending. The
 * queue and the records are shared with the test and guarded by mu_, while a connection's progress
 * through its answer is kept in its Conn without a lock.
 */
#include "rogue_backend.hpp"

#include <cstring>
#include <string_view>

namespace testing_support {

// Finds its record by index, not by pointer, because conns_seen_ may move its elements as later
// connections are added.
class RogueBackend::Conn final : public H2Conn {
 public:
  Conn(RogueBackend* server, std::size_t index) : server_(server), index_(index) {}

  void SetCallbacks(nghttp2_session_callbacks* cb) override {
    nghttp2_session_callbacks_set_on_header_callback(cb, &OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &OnData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &OnFrame);
  }

  // Returns true until ReadBody has found the whole body sent and the ending is kGoAwayAndClose.
  // Then it queues a GOAWAY with the scripted last stream id and returns false.
  bool KeepOpen(nghttp2_session* session) override {
    if (!data_done_ || answer_.ending != Ending::kGoAwayAndClose) return true;
    nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, answer_.goaway_last_stream, NGHTTP2_NO_ERROR,
                          nullptr, 0);
    return false;
  }

  void Closed() override {
    std::lock_guard<std::mutex> g(server_->mu_);
    Record().closed = true;
  }

 private:
  // Under the server's lock.
  Seen& Record() { return server_->conns_seen_[index_]; }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* c = static_cast<Conn*>(user);
    // Keeps just the fields of the block that opens a request; trailers arrive in another category
    // and are passed over.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
      return 0;
    }
    std::lock_guard<std::mutex> g(c->server_->mu_);
    c->Record().request.emplace_back(std::string(reinterpret_cast<const char*>(name), namelen),
                                     std::string(reinterpret_cast<const char*>(value), valuelen));
    return 0;
  }

  static int OnData(nghttp2_session*, uint8_t, int32_t, const uint8_t* data, size_t len,
                    void* user) {
    auto* c = static_cast<Conn*>(user);
    std::lock_guard<std::mutex> g(c->server_->mu_);
    c->Record().body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int OnFrame(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* c = static_cast<Conn*>(user);
    {
      std::lock_guard<std::mutex> g(c->server_->mu_);
      if (frame->hd.type == NGHTTP2_RST_STREAM && frame->rst_stream.error_code == NGHTTP2_CANCEL) {
        c->Record().rst_cancel = true;
      }
      if (frame->hd.type == NGHTTP2_GOAWAY) c->Record().goaway = true;
    }
    // A request ends on its HEADERS when it has no body, otherwise on its last DATA frame, so both
    // types are checked for END_STREAM.
    const bool request_done =
        (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) && frame->hd.stream_id > 0;
    // stream_ doubles as the mark that an answer was given: a later request on the same connection
    // is still recorded but gets no response.
    if (!request_done || c->stream_ != 0) return 0;
    c->stream_ = frame->hd.stream_id;
    {
      std::lock_guard<std::mutex> g(c->server_->mu_);
      auto& next = c->server_->next_;
      if (!next.empty()) {
        // Moved out under the lock; afterwards the answer belongs to this connection and is read
        // without it.
        c->answer_ = std::move(next.front());
        next.erase(next.begin());
      } else {
        c->answer_ = Answer{};
        // With nothing queued the reply holds one empty message, which is not the same as a reply
        // with no message.
        c->answer_.data = Framed("");
      }
    }
    const Answer& a = c->answer_;
    std::vector<nghttp2_nv> nva = {Nv(":status", a.status)};
    if (!a.content_type.empty()) nva.push_back(Nv("content-type", a.content_type));
    // Without a data provider nghttp2 puts END_STREAM on the response HEADERS, so the trailer
    // fields must go into that block, and the answer's data is not sent.
    if (a.ending == Ending::kTrailersOnly) {
      for (const auto& [n, v] : a.trailers) nva.push_back(Nv(n, v));
      nghttp2_submit_response(session, c->stream_, nva.data(), nva.size(), nullptr);
      return 0;
    }
    nghttp2_data_provider body{};
    body.read_callback = &ReadBody;
    nghttp2_submit_response(session, c->stream_, nva.data(), nva.size(), &body);
    return 0;
  }

  static ssize_t ReadBody(nghttp2_session* s, int32_t stream, uint8_t* buf, size_t length,
                          uint32_t* flags, nghttp2_data_source*, void* user) {
    auto* c = static_cast<Conn*>(user);
    const Answer& a = c->answer_;
    const std::size_t n = std::min(length, a.data.size() - c->data_sent_);
    std::memcpy(buf, a.data.data() + c->data_sent_, n);
    c->data_sent_ += n;
    // More is left, so no flag is set and nghttp2 asks again.
    if (c->data_sent_ < a.data.size()) return static_cast<ssize_t>(n);
    switch (a.ending) {
      // EOF alone would end the stream with the last DATA frame. NO_END_STREAM keeps it open for
      // the trailer block, which ends it instead.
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
        // The other endings never set EOF. The last bytes go out first, and the next call, with
        // nothing left, marks the data done and defers, so the stream stays open. A 10-byte body
        // takes one call that returns 10 and a second that defers; an empty one defers at once.
        if (n == 0) {
          c->data_done_ = true;
          return NGHTTP2_ERR_DEFERRED;
        }
        break;
    }
    return static_cast<ssize_t>(n);
  }

  RogueBackend* server_;
  std::size_t index_;  // into the server's record
  Answer answer_;
  std::size_t data_sent_ = 0;
  int32_t stream_ = 0;
  bool data_done_ = false;
};

RogueBackend::RogueBackend()
    : server_(std::make_unique<H2Server>(0, [this](const std::string&) {
        // The record is added before its Conn exists, so the index is valid from the first
        // callback on.
        std::lock_guard<std::mutex> g(mu_);
        conns_seen_.emplace_back();
        return std::make_unique<Conn>(this, conns_seen_.size() - 1);
      })) {}

// The connections use mu_, next_ and conns_seen_, so the server is destroyed here while those
// members still exist.
RogueBackend::~RogueBackend() { server_.reset(); }

// Answers are taken in the order queued, and one must be queued before its request finishes, or
// that request gets the default reply.
void RogueBackend::AnswerNext(Answer answer) {
  std::lock_guard<std::mutex> g(mu_);
  next_.push_back(std::move(answer));
}

// Returns a copy made under the lock, so a test can look at it while connections go on recording.
std::vector<RogueBackend::Seen> RogueBackend::seen() const {
  std::lock_guard<std::mutex> g(mu_);
  return conns_seen_;
}

}  // namespace testing_support
