/*
 * Finds the Redis master through Sentinel in two ways: a single query that goes round the sentinel
 * list once, and a lasting subscription that reports switches. Both open a RedisLink to one
 * sentinel, send their command from the link's setup callback and hand the outcome to `ready`.
 * Once its subscription is confirmed, the watch runs the query too, and both sources end in the
 * same posted report. A failed or lost link moves the turn on and waits before subscribing again.
 */
#include "cluster/sentinel.hpp"

#include <hiredis/hiredis.h>

#include <boost/asio/post.hpp>
#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "cluster/redis_error.hpp"

namespace cluster {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Borrows the reply's bytes, so the view must not outlive the reply; what is kept goes into a
// std::string first.
std::string_view view(const redisReply* r) { return {r->str, r->len}; }

// The whole text must be a number from 1 to 65535: "6379x" leaves a rest, "0" and "65536" are out
// of range, and each gives nothing.
std::optional<std::uint16_t> portOf(std::string_view text) {
  unsigned port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port == 0 || port > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(port);
}

// The options of a plain connection to sentinel `index`.
RedisOptions toSentinel(const RedisOptions& options, std::size_t index) {
  // With the sentinel list and master name emptied, the copy describes one fixed server; the other
  // options carry over.
  RedisOptions one = options;
  one.server = options.sentinels[index];
  one.sentinels.clear();
  one.masterName.clear();
  return one;
}

// One question after the other, until a sentinel answers.
struct Ask : std::enable_shared_from_this<Ask> {
  asio::any_io_executor ex;
  RedisOptions options;
  std::size_t first = 0, tried = 0;
  MasterFn done;
  // What `done` gets when the list is empty, since no attempt replaces it then.
  error_code last = RedisErrc::kNoMaster;

  void tryNext() {
    if (tried == options.sentinels.size()) return done(last, HostPort{}, 0);
    // With three sentinels and `first` at 2, the order is 2, 0, 1.
    const std::size_t index = (first + tried++) % options.sentinels.size();
    // Shared, because the reply callback fills it and the Start handler reads it afterwards.
    auto answer = std::make_shared<HostPort>();
    auto link = std::make_shared<RedisLink>(
        ex, toSentinel(options, index),
        [answer, name = options.masterName](RedisConnection& conn, RedisLink::DoneFn ready) {
          bool queued = conn.Send(
              {"SENTINEL", "get-master-addr-by-name", name},
              [answer, ready](const redisReply* r, error_code gone) {
                if (r == nullptr) {
                  ready(gone);
                } else if (r->type == REDIS_REPLY_NIL) {
                  ready(RedisErrc::kNoMaster);  // a name this sentinel does not watch
                } else if (r->type == REDIS_REPLY_ARRAY && r->elements == 2 &&
                           r->element[0]->type == REDIS_REPLY_STRING &&
                           r->element[1]->type == REDIS_REPLY_STRING &&
                           portOf(view(r->element[1]))) {
                  *answer =
                      HostPort{std::string(view(r->element[0])), *portOf(view(r->element[1]))};
                  ready({});
                } else {
                  ready(RedisErrc::kErrorReply);
                }
                return false;
              },
              true);
          // A command that was not queued is reported here, so that the attempt ends and the next
          // sentinel gets its turn.
          if (!queued) ready(RedisErrc::kNotConnected);
        });
    // The handler holds both the Ask and the link, which keeps them alive while the answer is
    // awaited.
    link->Start([self = shared_from_this(), link, answer, index](error_code ec) {
      link->Close();
      if (ec) {
        self->last = ec;
        return self->tryNext();
      }
      self->done({}, *answer, index);
    });
  }
};

}  // namespace

void AskMaster(asio::any_io_executor ex, const RedisOptions& options, std::size_t first,
               MasterFn done) {
  auto ask = std::make_shared<Ask>();
  ask->ex = ex;
  ask->options = options;
  // The modulo needs a list that is not empty; without sentinels, tryNext calls `done` before
  // AskMaster returns.
  ask->first = options.sentinels.empty() ? 0 : first % options.sentinels.size();
  ask->done = std::move(done);
  ask->tryNext();
}

// Takes exactly five words split at single spaces: "main a 6379 b 6380" gives b and 6380 for the
// name "main". A doubled space counts as an empty sixth word, so the message is refused.
std::optional<HostPort> SwitchedMaster(std::string_view payload, std::string_view name) {
  std::vector<std::string_view> words;
  while (!payload.empty()) {
    const auto space = payload.find(' ');
    words.push_back(payload.substr(0, space));
    if (space == std::string_view::npos) break;
    payload.remove_prefix(space + 1);
  }
  if (words.size() != 5 || words[0] != name || words[3].empty()) return std::nullopt;
  auto port = portOf(words[4]);
  if (!port) return std::nullopt;
  return HostPort{std::string(words[3]), *port};
}

SentinelWatch::SentinelWatch(asio::any_io_executor ex, RedisOptions options, MasterSeenFn onMaster)
    : ex_(ex), options_(std::move(options)), on_master_(std::move(onMaster)), retry_(ex) {}

// The watch must already be held by a shared_ptr, since its handlers take weak_from_this. Not
// starting on an empty list also keeps the modulo in `next` from dividing by zero.
void SentinelWatch::Start() {
  if (!options_.sentinels.empty()) watch();
}

void SentinelWatch::Close() {
  // Set first, so that handlers already on their way stop at their own check.
  closed_ = true;
  retry_.cancel();
  if (link_) link_->Close();
  link_.reset();
}

void SentinelWatch::watch() {
  if (closed_) return;
  std::weak_ptr<SentinelWatch> weak = weak_from_this();
  link_ = std::make_shared<RedisLink>(
      ex_, toSentinel(options_, turn_),
      [weak, name = options_.masterName](RedisConnection& conn, RedisLink::DoneFn ready) {
        // The reply callback runs again for each event, but the setup may be completed only once,
        // so its runs share this one function.
        auto pending = std::make_shared<RedisLink::DoneFn>(std::move(ready));
        bool queued = conn.Send(
            {"SUBSCRIBE", "+switch-master"},
            [weak, name, pending](const redisReply* r, error_code gone) {
              auto finish = [pending](error_code ec) {
                if (!*pending) return;
                // Emptied before the call, so that a later reply or the loss of the connection
                // finds nothing left to complete.
                auto d = std::move(*pending);
                *pending = nullptr;
                d(ec);
              };
              if (r == nullptr) {
                finish(gone);
                return false;
              }
              if (r->type != REDIS_REPLY_ARRAY || r->elements != 3 ||
                  r->element[0]->type != REDIS_REPLY_STRING) {
                finish(RedisErrc::kErrorReply);
                return true;
              }
              const std::string_view kind = view(r->element[0]);
              if (kind == "subscribe") {
                finish({});
              } else if (kind == "message" && r->element[2]->type == REDIS_REPLY_STRING) {
                if (auto master = SwitchedMaster(view(r->element[2]), name)) {
                  if (auto self = weak.lock()) self->seen(*master);
                }
              }
              return true;
            },
            true);
        if (!queued) (*pending)(RedisErrc::kNotConnected);
      });
  auto link = link_;
  // The raw pointer is only compared, to ignore news of a link already replaced; a shared one
  // would make the link own itself through its handler.
  link->SetStateHandler([weak, raw = link.get()](bool up, error_code) {
    auto self = weak.lock();
    if (up || !self || self->link_.get() != raw) return;
    // Lost: the next sentinel, rather than waiting for this one to come back.
    self->link_->Close();
    self->next();
  });
  link->Start([weak, link](error_code ec) {
    auto self = weak.lock();
    if (!self || self->closed_ || self->link_ != link) return;
    if (ec) return self->next();
    // Begins at the sentinel just subscribed to. If none answers, the error is dropped and the
    // subscription still stands.
    AskMaster(self->ex_, self->options_, self->turn_,
              [weak](error_code ec, const HostPort& master, std::size_t) {
                auto self = weak.lock();
                if (!ec && self && !self->closed_) self->seen(master);
              });
  });
}

void SentinelWatch::next() {
  if (closed_) return;
  turn_ = (turn_ + 1) % options_.sentinels.size();
  // The delay keeps a list of unreachable sentinels from being tried in a tight loop.
  retry_.expires_after(options_.reconnectDelay);
  retry_.async_wait([weak = weak_from_this()](error_code ec) {
    auto self = weak.lock();
    if (!ec && self) self->watch();
  });
}

void SentinelWatch::seen(const HostPort& master) {
  // Close may run between the post and this handler, so `closed_` is checked again here.
  asio::post(ex_, [weak = weak_from_this(), master] {
    auto self = weak.lock();
    if (self && !self->closed_ && self->on_master_) self->on_master_(master);
  });
}

}  // namespace cluster
