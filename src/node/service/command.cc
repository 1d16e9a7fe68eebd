#include "node/service/command.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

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

// A file in memory holding text, read from its start; -1 with errno set on failure.
int MemoryFile(const std::string& text) {
  const int fd = memfd_create("palun-run", MFD_CLOEXEC);
  if (fd < 0) return -1;
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      close(fd);
      errno = err;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  if (lseek(fd, 0, SEEK_SET) != 0) {
    const int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Waits for the child pid until deadline (none: as long as it runs); past
// it the child's process group is killed and *killed set. The child is
// reaped either way.
std::expected<int, Error> Reap(pid_t pid, std::optional<std::chrono::steady_clock::time_point> deadline,
                               bool* killed) {
  int status = 0;
  if (!deadline) {
    while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return std::unexpected(Error{fmt::format("wait: {}", ErrnoText(errno))});
    }
    return status;
  }
  // Readable once the child has ended; without it, short sleeps.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) {
      const int err = errno;
      if (pidfd >= 0) close(pidfd);
      return std::unexpected(Error{fmt::format("wait: {}", ErrnoText(err))});
    }
    const auto left = *deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      // The program's own children go with it: it runs in a group of its own.
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      *killed = true;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      poll(&p, 1, static_cast<int>(std::min<int64_t>(ms, 1000)));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(ms, 5)));
    }
  }
  if (pidfd >= 0) close(pidfd);
  return status;
}

// RunProgram, with the program's standard output read into out when it is set.
// The child is made with posix_spawn, which shares the node's memory until
// execve instead of copying its page tables as fork would: a rule change
// costs the same in a node with a thousand threads as in an idle one. Its
// input and output are files in memory, so no pipe can hold the program or
// the node. The child is reaped before this returns.
std::expected<void, Error> Run(const std::string& program, const std::vector<std::string>& args, std::string* out,
                               const RunOptions& opt) {
  bool killed = false;
  if (opt.killed != nullptr) *opt.killed = false;
  auto file = LookPath(program);
  if (!file) return std::unexpected(file.error());
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const int input = opt.input.empty() ? -2 : MemoryFile(opt.input);
  if (input == -1) return std::unexpected(Error{fmt::format("exec: input: {}", ErrnoText(errno))});
  const int output = out == nullptr ? -2 : MemoryFile("");
  if (output == -1) {
    const int err = errno;
    if (input >= 0) close(input);
    return std::unexpected(Error{fmt::format("exec: output: {}", ErrnoText(err))});
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input >= 0) {
    posix_spawn_file_actions_adddup2(&actions, input, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDWR, 0);
  }
  if (output >= 0) {
    posix_spawn_file_actions_adddup2(&actions, output, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The node's own sockets and files stay out of the program, marked
  // close-on-exec or not.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  const int spawn_err = posix_spawn(&pid, file->c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (input >= 0) close(input);
  if (spawn_err != 0) {
    if (output >= 0) close(output);
    return std::unexpected(Error{fmt::format("exec: {}: {}", *file, ErrnoText(spawn_err))});
  }
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (opt.limit.count() > 0) deadline = std::chrono::steady_clock::now() + opt.limit;
  auto status = Reap(pid, deadline, &killed);
  if (opt.killed != nullptr) *opt.killed = killed;
  if (output >= 0) {
    if (status && !killed && lseek(output, 0, SEEK_SET) == 0) {
      char buf[4096];
      for (;;) {
        const ssize_t n = read(output, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out->append(buf, static_cast<size_t>(n));
      }
    }
    close(output);
  }
  if (!status) return std::unexpected(status.error());
  if (killed) return std::unexpected(Error{fmt::format("killed after {} ms", opt.limit.count())});
  if (WIFEXITED(*status)) {
    if (WEXITSTATUS(*status) == 0) return {};
    return std::unexpected(Error{fmt::format("exit status {}", WEXITSTATUS(*status))});
  }
  if (WIFSIGNALED(*status)) return std::unexpected(Error{fmt::format("signal: {}", WTERMSIG(*status))});
  return std::unexpected(Error{"exec: unknown wait status"});
}

}  // namespace

std::expected<void, Error> RunProgram(const std::string& program, const std::vector<std::string>& args,
                                      const RunOptions& options) {
  return Run(program, args, nullptr, options);
}

std::expected<std::string, Error> RunProgramOutput(const std::string& program, const std::vector<std::string>& args,
                                                   const RunOptions& options) {
  std::string out;
  if (auto r = Run(program, args, &out, options); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace node::service
