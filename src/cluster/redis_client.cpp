/*
 * Turns callback-style Redis commands into awaitables. Command passes its arguments through
 * asyncCommand to startCommand, which queues them on the link's current connection and later
 * resumes the waiting coroutine with an error code and a reply. A new connection takes another
 * path: the link is given pingFirst as its check, which reports its outcome through a done
 * callback. Both paths finish once per call, whether Redis answers, the connection ends or nothing
 * could be queued.
 */
#include "cluster/redis_client.hpp"

#include <hiredis/hiredis.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace cluster {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

using CommandHandler = asio::any_completion_handler<void(error_code, RedisReply)>;

// Queues `args` on the link's connection; the handler is completed through a post, with the
// reply, or with the error if there is no connection or it goes away first.
void startCommand(RedisLink& link, const std::vector<std::string>& args, CommandHandler handler,
                  bool timed) {
  auto ex = link.executor();
  // The handler can only be moved, while `complete` is copied into the reply callback, so the
  // copies share one handler. The first run moves it out, so `complete` must run only once.
  auto shared = std::make_shared<CommandHandler>(std::move(handler));
  auto complete = [ex, shared](error_code ec, RedisReply reply) {
    // Posting lets the coroutine resume after hiredis' callback has returned, so it may close the
    // connection or send again.
    asio::post(ex, [h = std::move(*shared), ec, reply = std::move(reply)]() mutable {
      std::move(h)(ec, std::move(reply));
    });
  };
  RedisConnection* conn = link.current();
  bool queued = conn != nullptr && conn->Send(
                                       args,
                                       [complete](const redisReply* r, error_code gone) {
                                         if (r == nullptr) {
                                           complete(gone, {});
                                           return false;
                                         }
                                         // hiredis frees `r` after the callback, so the handler's
                                         // reply is built now.
                                         RedisReply reply = RedisReply::From(*r);
                                         error_code ec;
                                         if (reply.kind == RedisReply::Kind::kError) {
                                           ec = RedisErrc::kErrorReply;
                                         }
                                         complete(ec, std::move(reply));
                                         return false;
                                       },
                                       timed);
  // When Send returns false it has dropped the callback, so this is the only completion.
  if (!queued) complete(RedisErrc::kNotConnected, {});
}

template <class Token>
auto asyncCommand(std::shared_ptr<RedisLink> link, std::vector<std::string> args, Token&& token) {
  return asio::async_initiate<Token, void(error_code, RedisReply)>(
      [](auto handler, std::shared_ptr<RedisLink> link, std::vector<std::string> args) {
        startCommand(*link, args, std::move(handler), true);
      },
      token, std::move(link), std::move(args));
}

// A new connection counts as up once Redis has answered a PING on it: the port may belong to
// something that accepts connections but is not Redis.
void pingFirst(RedisConnection& conn, RedisLink::DoneFn done) {
  // Timed, so a silent peer ends in the null branch with the watchdog's time-out.
  bool queued = conn.Send(
      {"PING"},
      [done](const redisReply* r, error_code gone) {
        if (r == nullptr) {
          done(gone);
        } else if (r->type == REDIS_REPLY_STATUS) {
          done({});
        } else {
          done(RedisErrc::kErrorReply);
        }
        return false;
      },
      true);
  if (!queued) done(RedisErrc::kNotConnected);
}

}  // namespace

RedisClient::RedisClient(asio::any_io_executor ex, RedisOptions options)
    : link_(std::make_shared<RedisLink>(ex, std::move(options), &pingFirst)) {}

RedisClient::~RedisClient() { link_->Close(); }

void RedisClient::OnStateChange(RedisStateFn fn) { link_->SetStateHandler(std::move(fn)); }

asio::awaitable<error_code> RedisClient::Connect() {
  // as_tuple hands back the error as a value; plain use_awaitable would throw it.
  auto [ec] = co_await AsyncStart(link_, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

asio::awaitable<CommandResult> RedisClient::Command(std::vector<std::string> args) {
  auto [ec, reply] =
      co_await asyncCommand(link_, std::move(args), asio::as_tuple(asio::use_awaitable));
  co_return CommandResult{ec, std::move(reply)};
}

void RedisClient::Close() { link_->Close(); }

}  // namespace cluster
