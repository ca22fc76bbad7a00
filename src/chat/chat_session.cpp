#include "chat/chat_session.hpp"

#include "metrics/metrics.hpp"
#include "support/logger.hpp"

namespace endpoint {

void handleWebSocketError(const support::Error& err, const std::string& userID) {
  support::Logf("WebSocket error for user %s : %v", userID, err.message());
}

boost::asio::awaitable<void> ChatSession(std::shared_ptr<WsConnection> c, std::string id,
                                         std::shared_ptr<realtime::ConnectionManager> manager) {
  // Nothing is read before the registration is done; the client's messages wait meanwhile.
  co_await manager->AddConnection(id, c);

  // One record for the whole session: a member that a message leaves out keeps the value the
  // previous message gave it.
  realtime::Message msg;
  while (true) {
    support::Error err = co_await c->Read(msg);
    if (err) {
      handleWebSocketError(err, id);
      co_await manager->RemoveConnection(id, c);
      c->Close();
      break;
    }
    metrics::MessageReceived();
    support::Logf("Received message form %s to %s : %s", msg.Sender, msg.Recever, msg.Content);
    if (msg.Sender != id) {
      metrics::WrongSender();
      continue;
    }
    // A copy, so the next read may overwrite `msg` at once.
    co_await manager->SendToReceiver(msg);
  }
  co_await manager->RemoveConnection(id, c);
}

}  // namespace endpoint
