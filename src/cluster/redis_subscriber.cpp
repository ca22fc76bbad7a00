/*
 * Keeps a set of channels subscribed by giving RedisLink a preparation step that subscribes them
 * on each new connection. The link counts as up only after that step reports success, and the same
 * reply callbacks then deliver the messages. The subscriber itself holds just the link and
 * forwards to it.
 */
#include "cluster/redis_subscriber.hpp"

#include <hiredis/hiredis.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string_view>
#include <utility>

namespace cluster {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

std::string_view view(const redisReply* r) { return {r->str, r->len}; }

// Subscribes every channel, one SUBSCRIBE each, and is done once Redis has confirmed them all.
// Each SUBSCRIBE's callback stays registered and then carries that channel's messages.
RedisLink::PrepareFn subscribeAll(std::vector<std::string> channels,
                                  std::shared_ptr<RedisSubscriber::MessageFn> onMessage) {
  return
      [channels = std::move(channels), onMessage](RedisConnection& conn, RedisLink::DoneFn done) {
        struct Progress {
          std::size_t waiting;
          RedisLink::DoneFn done;
          void finish(error_code ec) {
            // A lost connection gives null to each registered callback, so finish can run several
            // times; only the first outcome is passed on.
            if (!done) return;
            auto d = std::move(done);
            done = nullptr;
            d(ec);
          }
        };
        // Made afresh for each connection, so a reconnect counts its confirmations from the full
        // number again, while onMessage is shared by all connections.
        auto progress = std::make_shared<Progress>(Progress{channels.size(), std::move(done)});
        if (channels.empty()) return progress->finish({});
        for (const auto& channel : channels) {
          bool queued = conn.Send(
              {"SUBSCRIBE", channel},
              [progress, onMessage](const redisReply* r, error_code gone) {
                if (r == nullptr) {
                  progress->finish(gone);
                  return false;
                }
                // During preparation an unexpected reply makes the link close this connection;
                // later, finish does nothing and the reply is skipped.
                if (r->type != REDIS_REPLY_ARRAY || r->elements != 3 ||
                    r->element[0]->type != REDIS_REPLY_STRING) {
                  progress->finish(RedisErrc::kErrorReply);
                  return true;
                }
                std::string_view kind = view(r->element[0]);
                // With three channels, waiting goes 3, 2, 1, 0 and the third confirmation
                // finishes. A confirmed channel's messages are delivered even while others are
                // still waiting.
                if (kind == "message") {
                  (*onMessage)(view(r->element[1]), view(r->element[2]));
                } else if (kind == "subscribe" && --progress->waiting == 0) {
                  progress->finish({});
                }
                return true;
              },
              true);
          if (!queued) return progress->finish(RedisErrc::kNotConnected);
        }
      };
}

}  // namespace

RedisSubscriber::RedisSubscriber(asio::any_io_executor ex, RedisOptions options,
                                 std::vector<std::string> channels, MessageFn onMessage)
    : link_(std::make_shared<RedisLink>(
          ex, std::move(options),
          subscribeAll(std::move(channels), std::make_shared<MessageFn>(std::move(onMessage))))) {}

// The link's pending handlers share ownership of it, so releasing the pointer alone would not stop
// it.
RedisSubscriber::~RedisSubscriber() { link_->Close(); }

void RedisSubscriber::OnStateChange(RedisStateFn fn) { link_->SetStateHandler(std::move(fn)); }

asio::awaitable<error_code> RedisSubscriber::Connect() {
  // as_tuple makes a failure come back as a value instead of an exception.
  auto [ec] = co_await AsyncStart(link_, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

void RedisSubscriber::Close() { link_->Close(); }

}  // namespace cluster
