#pragma once

// The shipped relay binary as a child process for tests: settings given as environment
// variables, standard output and error on pipes, stopped when the object goes. Every wait is
// bounded.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

// True when nothing holds the IPv4 port (the relay binds all interfaces with SO_REUSEADDR).
inline bool PortIsFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return free;
}

class RelayProcess {
 public:
  using Env = std::vector<std::pair<std::string, std::string>>;

  // `files`, when given, is the descriptor limit the relay starts with.
  RelayProcess(const char* binary, const Env& env, std::optional<rlimit> files = std::nullopt) {
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      ::close(out[0]);
      ::close(err[0]);
      // Nothing else of the test goes along: a client socket the relay kept open would not
      // end when the test closes it.
      ::close_range(3, ~0U, 0);
      for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
      if (files && ::setrlimit(RLIMIT_NOFILE, &*files) != 0) ::_exit(126);
      ::execl(binary, binary, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;
  ~RelayProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }

  pid_t pid() const { return pid_; }
  void Signal(int sig) const { ::kill(pid_, sig); }

  // Reads until `needle` has appeared (at `from` or later) or ten seconds have passed; returns
  // all read so far.
  std::string StdoutUntil(const std::string& needle, std::size_t from = 0) {
    return ReadUntil(out_, needle, out_text_, from);
  }
  std::string StderrUntil(const std::string& needle, std::size_t from = 0) {
    return ReadUntil(err_, needle, err_text_, from);
  }

  // As readers that go away (a log shipper restarting, a `| tee` ending): the relay's
  // standard output and error are then pipes without reader.
  void CloseOutputs() {
    ::close(out_);
    ::close(err_);
    out_ = err_ = -1;
  }

  // The exit status (-1 for a death by signal), if the process ends within `bound`.
  std::optional<int> Wait(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!status_) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      } else if (std::chrono::steady_clock::now() >= until) {
        break;
      } else {
        ::usleep(5000);
      }
    }
    return status_;
  }

 private:
  static std::string ReadUntil(int fd, const std::string& needle, std::string& text,
                               std::size_t from) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (text.find(needle, from) == std::string::npos &&
           std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    return text;
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::string out_text_, err_text_;
  std::optional<int> status_;
};

}  // namespace testing_support
