/*
 * Copies a hiredis reply into an owned RedisReply, descending into arrays so that nested replies
 * are copied too.
 */
#include "cluster/redis_reply.hpp"

#include <hiredis/hiredis.h>

namespace cluster {

RedisReply RedisReply::From(const redisReply& r) {
  RedisReply out;
  switch (r.type) {
    case REDIS_REPLY_STATUS:
      out.kind = Kind::kStatus;
      // Copied by length, so zero bytes inside the text survive.
      out.str.assign(r.str, r.len);
      break;
    case REDIS_REPLY_ERROR:
      out.kind = Kind::kError;
      out.str.assign(r.str, r.len);
      break;
    case REDIS_REPLY_INTEGER:
      out.kind = Kind::kInteger;
      out.integer = r.integer;
      break;
    case REDIS_REPLY_STRING:
      out.kind = Kind::kString;
      out.str.assign(r.str, r.len);
      break;
    case REDIS_REPLY_ARRAY:
      out.kind = Kind::kArray;
      out.elements.reserve(r.elements);
      for (size_t i = 0; i < r.elements; ++i) out.elements.push_back(From(*r.element[i]));
      break;
    default:
      // Nil and any type not listed above become kNil, with the other fields at their defaults.
      out.kind = Kind::kNil;
      break;
  }
  return out;
}

}  // namespace cluster
