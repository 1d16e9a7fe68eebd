#include "node/service/command.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>

extern char** environ;

namespace node::service {
namespace {

// The file execve should run: the program itself when it holds "/", else the
// first executable file of that name along PATH.
std::expected<std::string, Error> LookPath(const std::string& program) {
  if (program.empty()) return std::unexpected(Error{"exec: empty program name"});
  if (program.find('/') != std::string::npos) return program;
  const char* env = std::getenv("PATH");
  std::string_view path = env != nullptr ? env : "";
  while (true) {
    auto pos = path.find(':');
    std::string_view dir = path.substr(0, pos);
    std::string candidate = fmt::format("{}/{}", dir.empty() ? "." : dir, program);
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (pos == std::string_view::npos) break;
    path.remove_prefix(pos + 1);
  }
  return std::unexpected(Error{fmt::format("exec: \"{}\": executable file not found in $PATH", program)});
}

// RunProgram, with the program's standard output read into out when it is set.
// The child is made with posix_spawn, which shares the node's memory until
// execve instead of copying its page tables as fork would: a rule change
// costs the same in a node with a thousand threads as in an idle one. The
// child is reaped before this returns.
std::expected<void, Error> Run(const std::string& program, const std::vector<std::string>& args, std::string* out) {
  auto file = LookPath(program);
  if (!file) return std::unexpected(file.error());
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int output[2] = {-1, -1};  // the program's standard output, when read
  if (out != nullptr && pipe2(output, O_CLOEXEC) != 0) {
    return std::unexpected(Error{fmt::format("exec: pipe: {}", ErrnoText(errno))});
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDWR, 0);
  if (out != nullptr) {
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The node's own sockets and files stay out of the program, marked
  // close-on-exec or not.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  const int spawn_err = posix_spawn(&pid, file->c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (output[1] >= 0) close(output[1]);
  if (spawn_err != 0) {
    if (output[0] >= 0) close(output[0]);
    return std::unexpected(Error{fmt::format("exec: {}: {}", *file, ErrnoText(spawn_err))});
  }
  if (output[0] >= 0) {
    char buf[4096];
    for (;;) {
      const ssize_t n = read(output[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out->append(buf, static_cast<size_t>(n));
    }
    close(output[0]);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(Error{fmt::format("wait: {}", ErrnoText(errno))});
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return std::unexpected(Error{fmt::format("exit status {}", WEXITSTATUS(status))});
  }
  if (WIFSIGNALED(status)) return std::unexpected(Error{fmt::format("signal: {}", WTERMSIG(status))});
  return std::unexpected(Error{"exec: unknown wait status"});
}

}  // namespace

std::expected<void, Error> RunProgram(const std::string& program, const std::vector<std::string>& args) {
  return Run(program, args, nullptr);
}

std::expected<std::string, Error> RunProgramOutput(const std::string& program, const std::vector<std::string>& args) {
  std::string out;
  if (auto r = Run(program, args, &out); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace node::service
