#include "cluster/redis_error.hpp"

#include <string>

namespace cluster {
namespace {

class Category : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "redis"; }
  std::string message(int ev) const override {
    switch (static_cast<RedisErrc>(ev)) {
      case RedisErrc::not_connected:
        return "not connected to Redis";
      case RedisErrc::connection_lost:
        return "connection to Redis lost";
      case RedisErrc::timed_out:
        return "Redis did not answer in time";
      case RedisErrc::error_reply:
        return "Redis answered with an error";
      case RedisErrc::connect_failed:
        return "cannot connect to Redis";
      case RedisErrc::no_address:
        return "Redis host has no address";
      case RedisErrc::closed:
        return "Redis client closed";
      case RedisErrc::no_master:
        return "no sentinel named a master";
      case RedisErrc::not_master:
        return "the server the sentinels named is not the master";
    }
    return "unknown Redis error";
  }
};

}  // namespace

const boost::system::error_category& RedisCategory() {
  static const Category category;
  return category;
}

}  // namespace cluster
