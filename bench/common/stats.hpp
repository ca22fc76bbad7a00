#pragma once

// Small helpers shared by the benchmark programs: a monotonic clock in nanoseconds, latency
// percentiles, a process's CPU time and RSS, and a minimal JSON object writer.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace bench {

inline int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Percentiles {
  size_t count = 0;
  double p50_us = 0, p90_us = 0, p99_us = 0, max_us = 0, mean_us = 0;
};

// Sorts `ns` in place.
inline Percentiles Summarise(std::vector<int64_t>& ns) {
  Percentiles p;
  p.count = ns.size();
  if (ns.empty()) return p;
  std::sort(ns.begin(), ns.end());
  auto at = [&](double q) {
    size_t i = static_cast<size_t>(q * static_cast<double>(ns.size() - 1) + 0.5);
    return static_cast<double>(ns[std::min(i, ns.size() - 1)]) / 1000.0;
  };
  p.p50_us = at(0.50);
  p.p90_us = at(0.90);
  p.p99_us = at(0.99);
  p.max_us = static_cast<double>(ns.back()) / 1000.0;
  long double sum = 0;
  for (auto v : ns) sum += v;
  p.mean_us = static_cast<double>(sum / ns.size()) / 1000.0;
  return p;
}

// User plus system CPU time of this process, in seconds.
inline double SelfCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// VmRSS of a process in bytes from /proc/<pid>/status, or -1.
inline long long RssBytes(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      std::istringstream s(line.substr(6));
      long long kb = -1;
      s >> kb;
      return kb < 0 ? -1 : kb * 1024;
    }
  }
  return -1;
}

// Builds one flat JSON object; values are numbers or plain ASCII strings of our own.
class JsonObject {
 public:
  JsonObject& Num(const std::string& key, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return Raw(key, buf);
  }
  JsonObject& Int(const std::string& key, long long v) { return Raw(key, std::to_string(v)); }
  JsonObject& Str(const std::string& key, const std::string& v) {
    std::string q = "\"";
    for (char c : v) {
      if (static_cast<unsigned char>(c) < 0x20) {
        char esc[8];
        std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(c));
        q += esc;
        continue;
      }
      if (c == '"' || c == '\\') q += '\\';
      q += c;
    }
    return Raw(key, q + "\"");
  }
  JsonObject& Bool(const std::string& key, bool v) { return Raw(key, v ? "true" : "false"); }
  JsonObject& Raw(const std::string& key, const std::string& json) {
    items_.emplace_back(key, json);
    return *this;
  }
  JsonObject& Latency(const std::string& prefix, const Percentiles& p) {
    return Num(prefix + "p50_us", p.p50_us)
        .Num(prefix + "p90_us", p.p90_us)
        .Num(prefix + "p99_us", p.p99_us)
        .Num(prefix + "max_us", p.max_us)
        .Num(prefix + "mean_us", p.mean_us);
  }
  std::string str() const {
    std::string s = "{";
    for (size_t i = 0; i < items_.size(); ++i) {
      if (i) s += ",";
      s += "\n  \"" + items_[i].first + "\": " + items_[i].second;
    }
    return s + "\n}\n";
  }
  bool WriteTo(const std::string& path) const {
    std::ofstream out(path);
    out << str();
    return static_cast<bool>(out);
  }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

}  // namespace bench
