/*
 * Turns a method path and serialized request into a serialized reply, computing friend lists from
 * the user's number instead of storing a graph. The ring settings stay fixed after construction
 * and the two counters are atomic, so calls on different threads need no lock.
 */
#include "backend/ring_backend.hpp"

#include <charconv>

#include "Chat.pb.h"

namespace bench_backend {
namespace {

constexpr int kUnimplemented = 12;
constexpr int kInternal = 13;

Answer Reply(const google::protobuf::MessageLite& m) { return {0, m.SerializeAsString(), {}}; }

// The int cast holds because the HTTP/2 side keeps no message above 4 MiB.
template <class Request>
bool Parse(std::string_view message, Request& req) {
  return req.ParseFromArray(message.data(), static_cast<int>(message.size()));
}

}  // namespace

Answer RingBackend::Call(std::string_view path, std::string_view message) {
  if (path == "/CorvaneService/GetUserFollowingFollowers") {
    UserID req;
    if (!Parse(message, req)) return {kInternal, {}, "request message does not parse"};
    UsersIDsListResponse resp;
    // Both lists are added before any branch, so every reply has two, with following first, even
    // for an unknown user.
    auto* following = resp.add_useridslists();
    auto* followers = resp.add_useridslists();
    if (req.userid() == "#stats") {
      following->add_useridslist(std::to_string(lookups_.load()));
      followers->add_useridslist(std::to_string(stores_.load()));
      return Reply(resp);
    }
    lookups_.fetch_add(1, std::memory_order_relaxed);
    long i = 0;
    if (ParseUser(req.userid(), &i)) {
      if (ring_.self) following->add_useridslist(req.userid());
      // An odd count gives the extra neighbour to following: 5 friends make 3 up and 2 down, 10
      // make 5 and 5.
      const long half_up = (ring_.friends + 1) / 2, half_down = ring_.friends / 2;
      for (long d = 1; d <= half_up; ++d) following->add_useridslist(Name(i + d));
      for (long d = 1; d <= half_down; ++d) followers->add_useridslist(Name(i - d));
    }
    return Reply(resp);
  }
  if (path == "/CorvaneService/SendMessage") {
    MessageRequest req;
    if (!Parse(message, req)) return {kInternal, {}, "request message does not parse"};
    stores_.fetch_add(1, std::memory_order_relaxed);
    MessageResponse resp;
    resp.set_message("stored");
    return Reply(resp);
  }
  return {kUnimplemented, {}, "unknown method"};
}

// Accepts "u0" and "u12", but not "u007" (leading zero), "u12x" (text left over) or a number from
// `users` up. `out` may be written even on failure, so it counts only when the result is true.
bool RingBackend::ParseUser(const std::string& id, long* out) const {
  if (id.size() < 2 || id[0] != 'u') return false;
  const char* end = id.data() + id.size();
  auto [p, ec] = std::from_chars(id.data() + 1, end, *out);
  return ec == std::errc() && p == end && *out >= 0 && *out < ring_.users &&
         (id.size() == 2 || id[1] != '0');
}

std::string RingBackend::Name(long i) const {
  std::string s(1, 'u');
  // C++ keeps the sign in %, so the ring size is added before the second one. With 20000 users, -1
  // becomes 19999, and 20000 wraps to 0.
  s += std::to_string(((i % ring_.users) + ring_.users) % ring_.users);
  return s;
}

}  // namespace bench_backend
