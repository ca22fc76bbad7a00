#pragma once

// The registry's Lua scripts (src/cluster/lua/, embedded at build time). Each runs after
// `kPrelude`, which defines the helpers they share; ClusterNode sends them with EVAL
// (deliver by EVALSHA, see `Sha`).

#include <string>
#include <string_view>

namespace cluster::scripts {

extern const std::string_view kPrelude;
extern const std::string_view kRegister;
extern const std::string_view kUnregister;
extern const std::string_view kDeliver;
extern const std::string_view kLocate;
extern const std::string_view kSweep;
extern const std::string_view kOrphans;
extern const std::string_view kReap;
extern const std::string_view kRejoin;
extern const std::string_view kAnnounce;
extern const std::string_view kAttach;
extern const std::string_view kDetach;
extern const std::string_view kLeave;

// The name (hex SHA-1) under which Redis caches `body` run after the prelude, for EVALSHA.
std::string Sha(std::string_view body);

}  // namespace cluster::scripts
