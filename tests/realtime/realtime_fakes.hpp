#pragma once

// Test doubles for the manager: connections that record their writes and fail on demand, a
// scripted friend lookup that counts its calls and can hold a list back, and helpers that run
// the io_context in bounded steps.

#include <gtest/gtest.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "realtime/connection.hpp"
#include "realtime/friends.hpp"
#include "realtime/manager.hpp"
#include "servegrpc/status.hpp"

namespace realtime_test {

namespace asio = boost::asio;
using Strings = std::vector<std::string>;

// Events from the io thread and from the fake backend's threads, in the order they happened.
class EventLog {
 public:
  void Add(std::string event) {
    std::lock_guard<std::mutex> g(mu_);
    events_.push_back(std::move(event));
  }
  Strings Events() const {
    std::lock_guard<std::mutex> g(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  Strings events_;
};

class FakeConnection : public realtime::Connection {
 public:
  explicit FakeConnection(std::string name, EventLog* log = nullptr)
      : name_(std::move(name)), log_(log) {}

  // Every write is recorded as attempted and then fails with this error while it is set.
  boost::system::error_code failWith;
  // A write lets other handlers run this many times before it completes, so that a second
  // write started meanwhile would show as an overlap.
  int turns = 0;

  std::vector<realtime::Message> messages;
  std::vector<Strings> presences;
  bool overlapped = false;
  int replaced = 0;  // times the manager said a newer connection took this one's place

  void Replaced() override { ++replaced; }

  asio::awaitable<boost::system::error_code> WriteMessage(const realtime::Message& msg) override {
    messages.push_back(msg);
    co_return co_await write("message " + msg.Content);
  }

  asio::awaitable<boost::system::error_code> WritePresence(
      const realtime::PresenceUpdate& update) override {
    presences.push_back(update.onlineFriends);
    co_return co_await write("presence");
  }

 private:
  asio::awaitable<boost::system::error_code> write(const std::string& what) {
    if (log_) log_->Add("write+ " + name_ + " " + what);
    overlapped = overlapped || in_flight_ > 0;
    ++in_flight_;
    for (int i = 0; i < turns; ++i) {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    --in_flight_;
    if (log_) log_->Add("write- " + name_ + " " + what);
    co_return failWith;
  }

  std::string name_;
  EventLog* log_;
  int in_flight_ = 0;
};

// A gate that holds its waiters until it is opened.
class Gate {
 public:
  template <class Token>
  auto async_wait(Token&& token) {
    return asio::async_initiate<Token, void()>(
        [this](auto handler) {
          if (open_) {
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, std::move(handler));
            return;
          }
          waiters_.emplace_back([h = std::move(handler)]() mutable {
            auto ex = asio::get_associated_executor(h);
            asio::post(ex, std::move(h));
          });
        },
        token);
  }

  void Open() {
    open_ = true;
    auto waiters = std::move(waiters_);
    for (auto& w : waiters) std::move(w)();
  }

 private:
  bool open_ = false;
  std::vector<asio::any_completion_handler<void()>> waiters_;
};

// Friend lists by user, answered the way the real lookup answers: on a later turn of the loop,
// once the lookup is awaited.
class ScriptedLookup {
 public:
  explicit ScriptedLookup(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  void Set(const std::string& user, Strings friends) { friends_[user] = std::move(friends); }

  // While set, every lookup fails as it does while the backend is not answering: an empty list,
  // marked failed.
  bool failing = false;
  // The lookups of `user` with these numbers (0 for its first) fail, whatever `failing` says.
  void FailCalls(const std::string& user, std::set<int> calls) { fail_calls_[user] = calls; }

  // The next lookup of `user` holds its list back until Release(user).
  void HoldNext(const std::string& user) { held_[user] = std::make_shared<Gate>(); }
  void Release(const std::string& user) {
    if (auto it = gates_.find(user); it != gates_.end()) it->second->Open();
  }

  // Tells, for each call, whether the manager's lock was held when the call was made.
  void WatchLock(std::function<bool()> locked) { locked_ = std::move(locked); }

  int Calls(const std::string& user) const {
    auto it = calls_.find(user);
    return it == calls_.end() ? 0 : static_cast<int>(it->second.size());
  }
  // One entry per call of `user`: true when it was made with the lock held.
  std::vector<bool> LockedAtCall(const std::string& user) const {
    auto it = calls_.find(user);
    return it == calls_.end() ? std::vector<bool>{} : it->second;
  }
  // Lookups that are not held back and have not answered yet.
  int Unfinished() const { return unfinished_ - at_gate_; }

  realtime::FriendLookup Function() {
    return [this](const std::string& user) {
      const bool fails =
          failing || fail_calls_[user].contains(static_cast<int>(calls_[user].size()));
      calls_[user].push_back(locked_ && locked_());
      std::shared_ptr<Gate> gate;
      if (auto it = held_.find(user); it != held_.end()) {
        gate = it->second;
        gates_[user] = gate;
        held_.erase(it);
      }
      ++unfinished_;
      return answer(fails ? Strings{} : friends_[user], gate, fails);
    };
  }

 private:
  asio::awaitable<realtime::LookedUp> answer(Strings friends, std::shared_ptr<Gate> gate,
                                             bool fails) {
    co_await asio::post(ex_, asio::use_awaitable);
    if (gate) {
      ++at_gate_;
      co_await gate->async_wait(asio::use_awaitable);
      --at_gate_;
    }
    --unfinished_;
    co_return realtime::LookedUp{std::move(friends), fails};
  }

  asio::any_io_executor ex_;
  std::function<bool()> locked_;
  std::map<std::string, Strings> friends_;
  std::map<std::string, std::set<int>> fail_calls_;
  std::map<std::string, std::vector<bool>> calls_;
  std::map<std::string, std::shared_ptr<Gate>> held_;
  std::map<std::string, std::shared_ptr<Gate>> gates_;
  int unfinished_ = 0;
  int at_gate_ = 0;
};

// The manager's store call: records each message, answers with `answer` (OK unless set), and
// holds a message whose content is `holdContent` until `hold` is opened.
class FakeStore {
 public:
  std::vector<realtime::Message> stored;
  std::function<servegrpc::Status(const realtime::Message&)> answer;
  EventLog* events = nullptr;  // "store <content>" for each message
  std::string holdContent;
  Gate hold;
  bool holding = false;  // a held message is waiting

  realtime::MessageStore Function() {
    return [this](std::string sender, std::string receiver,
                  std::string content) -> asio::awaitable<servegrpc::Status> {
      realtime::Message msg{std::move(sender), std::move(receiver), std::move(content)};
      stored.push_back(msg);
      if (events) events->Add("store " + msg.Content);
      if (!holdContent.empty() && msg.Content == holdContent) {
        holding = true;
        co_await hold.async_wait(asio::use_awaitable);
        holding = false;
      }
      co_return answer ? answer(msg) : servegrpc::Status::OK;
    };
  }
};

// Starts `op` on `io`; `*done` turns true when it has finished. An exception fails the run.
inline void Start(asio::io_context& io, asio::awaitable<void> op, bool* done) {
  asio::co_spawn(io, std::move(op), [done](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    *done = true;
  });
}

// Runs every handler that is ready, and those that become ready meanwhile, until none is
// left. A task that waits for a held-back list or for the backend stays waiting.
inline void Drain(asio::io_context& io) {
  io.restart();
  for (int i = 0; i < 1'000'000 && io.poll_one() > 0; ++i) {
  }
}

// Runs until `done()` holds, also while the only thing pending is a backend call that holds
// no work on `io`; gives up after a bound. Returns done().
inline bool RunUntil(asio::io_context& io, const std::function<bool()>& done) {
  io.restart();
  auto work = asio::make_work_guard(io);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    io.run_one_for(std::chrono::milliseconds(20));
  }
  return done();
}

inline std::set<std::string> SetOf(const Strings& keys) { return {keys.begin(), keys.end()}; }

// A manager over fake connections and a scripted lookup. Do() runs one operation to its end,
// background tasks included, and checks what must hold whenever the lock is free.
class ManagerFixture : public ::testing::Test {
 protected:
  ManagerFixture() : lookup(io.get_executor()) { Reset(); }

  // A fresh manager over the same lookup, for each case of a table.
  void Reset() {
    manager =
        realtime::NewConnectionManager(io.get_executor(), lookup.Function(), store.Function());
    lookup.WatchLock([m = manager.get()] { return m->Busy(); });
  }

  std::shared_ptr<FakeConnection> Conn(const std::string& name, EventLog* log = nullptr) {
    return std::make_shared<FakeConnection>(name, log);
  }

  void Do(asio::awaitable<void> op) {
    bool done = false;
    Start(io, std::move(op), &done);
    ASSERT_TRUE(RunUntil(io, [&] { return done; }));
    Drain(io);
    ExpectSettled();
  }

  void ExpectSettled() {
    EXPECT_FALSE(manager->Busy());
    EXPECT_EQ(SetOf(manager->RegisteredUsers()), SetOf(manager->ListOwners()));
    EXPECT_TRUE(manager->ListsAreConsistent());
    EXPECT_EQ(lookup.Unfinished(), 0);
  }

  Strings ListOf(const std::string& user) const { return manager->OnlineFriendsOf(user); }

  // Every online-friends list, by its owner.
  std::map<std::string, Strings> Lists() const {
    std::map<std::string, Strings> lists;
    for (const auto& owner : manager->ListOwners()) lists[owner] = ListOf(owner);
    return lists;
  }

  asio::io_context io;
  ScriptedLookup lookup;
  FakeStore store;
  std::shared_ptr<realtime::ConnectionManager> manager;
};

}  // namespace realtime_test
