/*
 * Turns the command line into an Options value for the two modes of the load generator. Parse
 * starts from the defaults written in the struct, overwrites the fields whose options are given,
 * and then checks and adjusts combinations once all arguments have been read. A value that cannot
 * be used either ends the process through Usage or is quietly raised or lowered to a workable one,
 * so callers get back settings that already agree with each other.
 */
#pragma once

// Command line of the load generator.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace loadgen {

enum class Mode { kChat, kIdle };
// The same --pairs value means different client counts: with 4, kPairs stands for 8 clients and
// kRing for 4, where the number counts ring members.
enum class Topology { kPairs, kRing };

// The initialisers are the effective defaults, since Parse begins with a plain Options. An
// instance built without Parse skips its limits and has an empty checkpoints list.
struct Options {
  std::string host = "127.0.0.1";
  std::string receiver_host;  // empty: receivers connect to `host` too
  int port = 8001;
  Mode mode = Mode::kChat;

  // chat
  int pairs = 1;
  Topology topology = Topology::kPairs;
  long messages = 0;     // per sender; 0: until --duration
  double duration = 10;  // seconds of sending, always a bound
  double rate = 0;       // offered messages/s over all senders; 0: closed loop
  int window = 4;        // closed loop: messages in flight per sender; 0: no limit
  double warmup = 0;     // seconds at the start left out of the figures
  int size = 32;         // content bytes per message
  bool receivers_offline = false;
  bool echo = false;
  bool receipts = false;  // every message carries an "id"; its sender waits for the receipt too
  int threads = 1;
  std::string prefix = "lg";

  // idle
  long connections = 1000;
  std::vector<long> checkpoints;  // default: {connections}
  long batch = 100;
  bool presence = false;
  std::string id_prefix = "u";
  double time_limit = 300;  // seconds of connecting at most
  std::string backend = "localhost:5001";

  // both
  int server_pid = 0;  // the relay's PID: its CPU time and RSS go into the figures
  double setup_timeout = 600;
  double drain_timeout = 10;
  std::string json;
  bool quiet = false;
};

// Defaults are repeated here by hand, so a changed initialiser in Options needs the same change in
// this text. The raw string ends at the first closing parenthesis followed directly by a double
// quote, so the text must not contain that pair.
inline constexpr const char* kUsage = R"(usage: loadgen [options]
  --host H --port P          relay address (default 127.0.0.1 8001)
  --receiver-host H          chat pairs: receivers connect to this relay instead, same port (a
                             cluster's other node)
  --mode chat|idle           chat: sender->receiver pairs; idle: open connections and hold them
 chat:
  --pairs N                  sender/receiver pairs (default 1)
  --topology pairs|ring      pairs: 2N clients; ring: N clients, client i sends to client i+1
  --messages M               messages per sender (default 0: until --duration)
  --duration S               seconds of sending at most (default 10)
  --rate R                   offered messages/s over all senders (default 0: closed loop)
  --window W                 closed loop: in flight per sender (default 4; 0: no limit)
  --warmup S                 seconds at the start left out of the figures (default 0)
  --size B                   content bytes (default 32)
  --receivers-offline        receivers never connect: every message is "not found"
  --echo                     the server echoes frames back (bench/echo): each sender receives its own
  --receipts                 each message carries an "id" and its sender expects one receipt for it,
                             in order (a relay with RECEIPTS=on); a message is lost without either
  --threads T                event-loop threads (default 1; pairs topology only)
  --prefix X                 user ID prefix (default lg)
 idle:
  --connections N            connections to open (default 1000)
  --checkpoints a,b,...      counts at which to measure (default: N)
  --batch B                  connections per batch between syncs (default 100)
  --presence                 at each checkpoint, connect one more user and time 101 -> first
                             presence list, counting backend lookups (bench/backend's "#stats")
  --id-prefix X              user IDs X0, X1, ... (default u, as bench/backend's graph)
  --time-limit S             stop connecting after S seconds (default 300)
  --backend H:P              bench backend for lookup counts (default localhost:5001)
 both:
  --server-pid PID           read the relay's CPU time and RSS from /proc
  --setup-timeout S          bound on connecting and syncing (default 600)
  --drain-timeout S          bound on waiting for the last messages (default 10)
  --json FILE                write the summary as JSON
  --quiet                    no progress line
)";

// Never returns, which lets Parse call it in mid-expression and carry on as if the input were
// good. An empty `why`, as --help passes, leaves out the error line; the exit status is 2 in that
// case too.
[[noreturn]] inline void Usage(const std::string& why) {
  if (!why.empty()) std::fprintf(stderr, "loadgen: %s\n", why.c_str());
  std::fputs(kUsage, stderr);
  std::exit(2);
}

// Splits at commas: "100,500" gives {100, 500}. An empty item between commas becomes 0, a trailing
// comma adds nothing, and an empty string gives an empty list, which Parse later replaces with the
// default.
inline std::vector<long> ParseList(std::string_view s) {
  std::vector<long> out;
  while (!s.empty()) {
    auto p = s.find(',');
    // The piece is copied into a string because atol needs a terminating null, which a view into
    // the middle of the list lacks. With no comma left, p is npos and substr takes the rest.
    out.push_back(std::atol(std::string(s.substr(0, p)).c_str()));
    // Needed to end the loop: npos + 1 wraps to 0, so remove_prefix would drop nothing and the
    // last item would be added forever.
    if (p == std::string_view::npos) break;
    s.remove_prefix(p + 1);
  }
  return out;
}

// When an option is repeated, the last one wins; a second --checkpoints replaces the first list
// instead of extending it.
inline Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // Advances the loop's own `i`, so the value is not read again as an option. Call it once per
    // option, as each call consumes an argument.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Usage("missing value for " + std::string(a));
      return argv[++i];
    };
    // Numbers go through atof, so "1e6" works for a count and the integer casts cut off fractions:
    // "2.7" pairs become 2. Text that is no number yields 0, which for --pairs the check below
    // rejects.
    auto num = [&]() { return std::atof(next().c_str()); };
    if (a == "--host")
      o.host = next();
    else if (a == "--receiver-host")
      o.receiver_host = next();
    else if (a == "--port")
      o.port = static_cast<int>(num());
    else if (a == "--mode") {
      // Kept in a variable because the value is compared twice and then quoted in the error.
      const auto m = next();
      if (m == "chat")
        o.mode = Mode::kChat;
      else if (m == "idle")
        o.mode = Mode::kIdle;
      else
        Usage("unknown mode " + m);
    } else if (a == "--pairs")
      o.pairs = static_cast<int>(num());
    else if (a == "--topology") {
      const auto t = next();
      if (t == "pairs")
        o.topology = Topology::kPairs;
      else if (t == "ring")
        o.topology = Topology::kRing;
      else
        Usage("unknown topology " + t);
    } else if (a == "--messages")
      o.messages = static_cast<long>(num());
    else if (a == "--duration")
      o.duration = num();
    else if (a == "--rate")
      o.rate = num();
    else if (a == "--window")
      o.window = static_cast<int>(num());
    else if (a == "--warmup")
      o.warmup = num();
    else if (a == "--size")
      o.size = static_cast<int>(num());
    else if (a == "--receivers-offline")
      o.receivers_offline = true;
    else if (a == "--echo")
      o.echo = true;
    else if (a == "--receipts")
      o.receipts = true;
    else if (a == "--threads")
      o.threads = static_cast<int>(num());
    else if (a == "--prefix")
      o.prefix = next();
    else if (a == "--connections")
      o.connections = static_cast<long>(num());
    else if (a == "--checkpoints")
      o.checkpoints = ParseList(next());
    else if (a == "--batch")
      o.batch = static_cast<long>(num());
    else if (a == "--presence")
      o.presence = true;
    else if (a == "--id-prefix")
      o.id_prefix = next();
    else if (a == "--time-limit")
      o.time_limit = num();
    else if (a == "--backend")
      o.backend = next();
    else if (a == "--server-pid")
      o.server_pid = static_cast<int>(num());
    else if (a == "--setup-timeout")
      o.setup_timeout = num();
    else if (a == "--drain-timeout")
      o.drain_timeout = num();
    else if (a == "--json")
      o.json = next();
    else if (a == "--quiet")
      o.quiet = true;
    else if (a == "--help" || a == "-h")
      Usage("");
    else
      Usage("unknown option " + std::string(a));
  }
  // The checks wait until the loop is done, so the order of options on the command line does not
  // matter.
  if (o.pairs < 1) Usage("--pairs must be at least 1");
  if (o.duration <= 0) Usage("--duration must be positive: every run is bounded in time");
  // Eight bytes hold a sequence number of up to seven digits and its colon; ChatText lets the
  // content grow past the size for longer numbers.
  if (o.size < 8) o.size = 8;
  if (o.threads < 1) o.threads = 1;
  if (o.topology == Topology::kRing) {
    if (o.pairs < 2) Usage("--topology ring needs at least 2 pairs");
    if (o.echo || o.receivers_offline) Usage("--topology ring sends to connected clients only");
    o.threads = 1;  // a ring's pairs cross every thread boundary
  }
  // Echo wins over --receivers-offline here; under the ring topology either one has already been
  // refused above.
  if (o.echo) o.receivers_offline = false;
  if (o.echo && o.receipts) Usage("--receipts needs a relay: the echo server writes none");
  // Must follow the checks on both values: with pairs at least 1, the result stays at least 1. For
  // example, 8 threads with 3 pairs become 3.
  if (o.threads > o.pairs) o.threads = o.pairs;
  // Filled in last so that it uses the final --connections: 5000 without --checkpoints gives the
  // single checkpoint 5000.
  if (o.checkpoints.empty()) o.checkpoints = {o.connections};
  if (o.batch < 1) o.batch = 1;
  return o;
}

}  // namespace loadgen
