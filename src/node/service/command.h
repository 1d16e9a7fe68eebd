// Running an outside program without a shell: the argument list goes to
// execve as it is, so no argument can change what runs.
#ifndef PALUN_NODE_SERVICE_COMMAND_H
#define PALUN_NODE_SERVICE_COMMAND_H

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "node/service/error.h"

namespace node::service {

// How a program runs beyond its arguments.
struct RunOptions {
  // The longest the program may run; past it the program (and whatever it
  // started in its process group) is killed and the run fails with "killed
  // after %d ms". 0: no limit.
  std::chrono::milliseconds limit{0};
  // The program's standard input; empty: /dev/null.
  std::string input;
  // Set to whether the run was killed at its limit, when not null.
  bool* killed = nullptr;
  // A descriptor the program keeps open as its descriptor 3; -1: none.
  int keep_fd = -1;
};

// Runs program with args (args[0] is the program's name as it sees it), its
// standard input, output and error on /dev/null, and waits for it to end. A
// program without "/" is looked up in PATH. Success is exit status 0; errors
// say why it could not start ("exec: <program>: <reason>"), "exit status %d"
// or "signal: %d". Thread-safe. The child is spawned without copying the
// node's memory (as posix_spawn does), in a process group of its own, with
// no other descriptor of the node's, and reaped before the call returns. It
// gets SIGKILL when the node dies, however the node ends (kill -9 included):
// no program outlives the node that started it.
std::expected<void, Error> RunProgram(const std::string& program, const std::vector<std::string>& args,
                                      const RunOptions& options = {});

// RunProgram, the program's standard output read and returned.
std::expected<std::string, Error> RunProgramOutput(const std::string& program, const std::vector<std::string>& args,
                                                   const RunOptions& options = {});

}  // namespace node::service

#endif  // PALUN_NODE_SERVICE_COMMAND_H
