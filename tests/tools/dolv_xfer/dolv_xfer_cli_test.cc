// dolv_xfer as a user or a script meets it, over both backends on 127.0.0.1:
// help on standard output, failures named in words (the same words where the
// backends mean one situation), standard output that holds only JSON lines,
// figures of the run itself after a resume, and a last line on a signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "../../engine/ws/ws_test_util.h"
#include "../../engine/xfer_process.h"
#include "engine/bitmap.h"

// The in-process servers of some cases need both backends linked in.
extern "C" const DolvBackendOps *(*const volatile cli_vanq_hook)(void) = &v2_backend_ops;
extern "C" const DolvBackendOps *(*const volatile cli_ws_hook)(void) = &ws_backend_ops;

namespace {

using nlohmann::json;
using ws_test::Bytes;
using ws_test::kMiB;
using ws_test::Pattern;
using ws_test::TempDir;
using xfer_process::Exit;
using xfer_process::JsonLines;
using xfer_process::Slurp;
using xfer_process::Spawn;
using xfer_process::XferServer;

namespace fs = std::filesystem;

const std::string kName = "x.bin";
const std::vector<std::string> kBackends = {"vanq", "ws"};

size_t Count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Every line of the file is a JSON object: what a reader downstream parses.
void ExpectOnlyJsonLines(const std::string &path) {
  std::ifstream in(path);
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    EXPECT_TRUE(json::accept(line) && line.front() == '{') << path << ": " << line;
  }
  EXPECT_GT(lines, 0) << path;
}

// Blocks of name that the resume state in dir holds, in bytes; -1 without one.
long HeldBytes(const std::string &dir, const std::string &name) {
  StdStorageInfo info = testing_dolv::WholeFiles(dir);
  std::unique_ptr<IOUtilOps, void (*)(IOUtilOps *)> ops(std_storage_new(&info), std_storage_free);
  BitmapList *bm = LoadQMFFile(ops.get(), name.c_str());
  if (bm == nullptr) return -1;
  const long held = static_cast<long>(BitmapListGetCount(bm)) * bm->block_size;
  DestroyBitmapList(bm);
  return held;
}

class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xfer_process::Built()) GTEST_SKIP() << "dolv_xfer is not built here";
  }
  // dolv_xfer args run to its end: exit status; its output in out() and err().
  int Run(const std::vector<std::string> &args) { return Exit(Start(args)); }
  pid_t Start(const std::vector<std::string> &args) {
    return Spawn(args, outs_.path() + "/out", outs_.path() + "/err");
  }
  std::string out() const { return Slurp(outs_.path() + "/out"); }
  std::string err() const { return Slurp(outs_.path() + "/err"); }
  json LastLine() const {
    auto lines = JsonLines(outs_.path() + "/out");
    return lines.empty() ? json() : lines.back();
  }
  // Runs args until the resume state of kName in dir holds blocks, then sends
  // sig: the process must end with 128 + sig after an "interrupted" line,
  // which is returned.
  json Interrupt(const std::vector<std::string> &args, const std::string &dir, int sig) {
    const pid_t pid = Start(args);
    EXPECT_GT(pid, 0);
    if (pid <= 0) return json();
    const bool stored = testing_util::Eventually([&] { return HeldBytes(dir, kName) > 0; },
                                                 std::chrono::seconds(30));
    kill(pid, sig);
    EXPECT_EQ(Exit(pid), 128 + sig);
    EXPECT_TRUE(stored) << "no block was stored";
    const json line = LastLine();
    EXPECT_EQ(line.value("event", ""), "interrupted") << out();
    EXPECT_EQ(line.value("error", 0), DOLV_ERR_STOPPED);
    EXPECT_FALSE(line.value("message", "").empty());
    return line;
  }
  // dolv_xfer args run to its end in a mount namespace of its own with a
  // tmpfs of 1 MiB on dir: exit status, or kNoNamespace where none may be made.
  static constexpr int kNoNamespace = 77;
  int RunOnFullTmpfs(const std::vector<std::string> &args, const std::string &dir) {
    std::vector<std::string> all = {xfer_process::kXfer};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out_path = outs_.path() + "/out", err_path = outs_.path() + "/err";
    const pid_t pid = fork();
    if (pid == 0) {
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m") != 0)
        _exit(kNoNamespace);
      const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(kNoNamespace);
      execv(argv[0], argv.data());
      _exit(kNoNamespace);
    }
    return pid > 0 ? Exit(pid) : kNoNamespace;
  }
  static std::vector<std::string> Client(const std::string &cmd, const std::string &backend,
                                         uint16_t port) {
    return {cmd, "--backend", backend, "--host", "127.0.0.1", "--port", std::to_string(port)};
  }

  TempDir outs_;
};

TEST_F(Cli, HelpFormsPrintUsageOnStdoutAndExitZero) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> says;  // what the usage must explain
  };
  const std::vector<std::string> general = {"dolv_xfer serve", "dolv_xfer put", "dolv_xfer get"};
  const std::vector<std::string> client = {"--encrypt T", "1 AES-128", "3 AES-256",
                                           "--log-level L", "1 failures", "4 and traces",
                                           "--rate BPS"};
  const std::vector<std::string> serve = {"--limit N", "transfers served at once", "--count N",
                                          "end once N transfers have ended", "0 none",
                                          "1 failures"};
  const std::vector<Case> cases = {
      {{"--help"}, general},
      {{"-h"}, general},
      {{"help"}, general},
      {{"help", "put"}, client},
      {{"put", "--help"}, client},
      {{"put", "--host", "h", "-h"}, client},
      {{"put", "--no-such-option", "--help"}, client},
      {{"get", "-h"}, client},
      {{"serve", "--help"}, serve},
  };
  for (const Case &c : cases) {
    std::string args;
    for (const auto &a : c.args) args += a + " ";
    SCOPED_TRACE(args);
    EXPECT_EQ(Run(c.args), 0);
    const std::string text = out();
    EXPECT_EQ(text.rfind("usage:", 0), 0u) << text;
    for (const auto &s : c.says) EXPECT_NE(text.find(s), std::string::npos) << s;
    EXPECT_EQ(err(), "");
  }
  // A real mistake still fails, on standard error.
  EXPECT_EQ(Run({"put", "--port", "1"}), 2);
  EXPECT_EQ(out(), "");
  EXPECT_NE(err().find("usage:"), std::string::npos);
}

// Each situation on both backends: the numbers stay the backends' own, the
// JSON line and standard error name it with one sentence, the same on both.
TEST_F(Cli, FailuresCarryTheSameSentenceOnBothBackends) {
  TempDir served, cdir, gdir;
  cdir.Write(kName, Pattern(100000, 7));
  struct Case {
    std::string what;
    bool folder_gone;  // the server's folder is replaced by a file once it runs
    std::vector<std::string> args;
    std::map<std::string, int> error;  // by backend
  };
  const std::vector<Case> cases = {
      {"missing on the server", false, {"get", "--name", "missing.bin", "--dir", gdir.path()},
       {{"vanq", DOLV_ERR_REMOTE_NOT_FOUND}, {"ws", DOLV_ERR_NOT_FOUND}}},
      {"folder not writable", true, {"put", "--file", cdir.path() + "/" + kName},
       {{"vanq", DOLV_ERR_REMOTE_STORAGE}, {"ws", DOLV_ERR_NOT_FOUND}}},
      {"missing here", false, {"put", "--file", cdir.path() + "/missing.bin"},
       {{"vanq", DOLV_ERR_NOT_FOUND}, {"ws", DOLV_ERR_NOT_FOUND}}},
  };
  for (const Case &c : cases) {
    std::map<std::string, std::string> said;
    for (const std::string &b : kBackends) {
      SCOPED_TRACE(c.what + " over " + b);
      const std::string dir = served.path() + "/" + b;
      fs::remove_all(dir);
      fs::create_directory(dir);
      XferServer srv(dir, outs_.path() + "/srv.out", {}, b);
      ASSERT_TRUE(srv.ok());
      if (c.folder_gone) {
        // A folder the server cannot store in: its path names a file.
        fs::remove_all(dir);
        std::ofstream(dir) << "x";
      }
      std::vector<std::string> args = Client(c.args[0], b, srv.port());
      args.insert(args.end(), c.args.begin() + 1, c.args.end());
      EXPECT_EQ(Run(args), 1);
      const json line = LastLine();
      EXPECT_EQ(line.value("event", ""), "failed");
      EXPECT_EQ(line.value("error", 0), c.error.at(b));
      const std::string message = line.value("message", "");
      EXPECT_FALSE(message.empty()) << line.dump();
      EXPECT_EQ(Count(err(), message), 1u) << err();
      said[b] = message;
    }
    EXPECT_EQ(said["vanq"], said["ws"]) << c.what;
  }
}

// Traces go to standard error, under --log-level: a server and a get at
// level 4 write only JSON lines on standard output; a put at the default
// level writes no trace at all.
TEST_F(Cli, StandardOutputHoldsOnlyJsonLines) {
  for (const std::string &b : kBackends) {
    SCOPED_TRACE(b);
    TempDir served, cdir, gdir;
    cdir.Write(kName, Pattern(300000, 3));
    const std::string srv_out = outs_.path() + "/srv.out";
    XferServer srv(served.path(), srv_out, {"--count", "2", "--log-level", "4"}, b);
    ASSERT_TRUE(srv.ok());
    std::vector<std::string> put = Client("put", b, srv.port());
    put.insert(put.end(), {"--file", cdir.path() + "/" + kName});
    ASSERT_EQ(Run(put), 0);
    ExpectOnlyJsonLines(outs_.path() + "/out");
    EXPECT_EQ(err(), "");
    std::vector<std::string> get = Client("get", b, srv.port());
    get.insert(get.end(), {"--name", kName, "--dir", gdir.path(), "--log-level", "4"});
    ASSERT_EQ(Run(get), 0);
    ExpectOnlyJsonLines(outs_.path() + "/out");
    EXPECT_NE(err().find("StdStorage"), std::string::npos) << "level 4 shows the storage's traces";
    EXPECT_EQ(srv.Wait(), 0);
    ExpectOnlyJsonLines(srv_out);
    EXPECT_EQ(gdir.Read(kName), cdir.Read(kName));
  }
}

// A put stopped by SIGINT part-way prints an "interrupted" line and exits
// non-zero; the put run again counts only what it moved and says where it
// resumed from.
TEST_F(Cli, InterruptedPutThenResumedCountsOnlyThisRun) {
  for (const std::string &b : kBackends) {
    SCOPED_TRACE(b);
    TempDir served, cdir;
    const long size = 4 * kMiB + 321;
    cdir.Write(kName, Pattern(static_cast<size_t>(size), 11));
    XferServer srv(served.path(), outs_.path() + "/srv.out", {}, b);
    ASSERT_TRUE(srv.ok());
    std::vector<std::string> put = Client("put", b, srv.port());
    put.insert(put.end(), {"--file", cdir.path() + "/" + kName});
    std::vector<std::string> slow = put;
    slow.insert(slow.end(), {"--rate", "8M"});
    const json stopped = Interrupt(slow, served.path(), SIGINT);
    EXPECT_LT(stopped.value("bytes", size), size);
    EXPECT_NE(err().find("put interrupted"), std::string::npos) << err();

    // The server's side has ended (its line is out): its resume state is final.
    EXPECT_TRUE(testing_util::Eventually(
        [&] { return !JsonLines(outs_.path() + "/srv.out").empty(); }, std::chrono::seconds(30)));
    const long kept = HeldBytes(served.path(), kName);
    ASSERT_GT(kept, 0);
    ASSERT_EQ(Run(put), 0);
    const json done = LastLine();
    ASSERT_EQ(done.value("event", ""), "completed") << out();
    EXPECT_EQ(done.value("bytes", 0L), size);
    EXPECT_EQ(done.value("resumed_from", -1L), kept);
    EXPECT_EQ(done.value("payload", 0L), size - kept);
    const double moved_bits = done.value("goodput_bps", 0.0) * done.value("seconds", 0.0);
    EXPECT_NEAR(moved_bits, 8.0 * static_cast<double>(size - kept), 8.0) << done.dump();
    EXPECT_EQ(served.Read(kName), cdir.Read(kName));
  }
}

// SIGTERM stops a get the same way.
TEST_F(Cli, TerminatedGetPrintsInterruptedLine) {
  for (const std::string &b : kBackends) {
    SCOPED_TRACE(b);
    TempDir served, gdir;
    const long size = 4 * kMiB + 321;
    served.Write(kName, Pattern(static_cast<size_t>(size), 13));
    XferServer srv(served.path(), outs_.path() + "/srv.out", {}, b);
    ASSERT_TRUE(srv.ok());
    std::vector<std::string> get = Client("get", b, srv.port());
    get.insert(get.end(), {"--name", kName, "--dir", gdir.path(), "--rate", "8M"});
    const json stopped = Interrupt(get, gdir.path(), SIGTERM);
    EXPECT_GT(stopped.value("bytes", 0L), 0);
    EXPECT_LT(stopped.value("bytes", size), size);
  }
}

// The longest transfer name (250 bytes, whose resume file ".NAME.qmf" is a
// 255-byte file name) is stored and fetched on both backends, in folders with
// long paths; one byte more is refused before anything is sent, with the
// limit in the message.
TEST_F(Cli, NameAtTheLimitIsStoredAndOneOverIsRefused) {
  const std::string longest(DOLV_TRANSFER_NAME_MAX, 'n');
  ASSERT_EQ(longest.size(), 250u);
  for (const std::string &b : kBackends) {
    SCOPED_TRACE(b);
    TempDir served, cdir, gdir;
    const std::string deep = served.path() + "/" + std::string(100, 'd');
    fs::create_directory(deep);
    cdir.Write(longest, Pattern(70000, 17));
    cdir.Write(longest + "x", Pattern(10, 1));
    XferServer srv(deep, outs_.path() + "/srv.out", {}, b);
    ASSERT_TRUE(srv.ok());
    std::vector<std::string> put = Client("put", b, srv.port());
    put.insert(put.end(), {"--file", cdir.path() + "/" + longest});
    ASSERT_EQ(Run(put), 0) << out() << err();
    std::vector<std::string> get = Client("get", b, srv.port());
    get.insert(get.end(), {"--name", longest, "--dir", gdir.path()});
    ASSERT_EQ(Run(get), 0) << out() << err();
    EXPECT_EQ(gdir.Read(longest), cdir.Read(longest));
    for (const std::string cmd : {"put", "get"}) {
      std::vector<std::string> over = Client(cmd, b, srv.port());
      if (cmd == "put") {
        over.insert(over.end(), {"--file", cdir.path() + "/" + longest + "x"});
      } else {
        over.insert(over.end(), {"--name", longest + "x", "--dir", gdir.path()});
      }
      EXPECT_EQ(Run(over), 2) << cmd;
      EXPECT_EQ(out(), "");
      EXPECT_NE(err().find("at most 250 bytes"), std::string::npos) << err();
    }
  }
}

// serve prints a line for every transfer it refuses at its handshake (a get
// of a missing file, a put into a folder that cannot hold it) and counts it
// toward --count, on both backends.
TEST_F(Cli, ServePrintsRefusalsAndCountsThem) {
  for (const std::string &b : kBackends) {
    SCOPED_TRACE(b);
    TempDir base, cdir, gdir;
    const std::string dir = base.path() + "/served";
    fs::create_directory(dir);
    cdir.Write(kName, Pattern(5000, 9));
    const std::string srv_out = outs_.path() + "/srv.out";
    XferServer srv(dir, srv_out, {"--count", "2"}, b);
    ASSERT_TRUE(srv.ok());
    std::vector<std::string> get = Client("get", b, srv.port());
    get.insert(get.end(), {"--name", "missing.bin", "--dir", gdir.path()});
    EXPECT_EQ(Run(get), 1);
    fs::remove_all(dir);
    std::ofstream(dir) << "x";
    std::vector<std::string> put = Client("put", b, srv.port());
    put.insert(put.end(), {"--file", cdir.path() + "/" + kName});
    EXPECT_EQ(Run(put), 1);
    ASSERT_TRUE(testing_util::Eventually([&] { return JsonLines(srv_out).size() >= 2; },
                                         std::chrono::seconds(20)))
        << "no line for the refusals";
    EXPECT_EQ(srv.Wait(), 0) << "two refusals end a server of --count 2";
    ExpectOnlyJsonLines(srv_out);
    const auto lines = JsonLines(srv_out);
    ASSERT_EQ(lines.size(), 2u);
    const std::vector<std::pair<std::string, std::string>> want = {{"missing.bin", "get"}, {kName, "put"}};
    for (size_t i = 0; i < lines.size(); ++i) {
      SCOPED_TRACE(lines[i].dump());
      EXPECT_EQ(lines[i].value("name", ""), want[i].first);
      EXPECT_EQ(lines[i].value("event", ""), "refused");
      EXPECT_EQ(lines[i].value("direction", ""), want[i].second);
      EXPECT_NE(lines[i].value("error", 0), 0);
      EXPECT_FALSE(lines[i].value("message", "").empty());
    }
    // A folder that cannot hold the file is the server's own -484 on both.
    EXPECT_EQ(lines[1].value("error", 0), DOLV_ERR_STORAGE);
  }
}

// serve stops at start when its folder cannot be served, and ends with
// 128 + N on signal N, as the usage says.
TEST_F(Cli, ServeChecksItsFolderAndEndsWithTheSignalsStatus) {
  TempDir served;
  served.Write("file", Pattern(10, 1));
  for (const std::string &dir : {served.path() + "/missing", served.path() + "/file"}) {
    SCOPED_TRACE(dir);
    const pid_t pid = Start({"serve", "--port", std::to_string(xfer_process::FreePortFor("vanq")), "--dir", dir});
    ASSERT_GT(pid, 0);
    int status = 0;
    // As long as XferServer gives a sanitizer build on busy cores to start.
    if (!testing_util::Eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(60))) {
      kill(pid, SIGKILL);
      Exit(pid);
      ADD_FAILURE() << "serve started over a folder it cannot serve";
      continue;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
    EXPECT_EQ(out(), "");
    EXPECT_NE(err().find("cannot serve --dir"), std::string::npos) << err();
  }
  for (const std::string &b : kBackends) {
    for (const int sig : {SIGINT, SIGTERM}) {
      SCOPED_TRACE(b + " " + std::to_string(sig));
      const uint16_t port = xfer_process::FreePortFor(b);
      const pid_t pid = Start({"serve", "--backend", b, "--port", std::to_string(port), "--dir", served.path()});
      ASSERT_GT(pid, 0);
      EXPECT_TRUE(testing_util::Eventually([&] { return xfer_process::Listening(port, b); },
                                           std::chrono::seconds(60)));
      kill(pid, sig);
      EXPECT_EQ(Exit(pid), 128 + sig);
    }
  }
}

// A port another running server listens on is refused as in use on both
// backends (the websocket one waited for it and then said "network failure").
TEST_F(Cli, PortInUseIsSaid) {
  TempDir served;
  for (const std::string &b : kBackends) {
    SCOPED_TRACE(b);
    XferServer first(served.path(), outs_.path() + "/first.out", {}, b);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(Run({"serve", "--backend", b, "--port", std::to_string(first.port()), "--dir", served.path()}), 2);
    EXPECT_NE(err().find("in use"), std::string::npos) << err();
    EXPECT_NE(err().find(std::to_string(DOLV_ERR_BIND)), std::string::npos) << err();
  }
}

// A handshake that nothing answers names the server and the wait, on both
// backends (a get over one, a put over the other).
TEST_F(Cli, UnansweredHandshakeNamesTheServer) {
  TempDir cdir;
  cdir.Write(kName, Pattern(10, 1));
  for (const std::string &b : kBackends) {
    SCOPED_TRACE(b);
    const uint16_t port = xfer_process::FreePortFor(b);
    std::vector<std::string> args = Client(b == "vanq" ? "get" : "put", b, port);
    if (b == "vanq") {
      args.insert(args.end(), {"--name", kName, "--dir", cdir.path()});
    } else {
      args.insert(args.end(), {"--file", cdir.path() + "/" + kName});
    }
    EXPECT_EQ(Run(args), 1);
    const json line = LastLine();
    EXPECT_EQ(line.value("error", 0), DOLV_ERR_NO_ANSWER);
    const std::string message = line.value("message", "");
    const std::string want = "no answer from 127.0.0.1:" + std::to_string(port) + " to the handshake in ";
    EXPECT_EQ(message.rfind(want, 0), 0u) << message;
    EXPECT_NE(message.find(" s: nothing listens there, or something drops it"), std::string::npos)
        << message;
    EXPECT_EQ(message.find("bandwidth test"), std::string::npos) << message;
    EXPECT_EQ(Count(err(), message), 1u) << err();
  }
}

// A get that its local storage fails names the file and the system's reason
// on both backends: a missing folder, a folder or a link at the name, a full
// disk (a tmpfs in a mount namespace of its own, where one may be made).
TEST_F(Cli, LocalFailureOfAGetNamesThePathAndTheReason) {
  TempDir served, base;
  served.Write(kName, Pattern(size_t(3 * kMiB), 5));
  struct Case {
    std::string what;
    std::string dir;     // the get's --dir
    std::string reason;  // in the message, after the path
  };
  const std::string full = base.path() + "/full";
  const std::vector<Case> cases = {
      {"missing folder", base.path() + "/missing", "No such file or directory"},
      {"folder at the name", base.path() + "/folder", "Is a directory"},
      {"link at the name", base.path() + "/link", "a symbolic link stands at the name"},
      {"full disk", full, "No space left on device"},
  };
  fs::create_directories(base.path() + "/folder/" + kName);
  fs::create_directories(base.path() + "/link");
  fs::create_symlink(base.path() + "/elsewhere", base.path() + "/link/" + kName);
  fs::create_directories(full);
  for (const std::string &b : kBackends) {
    XferServer srv(served.path(), outs_.path() + "/srv.out", {}, b);
    ASSERT_TRUE(srv.ok());
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what + " over " + b);
      std::vector<std::string> args = Client("get", b, srv.port());
      args.insert(args.end(), {"--name", kName, "--dir", c.dir});
      if (c.dir == full) {
        const int rc = RunOnFullTmpfs(args, full);
        if (rc == kNoNamespace) {
          std::cout << "skipped: private mount namespaces are not allowed here\n";
          continue;
        }
        EXPECT_EQ(rc, 1);
      } else {
        EXPECT_EQ(Run(args), 1);
      }
      const json line = LastLine();
      EXPECT_EQ(line.value("error", 0), DOLV_ERR_STORAGE);
      const std::string message = line.value("message", "");
      EXPECT_NE(message.find(c.dir + "/" + kName + ": " + c.reason), std::string::npos) << message;
      EXPECT_EQ(Count(err(), message), 1u) << err();
    }
  }
}

// A host name that does not resolve is said so, with the resolver's reason.
// (A label over 63 bytes is refused by the resolver before any query.)
TEST_F(Cli, UnresolvableHostIsSaidSo) {
  TempDir cdir;
  cdir.Write(kName, Pattern(10, 1));
  const std::string host = std::string(64, 'h') + ".invalid";
  for (const std::string &b : kBackends) {
    SCOPED_TRACE(b);
    EXPECT_EQ(Run({"put", "--backend", b, "--host", host, "--port", "9", "--file", cdir.path() + "/" + kName}), 1);
    const json line = LastLine();
    EXPECT_EQ(line.value("event", ""), "failed");
    EXPECT_NE(line.value("message", "").find("does not resolve"), std::string::npos) << line.dump();
    EXPECT_NE(err().find("does not resolve"), std::string::npos) << err();
  }
}

}  // namespace

namespace {

// A put whose own file cannot be read names its path and the system's
// reason, as a get's local failure does, on both backends alike.
TEST_F(Cli, LocalFailureOfAPutNamesThePathAndTheReason) {
  TempDir cdir;
  fs::create_directory(cdir.path() + "/folder");
  const struct {
    std::string what, file, reason;
  } cases[] = {
      {"missing file", "missing.bin", "No such file or directory"},
      {"a folder", "folder", "Is a directory"},
  };
  for (const auto &c : cases) {
    std::map<std::string, std::string> said;
    for (const std::string &b : kBackends) {
      SCOPED_TRACE(c.what + " over " + b);
      // Nothing is sent: no server is needed.
      std::vector<std::string> args = Client("put", b, xfer_process::FreePortFor(b));
      args.insert(args.end(), {"--file", cdir.path() + "/" + c.file});
      EXPECT_EQ(Run(args), 1);
      const json line = LastLine();
      EXPECT_EQ(line.value("error", 0), DOLV_ERR_NOT_FOUND);
      const std::string message = line.value("message", "");
      EXPECT_NE(message.find(cdir.path() + "/" + c.file + ": " + c.reason), std::string::npos)
          << message;
      EXPECT_EQ(Count(err(), message), 1u) << err();
      said[b] = message;
    }
    EXPECT_EQ(said["vanq"], said["ws"]);
  }
}

// A name that cannot name a transfer is a usage error (exit 2) that names
// the cause, before anything is sent, as a name over 250 bytes is.
TEST_F(Cli, NamesThatCannotNameATransferAreUsageErrors) {
  TempDir cdir;
  cdir.Write(kName, Pattern(10, 1));
  const struct {
    std::string name, cause;
  } cases[] = {
      {"a/b", "holds a '/'"},
      {"..", "name folders"},
      {".", "name folders"},
      {"", "empty"},
      {"." + kName + ".qmf", "resume file"},
  };
  for (const auto &c : cases) {
    for (const std::string cmd : {"put", "get"}) {
      SCOPED_TRACE(cmd + " --name '" + c.name + "'");
      std::vector<std::string> args = Client(cmd, "vanq", 9);
      if (cmd == "put") args.insert(args.end(), {"--file", cdir.path() + "/" + kName});
      if (cmd == "get") args.insert(args.end(), {"--dir", cdir.path()});
      args.insert(args.end(), {"--name", c.name});
      EXPECT_EQ(Run(args), 2);
      EXPECT_EQ(out(), "");
      EXPECT_NE(err().find("cannot name a transfer: "), std::string::npos) << err();
      EXPECT_NE(err().find(c.cause), std::string::npos) << err();
      EXPECT_NE(err().find("\"" + c.name + "\""), std::string::npos) << err();
    }
  }
  // A put's default name is its file's: a path ending in ".." is no name.
  EXPECT_EQ(Run({"put", "--host", "127.0.0.1", "--port", "9", "--file", cdir.path() + "/.."}), 2);
  EXPECT_NE(err().find("name folders"), std::string::npos) << err();
}

// A server that serves only the other direction refuses as it refuses a
// wrong token (what peers understand on the wire): the client's sentence
// names both causes and the direction the server may take, on both backends.
TEST_F(Cli, RefusalNamesTheOtherDirectionBesideTheToken) {
  TempDir served, gdir;
  served.Write(kName, Pattern(5000, 3));
  for (const uint32_t backend : {DOLV_BACKEND_VANQ, DOLV_BACKEND_WS}) {
    const std::string b = backend == DOLV_BACKEND_VANQ ? "vanq" : "ws";
    for (const int serves : {0, 1}) {  // 1: only peers that send (an upload task's port)
      SCOPED_TRACE(b + (serves == 1 ? " upload port" : " download port"));
      ws_test::Server srv(testing_dolv::WholeFiles(served.path()), 0, serves, 0, backend);
      ASSERT_TRUE(srv.ok());
      std::vector<std::string> args = Client(serves == 1 ? "get" : "put", b, srv.port());
      if (serves == 1) {
        args.insert(args.end(), {"--name", kName, "--dir", gdir.path()});
      } else {
        args.insert(args.end(), {"--file", served.path() + "/" + kName});
      }
      EXPECT_EQ(Run(args), 1);
      const std::string message = LastLine().value("message", "");
      EXPECT_NE(message.find("the token does not match the name"), std::string::npos) << message;
      EXPECT_NE(message.find(serves == 1 ? "takes only puts" : "takes only gets"), std::string::npos)
          << message;
    }
  }
}

// serve refusing a put into a full folder names the file's path and the
// system's reason (a tmpfs of 1 MiB in a mount namespace of its own, where
// one may be made), on both backends.
TEST_F(Cli, ServeNamesAFullFolderWithPathAndReason) {
  TempDir base, cdir;
  cdir.Write(kName, Pattern(size_t(3 * kMiB), 19));
  const std::string full = base.path() + "/full";
  fs::create_directories(full);
  for (const std::string &b : kBackends) {
    SCOPED_TRACE(b);
    const uint16_t port = xfer_process::FreePortFor(b);
    const std::string srv_out = outs_.path() + "/srv.out";
    const pid_t srv = fork();
    if (srv == 0) {
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("tmpfs", full.c_str(), "tmpfs", 0, "size=1m") != 0)
        _exit(kNoNamespace);
      const int out = open(srv_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0 || dup2(out, 1) < 0) _exit(kNoNamespace);
      execl(xfer_process::kXfer.c_str(), xfer_process::kXfer.c_str(), "serve", "--backend", b.c_str(),
            "--port", std::to_string(port).c_str(), "--dir", full.c_str(), "--count", "1", nullptr);
      _exit(kNoNamespace);
    }
    ASSERT_GT(srv, 0);
    int status = 0;
    const bool up = testing_util::Eventually(
        [&] { return xfer_process::Listening(port, b) || waitpid(srv, &status, WNOHANG) == srv; },
        std::chrono::seconds(30));
    if (up && !xfer_process::Listening(port, b) && WIFEXITED(status) &&
        WEXITSTATUS(status) == kNoNamespace) {
      std::cout << "skipped: private mount namespaces are not allowed here\n";
      return;
    }
    ASSERT_TRUE(up);
    std::vector<std::string> put = Client("put", b, port);
    put.insert(put.end(), {"--file", cdir.path() + "/" + kName});
    EXPECT_EQ(Run(put), 1);
    EXPECT_EQ(Exit(srv), 0) << "a refusal ends a server of --count 1";
    const auto lines = JsonLines(srv_out);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].value("event", ""), "refused");
    EXPECT_EQ(lines[0].value("error", 0), DOLV_ERR_STORAGE);
    const std::string message = lines[0].value("message", "");
    EXPECT_NE(message.find(full + "/" + kName + ": No space left on device"), std::string::npos)
        << message;
  }
}

// serve's line of a get it served gives the payload it moved, the client's
// own figure: all of the file at first, what was missing after a resume.
TEST_F(Cli, ServeLineOfAGetGivesItsPayload) {
  for (const std::string &b : kBackends) {
    SCOPED_TRACE(b);
    TempDir served, gdir;
    const long size = 4 * kMiB + 321;
    served.Write(kName, Pattern(static_cast<size_t>(size), 23));
    const std::string srv_out = outs_.path() + "/srv.out";
    XferServer srv(served.path(), srv_out, {}, b);
    ASSERT_TRUE(srv.ok());
    std::vector<std::string> get = Client("get", b, srv.port());
    get.insert(get.end(), {"--name", kName, "--dir", gdir.path()});
    std::vector<std::string> slow = get;
    slow.insert(slow.end(), {"--rate", "8M"});
    Interrupt(slow, gdir.path(), SIGINT);
    ASSERT_TRUE(testing_util::Eventually([&] { return JsonLines(srv_out).size() == 1; },
                                         std::chrono::seconds(30)));
    ASSERT_EQ(Run(get), 0) << out();
    const json client = LastLine();
    ASSERT_TRUE(testing_util::Eventually([&] { return JsonLines(srv_out).size() == 2; },
                                         std::chrono::seconds(30)));
    const json served_line = JsonLines(srv_out)[1];
    EXPECT_EQ(served_line.value("event", ""), "completed") << served_line.dump();
    const long resumed = client.value("resumed_from", -1L);
    EXPECT_GT(resumed, 0);
    EXPECT_EQ(served_line.value("payload", -1L), size - resumed) << served_line.dump();
    EXPECT_EQ(client.value("payload", -1L), size - resumed) << client.dump();
    EXPECT_EQ(gdir.Read(kName), served.Read(kName));
  }
}

}  // namespace
