/*
 * Gives the RedisErrc values their text: make_error_code pairs a value with the one category
 * object kept here, and message() turns the stored number back into a sentence.
 */
#include "cluster/redis_error.hpp"

#include <string>

namespace cluster {
namespace {

class Category : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "redis"; }
  std::string message(int ev) const override {
    switch (static_cast<RedisErrc>(ev)) {
      case RedisErrc::kNotConnected:
        return "not connected to Redis";
      case RedisErrc::kConnectionLost:
        return "connection to Redis lost";
      case RedisErrc::kTimedOut:
        return "Redis did not answer in time";
      case RedisErrc::kErrorReply:
        return "Redis answered with an error";
      case RedisErrc::kConnectFailed:
        return "cannot connect to Redis";
      case RedisErrc::kNoAddress:
        return "Redis host has no address";
      case RedisErrc::kClosed:
        return "Redis client closed";
      case RedisErrc::kNoMaster:
        return "no sentinel named a master";
      case RedisErrc::kNotMaster:
        return "the server the sentinels named is not the master";
    }
    // An error_code can carry any int with this category, so a number outside the enum, such as 0
    // or 10, ends here.
    return "unknown Redis error";
  }
};

}  // namespace

const boost::system::error_category& RedisCategory() {
  // Boost compares categories without an id by address, so every code must refer to this one
  // object.
  static const Category category;
  return category;
}

}  // namespace cluster
