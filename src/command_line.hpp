#pragma once

// The relay's command line: everything it is told comes from the environment, so the only
// words it takes are --help and --version.

#include <optional>
#include <string>

namespace relay {

struct CommandLineOutcome {
  std::string out;  // for standard output
  std::string err;  // for standard error
  int status = 0;   // the process's exit status
};

// Nothing when there are no arguments (the relay starts); otherwise what to print and the
// status to exit with: 0 for --help and --version, 2 for anything else.
std::optional<CommandLineOutcome> ReadCommandLine(int argc, const char* const* argv);

}  // namespace relay
