/*
 * Runs a child redis-server or redis-sentinel for a test and owns both the process and its
 * temporary directory. The constructors settle the directory and port once, then Start spawns the
 * child and polls until the port accepts a connection. Every method works from pid_, where a
 * positive value means a child not yet reaped. Stop and Kill reap it and reset pid_ to -1, so
 * Start can bring up a new child on the same port and directory.
 */
#include "redis_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "ports.hpp"

extern char** environ;

namespace cluster_test {
namespace {

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

RedisServer::RedisServer(std::vector<std::string> extra) : RedisServer(std::move(extra), {}) {}

// The mode follows from the list: an empty config would leave sentinel_ false and give a plain
// redis-server.
RedisServer RedisServer::Sentinel(std::vector<std::string> config) {
  return RedisServer({}, std::move(config));
}

RedisServer::RedisServer(std::vector<std::string> extra, std::vector<std::string> sentinelConfig)
    : extra_(std::move(extra)), sentinel_(!sentinelConfig.empty()) {
  // mkdtemp writes the generated name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/relay-redis-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (dir == nullptr) {
    ADD_FAILURE() << "cannot make a temporary directory";
    return;
  }
  dir_ = dir;
  port_ = testing_support::UnusedPort();
  if (sentinel_) {
    // The stream closes at the end of this block, so the lines are in the file before Start
    // launches the process that reads it.
    std::ofstream conf(dir_ + "/sentinel.conf");
    for (const auto& line : sentinelConfig) conf << line << "\n";
  }
  EXPECT_TRUE(Start()) << (sentinel_ ? "redis-sentinel" : "redis-server")
                       << " did not start on port " << port_
                       << " (scripts/install-deps installs it); see " << dir_ << "/redis.log";
}

RedisServer::RedisServer(RedisServer&& other) noexcept
    : dir_(std::move(other.dir_)),
      extra_(std::move(other.extra_)),
      sentinel_(other.sentinel_),
      port_(other.port_),
      pid_(other.pid_) {
  // With no directory and no pid, the moved-from object's destructor neither deletes the directory
  // nor signals the child that now belong to this one.
  other.dir_.clear();
  other.pid_ = -1;
}

RedisServer::~RedisServer() {
  // A process held by SIGSTOP does not act on SIGTERM until continued, so without this a paused
  // server would sit out Stop's whole wait, 300 polls of 10 ms or about 3 s, before SIGKILL.
  Resume();
  Stop();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

bool RedisServer::Start() {
  if (pid_ > 0) return true;
  const std::string port = std::to_string(port_);
  const std::string log = dir_ + "/redis.log";
  std::vector<std::string> args = {
      "redis-server", "--port", port,        "--bind", "127.0.0.1",   "--dir", dir_, "--save", "",
      "--appendonly", "no",     "--logfile", log,      "--daemonize", "no"};
  if (sentinel_) {
    args = {"redis-sentinel", dir_ + "/sentinel.conf",
            "--port",         port,
            "--bind",         "127.0.0.1",
            "--logfile",      log,
            "--dir",          dir_,
            "--daemonize",    "no"};
  }
  args.insert(args.end(), extra_.begin(), extra_.end());
  // These pointers lead into the strings of args, so args must not change between here and the
  // spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    ADD_FAILURE() << args[0] << " is not installed: run scripts/install-deps";
    return false;
  }
  pid_ = pid;
  // Up to 500 polls 10 ms apart give about 5 s. A child that exits early is reaped at once, ending
  // the wait; on a timeout pid_ stays set, so the destructor still ends the child.
  for (int i = 0; i < 500; ++i) {
    if (accepts(port_)) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void RedisServer::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 300; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void RedisServer::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void RedisServer::Pause() {
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void RedisServer::Resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

}  // namespace cluster_test
