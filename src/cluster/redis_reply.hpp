#pragma once

// One Redis reply, owned: a copy of hiredis' reply tree, so that it outlives the callback in
// which hiredis hands it over and frees it.

#include <string>
#include <vector>

struct redisReply;

namespace cluster {

struct RedisReply {
  enum class Kind { kNil, kStatus, kError, kInteger, kString, kArray };

  Kind kind = Kind::kNil;
  std::string str;                   // Status, Error and String
  long long integer = 0;             // Integer
  std::vector<RedisReply> elements;  // Array

  bool operator==(const RedisReply&) const = default;

  static RedisReply From(const redisReply& r);
};

}  // namespace cluster
