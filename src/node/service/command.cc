#include "node/service/command.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <fmt/format.h>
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

void WriteAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// RunProgram, with the program's standard output read into out when it is set.
std::expected<void, Error> Run(const std::string& program, const std::vector<std::string>& args, std::string* out) {
  auto file = LookPath(program);
  if (!file) return std::unexpected(file.error());
  // Everything the child needs is made before fork: after it only
  // async-signal-safe calls run.
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return std::unexpected(Error{fmt::format("exec: /dev/null: {}", ErrnoText(errno))});
  int report[2];  // the child writes execve's errno here; closed on success
  if (pipe2(report, O_CLOEXEC) != 0) {
    const int err = errno;
    close(null_fd);
    return std::unexpected(Error{fmt::format("exec: pipe: {}", ErrnoText(err))});
  }
  int output[2] = {-1, -1};  // the program's standard output, when read
  if (out != nullptr && pipe2(output, O_CLOEXEC) != 0) {
    const int err = errno;
    close(null_fd);
    close(report[0]);
    close(report[1]);
    return std::unexpected(Error{fmt::format("exec: pipe: {}", ErrnoText(err))});
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(null_fd, 0);
    dup2(out != nullptr ? output[1] : null_fd, 1);
    dup2(null_fd, 2);
    // The node's own sockets and files stay out of the program.
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    execve(file->c_str(), argv.data(), environ);
    const int err = errno;
    WriteAll(report[1], &err, sizeof err);
    _exit(127);
  }
  const int fork_err = errno;
  close(null_fd);
  close(report[1]);
  if (output[1] >= 0) close(output[1]);
  if (pid < 0) {
    close(report[0]);
    if (output[0] >= 0) close(output[0]);
    return std::unexpected(Error{fmt::format("exec: fork: {}", ErrnoText(fork_err))});
  }
  int exec_err = 0;
  ssize_t got;
  do {
    got = read(report[0], &exec_err, sizeof exec_err);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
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
  if (got == static_cast<ssize_t>(sizeof exec_err)) {
    return std::unexpected(Error{fmt::format("exec: {}: {}", *file, ErrnoText(exec_err))});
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
