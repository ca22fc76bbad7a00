#pragma once

// How the node builds its Redis calls: the arguments of a command, and a registry script with
// its arguments. Internal to the node's units.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cluster/scripts.hpp"

namespace cluster::detail {

// A command's arguments. Built by a call rather than a braced list: GCC 12 cannot keep a
// braced list's array alive across co_await in a coroutine.
template <class... A>
std::vector<std::string> args(A&&... a) {
  std::vector<std::string> out;
  out.reserve(sizeof...(a));
  (out.emplace_back(std::forward<A>(a)), ...);
  return out;
}

inline std::vector<std::string> script(std::string_view body, std::vector<std::string> rest) {
  std::string text;
  text.reserve(scripts::kPrelude.size() + body.size());
  text.append(scripts::kPrelude).append(body);
  std::vector<std::string> out{"EVAL", std::move(text), "0"};
  out.reserve(out.size() + rest.size());
  for (auto& a : rest) out.push_back(std::move(a));
  return out;
}

template <class Message>
std::string serialize(const Message& m) {
  std::string out;
  m.SerializeToString(&out);
  return out;
}

}  // namespace cluster::detail
