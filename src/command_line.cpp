/*
 * Decides from the arguments alone whether the relay starts or prints something and exits. It
 * prints nothing itself: the text for each stream and the exit status go back to the caller, and
 * an empty optional means carry on.
 */
#include "command_line.hpp"

#include <string_view>

#ifndef RELAY_VERSION
// Used when the build does not define the version. It must be a string literal, because it is
// joined to its neighbours at compile time.
#define RELAY_VERSION "unknown"
#endif

namespace relay {
namespace {

// Kept apart from the help text because a usage error prints this line alone.
constexpr std::string_view kUsage = "Usage: chat-relay [--help | --version]\n";

constexpr std::string_view kHelp =
    "\n"
    "A real-time chat relay. Clients keep a WebSocket open on ws://HOST:8001/ws/<user ID>;\n"
    "messages go to the receiver's connection and are stored through the backend chat\n"
    "service (gRPC, localhost:5001).\n"
    "\n"
    "Settings are environment variables, each off by default:\n"
    "  LISTEN_ADDR             IPv4:port to listen on (default 0.0.0.0:8001)\n"
    "  TRUSTED_ORIGINS         comma-separated web origins trusted for cross-origin requests\n"
    "  METRICS_ADDR            IP:port of the metrics and health listener\n"
    "  AUTH_HS256_SECRET       HS256 secret that WebSocket upgrades' tokens must be signed with\n"
    "  AUTH_HS256_SECRET_FILE  a file holding that secret instead\n"
    "  CLUSTER_REDIS           host:port of the Redis server that several relays share, or\n"
    "                          sentinel://host:port,host:port/master-name to ask Sentinel\n"
    "  DEVICES_PER_USER        1..64 connections of a user registered at once\n"
    "  RECEIPTS                on: a message with an \"id\" gets a receipt back\n"
    "  STORE_UNDELIVERED       on: a message for a user not connected is stored too\n"
    "  CLIENT_MEMORY_LIMIT     most all clients together may make the relay hold (512M, 2G, off)\n"
    "  MAX_PENDING_REGISTRATIONS  most registrations waiting at once; past it upgrades get 503\n"
    "A bad value ends the start with exit status 1.\n"
    "\n"
    "SIGTERM or SIGINT drains the relay (at most 10 s) and exits 0.\n";

}  // namespace

std::optional<CommandLineOutcome> ReadCommandLine(int argc, const char* const* argv) {
  // Also covers an argc of 0, so argv[1] is read only when it exists.
  if (argc <= 1) return std::nullopt;
  const std::string_view first = argv[1];
  CommandLineOutcome outcome;
  if (argc == 2 && (first == "--help" || first == "-h")) {
    outcome.out = std::string(kUsage) + std::string(kHelp);
  } else if (argc == 2 && first == "--version") {
    outcome.out = "chat-relay " RELAY_VERSION "\n";
  } else {
    // A known option gets here only with something after it, so argv[2] exists and is the word to
    // blame: "--help x" names x, while "x --help" names x as the first word.
    const std::string_view bad =
        (first == "--help" || first == "-h" || first == "--version") ? argv[2] : first;
    outcome.err = "chat-relay: unexpected argument \"" + std::string(bad) +
                  "\" (settings are environment variables; see chat-relay --help)\n" +
                  std::string(kUsage);
    // Tells a usage error from the status 1 of a bad setting.
    outcome.status = 2;
  }
  return outcome;
}

}  // namespace relay
