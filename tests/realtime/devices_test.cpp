// What the manager tells of each delivery (for receipts), storing undelivered messages, and
// several connections of one user: every message to each, presence counted once per user.

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <string>
#include <vector>

#include "realtime_fakes.hpp"
#include "servegrpc/status.hpp"

namespace realtime_test {
namespace {

using realtime::Delivery;
using realtime::Message;
using servegrpc::Status;
using servegrpc::StatusCode;

class DevicesTest : public ManagerFixture {
 protected:
  Delivery Deliver(Message msg) {
    Delivery got;
    Do([](auto m, Message msg, Delivery* got) -> asio::awaitable<void> {
      *got = co_await m->Deliver(std::move(msg));
    }(manager, std::move(msg), &got));
    return got;
  }
};

TEST_F(DevicesTest, DeliveryOutcomes) {
  struct Case {
    std::string name;
    std::string receiver;
    bool storeUndelivered;
    bool writeFails;
    Status answer;
    bool delivered, stored;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"delivered and stored", "B", false, false, Status::OK, true, true, ""},
      {"the write fails, stored", "B", false, true, Status::OK, false, true, ""},
      {"not found", "Z", false, false, Status::OK, false, false, "receiver not found"},
      {"not found, stored undelivered", "Z", true, false, Status::OK, false, true, ""},
      {"not found, stored undelivered, refused", "Z", true, false,
       Status(StatusCode::INTERNAL, "no"), false, false, "store failed"},
      {"refused", "B", false, false, Status(StatusCode::INVALID_ARGUMENT, "no"), true, false,
       "store failed"},
      {"timed out", "B", false, false, Status(StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded"),
       true, false, "backend not answering"},
      {"failing fast", "B", false, false, Status(StatusCode::UNAVAILABLE, "backend not answering"),
       true, false, "backend not answering"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    manager->SetDelivery({.storeUndelivered = c.storeUndelivered});
    store.stored.clear();
    store.answer = [&](const Message&) { return c.answer; };
    auto b = Conn("b");
    Do(manager->AddConnection("B", b));
    if (c.writeFails) b->failWith = make_error_code(boost::asio::error::broken_pipe);
    testing::internal::CaptureStderr();
    const Delivery got = Deliver({"A", c.receiver, "hi"});
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got.delivered, c.delivered);
    EXPECT_EQ(got.stored, c.stored);
    EXPECT_EQ(got.error, c.error);
    const bool storeCalled = c.receiver == "B" || c.storeUndelivered;
    EXPECT_EQ(store.stored.size(), storeCalled ? 1u : 0u);
    if (c.receiver == "Z") EXPECT_NE(log.find("Recever Z not found \n"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace realtime_test
