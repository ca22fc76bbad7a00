#pragma once

// The bench backend's answers: friend lists from a generated ring graph, stores only counted,
// nothing touches the disk. It must never be what a benchmark measures.
//
// Users are "u0" .. "u<N-1>". The friends of u<i> are its K nearest neighbours on the ring:
// following u<i+1> .. u<i+K/2>, followers u<i-1> .. u<i-K/2> (mod N). With `self` (the default)
// the following list starts with the user itself, so a user's own fetch always finds one online
// friend and a first presence list arrives even when nobody else is online. Any other ID gets two
// empty lists.
//
// The reserved ID "#stats" answers with the counters instead ([[lookups], [stores]]) and is not
// counted itself; the load generator reads lookups per registration that way.

#include <atomic>
#include <string>
#include <string_view>

#include "backend/h2_service.hpp"

namespace bench_backend {

struct Ring {
  long users = 20000;
  long friends = 10;
  bool self = true;
};

class RingBackend {
 public:
  explicit RingBackend(const Ring& ring) : ring_(ring) {}

  // One call by its :path and request message; safe from several threads at once. An unknown
  // method is UNIMPLEMENTED, a request that does not parse INTERNAL.
  Answer Call(std::string_view path, std::string_view message);

  unsigned long long lookups() const { return lookups_.load(); }
  unsigned long long stores() const { return stores_.load(); }

 private:
  bool ParseUser(const std::string& id, long* out) const;
  std::string Name(long i) const;

  Ring ring_;
  std::atomic<unsigned long long> lookups_{0};
  std::atomic<unsigned long long> stores_{0};
};

}  // namespace bench_backend
