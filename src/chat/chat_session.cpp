#include "chat/chat_session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "chat/json_records.hpp"
#include "metrics/metrics.hpp"
#include "support/log_texts.hpp"
#include "support/logger.hpp"

namespace endpoint {

namespace asio = boost::asio;

void handleWebSocketError(const support::Error& err, const std::string& userID) {
  support::Logf(support::texts::kWebSocketError, userID, err.message());
}

namespace {

// What one session keeps between its reading tasks; the manager holds it as the user's
// connection while it is registered.
class Session final : public realtime::Connection {
 public:
  Session(WsConnection c, std::string id, std::shared_ptr<realtime::ConnectionManager> manager,
          WsEnded ended, SessionOptions options)
      : c(std::move(c)),
        id(std::move(id)),
        manager(std::move(manager)),
        ended(std::move(ended)),
        options(options) {}

  // Each record goes out as one JSON text, written straight into the connection's scratch.
  asio::awaitable<boost::system::error_code> WriteMessage(const realtime::Message& msg) override {
    co_return c.WriteText([&msg](std::string& out) { EncodeMessage(msg, out); });
  }
  asio::awaitable<boost::system::error_code> WritePresence(
      const realtime::PresenceUpdate& update) override {
    co_return c.WriteText([&update](std::string& out) { EncodePresence(update, out); });
  }
  // The session's own record to its client, queued like the others: a write that completes at
  // once cannot come between two records of a writer under the manager's lock.
  boost::system::error_code WriteReceipt(const realtime::Receipt& receipt) {
    return c.WriteText([&receipt](std::string& out) { EncodeReceipt(receipt, out); });
  }
  // A close frame, then the end.
  void Replaced() override { c.SendClose(kReplacedCode, std::string(kReplacedReason)); }

  // The reading is over (ended, failed, or dropped with its loop): said once. The manager is
  // let go, so that a registration left behind holds no circle of owners.
  void End() {
    manager.reset();
    ended(c);
  }

  // In the session's own block rather than one of its own.
  WsConnection c;
  std::string id;
  std::shared_ptr<realtime::ConnectionManager> manager;
  // One record for the whole session: a member that a message leaves out keeps the value the
  // previous message gave it. Held only once a message has filled something in, so that an
  // idle connection keeps none.
  std::unique_ptr<realtime::Message> msg;
  WsEnded ended;
  SessionOptions options;
};

// The session as its reading tasks and the socket's wait hold it, one at a time: whichever
// drops it last ends the session, also when a task failed with an exception or the loop
// dropped the wait unrun.
struct Reading {
  explicit Reading(std::shared_ptr<Session> s) : s(std::move(s)) {}
  Reading(Reading&&) noexcept = default;
  Reading& operator=(Reading&&) = delete;
  ~Reading() {
    if (s) s->End();
  }
  Session* operator->() const { return s.get(); }
  Session& operator*() const { return *s; }

  std::shared_ptr<Session> s;
};

// The receipt of one message, written when the relay is done with it: the session hands over
// one message at a time, so receipts come in the order of the messages.
void SendReceipt(Session& s, std::string id, const realtime::Delivery& outcome) {
  realtime::Receipt receipt{std::move(id), outcome.delivered, outcome.stored,
                            std::string(outcome.error)};
  // A failed write means the connection is ending; its read says so and ends the session.
  if (!s.WriteReceipt(receipt)) metrics::ReceiptWritten(outcome.delivered, outcome.stored);
}

// Reads and relays every message at hand; when the client has nothing more for now, the task
// ends and only the socket's wait remains, which starts the next task.
asio::awaitable<void> Serve(Reading s) {
  while (true) {
    std::string_view text;
    std::optional<boost::system::error_code> got = co_await s->c.ReadAvailable(text);
    if (!got) {
      if (s->msg && *s->msg == realtime::Message{}) s->msg.reset();  // carries nothing on
      WsConnection& c = s->c;
      c.WaitReadable([s = std::move(s)]() mutable {
        auto ex = s->c.get_executor();
        asio::co_spawn(ex, Serve(std::move(s)), support::LogSessionFailure);
      });
      co_return;
    }
    support::Error err;
    if (*got) {
      err = support::Error(s->c.FailureText(*got));
    } else {
      if (!s->msg) s->msg = std::make_unique<realtime::Message>();
      err = DecodeMessage(text, *s->msg);
      s->c.ReleaseMessage();
    }
    if (err) {
      handleWebSocketError(err, s->id);
      // What the client sent after the relay's close frame was not delivered: said once, so
      // that every message read is accounted for in the log.
      if (const std::size_t dropped = s->c.DroppedAfterClose()) {
        support::Logf(support::texts::kDrainDropped, std::to_string(dropped), s->id);
      }
      co_await s->manager->RemoveConnection(s->id, s.s);
      s->c.Close();
      // Deliberately a second unregistration, as the session has always ended: it finds the
      // user gone and changes nothing, and callers see the same sequence as before.
      co_await s->manager->RemoveConnection(s->id, s.s);
      co_return;
    }
    // The id is this message's alone: out of the record before anything else sees it.
    std::optional<std::string> receiptID;
    if (s->options.receipts) receiptID = std::move(s->msg->Id);
    s->msg->Id.reset();
    const realtime::Message& msg = *s->msg;
    metrics::MessageReceived();
    support::Logf(support::texts::kReceivedMessage, msg.Sender, msg.Recever, msg.Content);
    if (receiptID && receiptID->size() > kMaxIdBytes) {
      // Refused, whatever its sender, rather than relayed: the client meant to follow this
      // message and cannot. The id is not echoed; the receipt's place in the order says which
      // message it answers.
      SendReceipt(*s, "", {false, false, "id longer than 64 bytes"});
      continue;
    }
    if (msg.Sender != s->id) {
      metrics::WrongSender();
      if (receiptID) SendReceipt(*s, std::move(*receiptID), {false, false, "foreign sender"});
      continue;
    }
    // A copy, so the next read may overwrite `msg` at once.
    const realtime::Delivery outcome = co_await s->manager->Deliver(msg, s.s.get());
    if (receiptID) SendReceipt(*s, std::move(*receiptID), outcome);
  }
}

// Nothing is read before the registration is done; the client's messages wait meanwhile.
// Counted as waiting from StartChatSession until AddConnection returns or throws: the front
// bounds how many wait at once.
asio::awaitable<void> Register(Reading s) {
  {
    struct Done {
      ~Done() { metrics::RegistrationWaiting(-1); }
    } done;
    co_await s->manager->AddConnection(s->id, s.s);
  }
  co_await Serve(std::move(s));
}

}  // namespace

WsConnection* StartChatSession(WsConnection c, std::string id,
                               std::shared_ptr<realtime::ConnectionManager> manager, WsEnded ended,
                               SessionOptions options) {
  auto ex = c.get_executor();
  Reading s(std::make_shared<Session>(std::move(c), std::move(id), std::move(manager),
                                      std::move(ended), options));
  WsConnection* kept = &s->c;
  metrics::RegistrationWaiting(+1);
  // co_spawn dispatches: a session whose client is already gone may run to its end, `ended`
  // included, before this returns. The front allows for that.
  asio::co_spawn(ex, Register(std::move(s)), support::LogSessionFailure);
  return kept;
}

}  // namespace endpoint
