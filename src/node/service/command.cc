#include "node/service/command.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <signal.h>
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

// The kernel's signal set: 64 signals.
constexpr size_t kKernelSigsetBytes = 8;
constexpr int kSignals = 64;

// What the child needs between clone and execve, all made ready by the
// parent: the child shares the parent's memory and may only make system calls.
struct ChildSetup {
  const char* file = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int stdio[3] = {-1, -1, -1};  // each at least 4: dup2 onto 0, 1, 2
  int keep = -1;                // at least 4, or -1: dup2 onto 3
  int max_fd = 0;               // closed from the first free one up to this where close_range is missing
  pid_t parent = 0;
  bool ignored[kSignals + 1] = {};  // signals the node ignores: they stay ignored
  sigset_t mask;                    // the parent thread's mask, restored before execve
  int error = 0;                    // set by the child when it cannot exec
};

#define PALUN_CHILD __attribute__((no_sanitize("address", "undefined", "thread")))

PALUN_CHILD int ChildFail(ChildSetup* c, int err) {
  c->error = err;
  syscall(SYS_exit, 127);
  return 127;
}

// The child: its standard descriptors, nothing else of the node's, a process
// group of its own, SIGKILL when the node dies, then execve. The node may
// die before the death signal is set; the parent check after it covers that.
// Raw system calls only: the parent's thread is stopped but its locks, errno
// and the sanitizers' state are shared.
PALUN_CHILD int ChildMain(void* arg) {
  auto* c = static_cast<ChildSetup*>(arg);
  for (int i = 0; i < 3; ++i) {
    if (syscall(SYS_dup2, c->stdio[i], i) < 0) return ChildFail(c, errno);
  }
  int first_closed = 3;
  if (c->keep >= 0) {
    if (syscall(SYS_dup2, c->keep, 3) < 0) return ChildFail(c, errno);
    first_closed = 4;
  }
#ifdef SYS_close_range
  if (syscall(SYS_close_range, first_closed, ~0U, 0) != 0)
#endif
  {
    for (int fd = first_closed; fd <= c->max_fd; ++fd) syscall(SYS_close, fd);
  }
  if (syscall(SYS_setpgid, 0, 0) != 0) return ChildFail(c, errno);
  if (syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) return ChildFail(c, errno);
  if (syscall(SYS_getppid) != c->parent) return ChildFail(c, ESRCH);  // the node died first
  // Handlers are the node's code: none may run in the child (all-zero is
  // SIG_DFL with no flags and an empty mask in every layout of the call).
  const uint64_t dfl[8] = {};
  for (int sig = 1; sig <= kSignals; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP || c->ignored[sig]) continue;
    syscall(SYS_rt_sigaction, sig, dfl, nullptr, kKernelSigsetBytes);
  }
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &c->mask, nullptr, kKernelSigsetBytes);
  syscall(SYS_execve, c->file, c->argv, c->envp);
  return ChildFail(c, errno);
}

// fd moved to a number of at least 4 (close-on-exec), so that the child's
// dup2 onto 0 to 3 never overwrites another of its sources; -1 on failure.
int AboveStdio(int fd) {
  if (fd < 0 || fd >= 4) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 4);
  const int err = errno;
  close(fd);
  errno = err;
  return moved;
}

// Starts file as ChildMain does, the parent's thread stopped until the child
// has exec'd or failed (clone with the parent's memory, as posix_spawn does,
// so a node with a thousand threads starts it as fast as an idle one). The
// child's pid, or the error that kept it from running.
std::expected<pid_t, Error> Spawn(const std::string& file, char* const* argv, const int (&stdio)[3], int keep) {
  ChildSetup setup;
  setup.file = file.c_str();
  setup.argv = argv;
  setup.envp = environ;
  std::copy(std::begin(stdio), std::end(stdio), std::begin(setup.stdio));
  setup.keep = keep;
  setup.max_fd = static_cast<int>(std::min<long>(sysconf(_SC_OPEN_MAX), 1 << 20));
  setup.parent = getpid();
  for (int sig = 1; sig <= kSignals; ++sig) {
    struct sigaction old {};
    setup.ignored[sig] = sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN;
  }
  // Every signal blocked until the child has reset its handlers.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &setup.mask);
  constexpr size_t kStack = 64 * 1024;
  void* stack = mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  pid_t pid = -1;
  int err = 0;
  if (stack == MAP_FAILED) {
    err = errno;
  } else {
    pid = clone(ChildMain, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &setup);
    err = errno;
    munmap(stack, kStack);
  }
  pthread_sigmask(SIG_SETMASK, &setup.mask, nullptr);
  if (pid < 0) return std::unexpected(Error{fmt::format("exec: {}: {}", file, ErrnoText(err))});
  if (setup.error != 0) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(Error{fmt::format("exec: {}: {}", file, ErrnoText(setup.error))});
  }
  return pid;
}

// RunProgram, with the program's standard output read into out when it is set.
// Its input and output are files in memory, so no pipe can hold the program
// or the node. The child is reaped before this returns, so the thread that
// started it (whose end would send the child its death signal) outlives it.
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
  // Each descriptor the child gets, closed here whatever happens.
  struct Fds {
    int fd[4] = {-1, -1, -1, -1};
    ~Fds() {
      for (int f : fd) {
        if (f >= 0) close(f);
      }
    }
  } fds;
  int& input = fds.fd[0];
  int& output = fds.fd[1];
  int& null = fds.fd[2];
  int& keep = fds.fd[3];
  null = AboveStdio(open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null < 0) return std::unexpected(Error{fmt::format("exec: /dev/null: {}", ErrnoText(errno))});
  if (!opt.input.empty()) {
    input = AboveStdio(MemoryFile(opt.input));
    if (input < 0) return std::unexpected(Error{fmt::format("exec: input: {}", ErrnoText(errno))});
  }
  if (out != nullptr) {
    output = AboveStdio(MemoryFile(""));
    if (output < 0) return std::unexpected(Error{fmt::format("exec: output: {}", ErrnoText(errno))});
  }
  if (opt.keep_fd >= 0) {
    keep = fcntl(opt.keep_fd, F_DUPFD_CLOEXEC, 4);
    if (keep < 0) return std::unexpected(Error{fmt::format("exec: kept descriptor: {}", ErrnoText(errno))});
  }
  const int stdio[3] = {input >= 0 ? input : null, output >= 0 ? output : null, null};
  auto spawned = Spawn(*file, argv.data(), stdio, keep);
  if (!spawned) return std::unexpected(spawned.error());
  const pid_t pid = *spawned;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (opt.limit.count() > 0) deadline = std::chrono::steady_clock::now() + opt.limit;
  auto status = Reap(pid, deadline, &killed);
  if (opt.killed != nullptr) *opt.killed = killed;
  if (output >= 0 && status && !killed && lseek(output, 0, SEEK_SET) == 0) {
    char buf[4096];
    for (;;) {
      const ssize_t n = read(output, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out->append(buf, static_cast<size_t>(n));
    }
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
