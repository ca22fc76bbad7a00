/*
 * Writes the registry and the gauges as one text page, each metric's HELP and TYPE lines ahead of
 * its samples. Exposition runs the line groups in a fixed order over one string, which the small
 * writers append to, and adds two process figures read from /proc at that moment. The registry is
 * only read here, and its counters are never reset by a reading. The descriptor count keeps its
 * last walk in unsynchronized static variables, so calls must stay on one thread.
 */
#include "metrics/metrics.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string_view>

namespace metrics {
namespace {

// Called once per metric name, before its first sample: the format allows one HELP and one TYPE
// line per name, so metrics with several label sets call this and then Sample or Buckets for each
// set. The help text goes out unescaped and must hold no line break or backslash.
void Header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// Seventeen significant digits bring a double back exactly, and whole counters print without an
// exponent up to that length. Counters pass through double, so they are exact up to 2^53. The
// labels come ready-made, quotes included, and without labels the braces are left out.
void Sample(std::string& out, std::string_view name, std::string_view labels, double value) {
  char number[64];
  std::snprintf(number, sizeof number, "%.17g", value);
  out += name;
  if (!labels.empty()) {
    out += '{';
    out += labels;
    out += '}';
  }
  out += ' ';
  out += number;
  out += '\n';
}

void Single(std::string& out, std::string_view name, std::string_view type, std::string_view help,
            double value) {
  Header(out, name, type, help);
  Sample(out, name, {}, value);
}

// The samples of one histogram; `labels` is empty or "name=\"value\"".
void Buckets(std::string& out, std::string_view name, std::string_view labels, const Histogram& h) {
  // The comma belongs to the prefix, so that le can follow the caller's label or stand alone.
  const std::string prefix = labels.empty() ? std::string() : std::string(labels) + ",";
  const std::string bucket = std::string(name) + "_bucket";
  // Observe puts each value in one bucket only, while the format wants every bucket to include the
  // smaller ones. With 2 values in the first bucket and 1 in the second, the lines read le="1e-05"
  // 2 and le="5e-05" 3.
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < kBuckets.size(); ++i) {
    cumulative += h.counts[i];
    char le[32];
    std::snprintf(le, sizeof le, "%g", kBuckets[i]);
    Sample(out, bucket, prefix + "le=\"" + le + "\"", static_cast<double>(cumulative));
  }
  // The loop stops before the last slot of counts, which holds the values above 10 s. The total
  // count includes them, so +Inf equals the _count line, as the format requires.
  Sample(out, bucket, prefix + "le=\"+Inf\"", static_cast<double>(h.count));
  Sample(out, std::string(name) + "_sum", labels, h.sum);
  Sample(out, std::string(name) + "_count", labels, static_cast<double>(h.count));
}

// The second field of statm is the resident size in pages, hence the page size as factor. If the
// file cannot be read, both fields stay 0 and so does the result.
double ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

// Walks /proc/self/fd: time in proportion to the descriptors open.
std::size_t CountByWalk() {
  DIR* dir = ::opendir("/proc/self/fd");
  // 0 stands for a failed walk; the caller then keeps its earlier figure.
  if (!dir) return 0;
  std::size_t n = 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  // With standard input, output and error open, the walk sees four entries, the fourth opened by
  // opendir itself, and returns 3.
  return n - 1;  // the directory's own descriptor
}

}  // namespace

std::size_t OpenDescriptors() {
  struct stat st {};
  if (::stat("/proc/self/fd", &st) == 0 && st.st_size > 0)
    return static_cast<std::size_t>(st.st_size);
  // An older kernel: the walk, at most once a second. Out of descriptors the walk cannot open
  // the directory; the last figure stands.
  static Clock::time_point walkedAt;
  static std::size_t walked = 0;
  const auto now = Clock::now();
  // While no walk has succeeded yet, every call tries again. Once there is a figure, a failed walk
  // also sets the time, so the next try waits a second.
  if (walked == 0 || now - walkedAt >= std::chrono::seconds(1)) {
    if (const std::size_t n = CountByWalk()) walked = n;
    walkedAt = now;
  }
  return walked;
}

namespace {

// The exposition's parts, in the order they are written.
void GaugeLines(std::string& out, const Gauges& g) {
  Single(out, "relay_connections_open", "gauge", "WebSocket connections open now.",
         static_cast<double>(g.connectionsOpen));
  // Outside cluster mode these lines are missing altogether, so a joined value of 0 always means a
  // clustered relay that is serving alone.
  if (g.clustered) {
    Single(out, "relay_cluster_joined", "gauge",
           "1 while the relay is in the cluster, 0 while it serves alone (Redis lost).",
           g.clusterJoined ? 1.0 : 0.0);
    Single(out, "relay_cluster_inbox_backlog", "gauge",
           "Messages from other relays waiting in the inbox.", static_cast<double>(g.inboxBacklog));
  }
}

void MessageLines(std::string& out, const Registry& r) {
  Single(out, "relay_registrations_waiting", "gauge",
         "Connections upgraded whose registration (friend lookup, lock) has not returned yet.",
         static_cast<double>(r.registrationsWaiting));
  Single(out, "relay_registrations_total", "counter",
         "Registrations of a connection under a user ID.", static_cast<double>(r.registrations));
  Single(out, "relay_messages_received_total", "counter",
         "Chat messages read from clients, whatever became of them.",
         static_cast<double>(r.messagesReceived));
  Single(out, "relay_messages_delivered_total", "counter",
         "Chat messages written to the receiver's connection.",
         static_cast<double>(r.messagesDelivered));
  Single(out, "relay_messages_receiver_not_found_total", "counter",
         "Chat messages whose receiver was not connected (neither delivered nor stored).",
         static_cast<double>(r.receiverNotFound));
  Single(out, "relay_messages_dropped_wrong_sender_total", "counter",
         "Chat messages dropped because their sender was not the connection's user ID.",
         static_cast<double>(r.wrongSender));
  Header(out, "relay_message_stores_total", "counter",
         "Chat messages handed to the backend for storage, by outcome.");
  // Both outcomes are written even at 0, so each series exists before the first failure and a rise
  // from 0 can be seen.
  Sample(out, "relay_message_stores_total", "result=\"ok\"", static_cast<double>(r.storesOk));
  Sample(out, "relay_message_stores_total", "result=\"failed\"",
         static_cast<double>(r.storesFailed));
  Header(out, "relay_receipts_total", "counter",
         "Receipts written to senders, by outcome: delivered, stored only, or failed.");
  // The indexes follow ReceiptWritten: 0 delivered, 1 stored, 2 failed. A receipt both delivered
  // and stored counts as delivered only, so the three add up to all receipts.
  Sample(out, "relay_receipts_total", "outcome=\"delivered\"", static_cast<double>(r.receipts[0]));
  Sample(out, "relay_receipts_total", "outcome=\"stored\"", static_cast<double>(r.receipts[1]));
  Sample(out, "relay_receipts_total", "outcome=\"failed\"", static_cast<double>(r.receipts[2]));
}

void ConnectionLines(std::string& out, const Registry& r) {
  // A gauge, since OlderDevices moves it both ways: a user with three registered connections adds
  // 2.
  Single(out, "relay_user_connections_beyond_newest", "gauge",
         "Registered connections beside the newest of their user (users on several devices).",
         static_cast<double>(r.olderDevices));
  Single(out, "relay_presence_updates_written_total", "counter",
         "Online-friends lists written to clients.", static_cast<double>(r.presenceWritten));
  Single(out, "relay_websocket_write_timeouts_total", "counter",
         "Data writes given up after the write timeout; the connection was closed.",
         static_cast<double>(r.writeTimeouts));
  Single(out, "relay_websocket_control_timeouts_total", "counter",
         "Pong or close answers given up after the control timeout; the connection was closed.",
         static_cast<double>(r.controlTimeouts));
}

void HistogramLines(std::string& out, const Registry& r) {
  constexpr std::string_view kBackend = "relay_backend_call_duration_seconds";
  Header(out, kBackend, "histogram", "Time of one backend call, by method, failures included.");
  // The method label is written by hand and must match the enum value on the next line; a new
  // Backend value needs its own call here to show up.
  Buckets(out, kBackend, "method=\"GetUserFollowingFollowers\"",
          r.backendCalls[static_cast<std::size_t>(Backend::kGetUserFollowingFollowers)]);
  Buckets(out, kBackend, "method=\"SendMessage\"",
          r.backendCalls[static_cast<std::size_t>(Backend::kSendMessage)]);
  Header(out, "relay_manager_lock_wait_seconds", "histogram",
         "Time from asking for the connection manager's lock to holding it.");
  Buckets(out, "relay_manager_lock_wait_seconds", {}, r.lockWait);
  Header(out, "relay_manager_lock_held_seconds", "histogram",
         "Time the connection manager's lock was held, per holding.");
  Buckets(out, "relay_manager_lock_held_seconds", {}, r.lockHeld);
}

}  // namespace

std::string Exposition(const Registry& r, const Gauges& g) {
  std::string out;
  // Room for a typical page up front, to save regrowing the string; a longer page still fits,
  // since the string grows.
  out.reserve(8192);
  GaugeLines(out, g);
  MessageLines(out, r);
  ConnectionLines(out, r);
  HistogramLines(out, r);
  Single(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
         ResidentBytes());
  Single(out, "process_open_fds", "gauge", "Open file descriptors.",
         static_cast<double>(OpenDescriptors()));
  return out;
}

}  // namespace metrics
