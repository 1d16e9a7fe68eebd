// Facade, registry, engine log, secrets, peer token and key derivation.
#include "dolv.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engine/engine_log.h"
#include "engine/secrets.h"
#include "log_capture.h"

namespace {

// Layouts that cross the interface.
static_assert(sizeof(DolvStat) == 136);
// The DolvStat, DolvAuthBlob, DolvBackendOps, IOUtilOps and StdStorageInfo sizes and offsets are
// pinned so that a change to a shared struct fails at compile time rather than shifting fields
// that code on the other side of the interface reads.
static_assert(offsetof(DolvStat, rtt) == 64);
static_assert(offsetof(DolvStat, state) == 88);
static_assert(offsetof(DolvStat, totalPack) == 96);
static_assert(offsetof(DolvStat, totalLost) == 104);
static_assert(offsetof(DolvStat, totalBytes) == 112);
static_assert(offsetof(DolvStat, totalPayload) == 128);
static_assert(sizeof(DolvAuthBlob) == 132);
// DolvBackendOps is a table of 17 function pointers, with registNotifier last; kFakeOps below
// fills them in the same order.
static_assert(sizeof(DolvBackendOps) == 17 * sizeof(void *));
static_assert(offsetof(DolvBackendOps, registNotifier) == 16 * sizeof(void *));
static_assert(sizeof(IOUtilOps) == 11 * sizeof(void *));
static_assert(offsetof(IOUtilOps, pPrivData) == 10 * sizeof(void *));
static_assert(offsetof(StdStorageInfo, is_no_slice) == 256);
static_assert(offsetof(StdStorageInfo, filemode) == 516);
static_assert(offsetof(StdStorageInfo, filesize) == 520);
static_assert(offsetof(StdStorageInfo, seg_cnt) == 540);

// ---------------------------------------------------------------------------
// A backend that records what reaches it.

struct FakeObj {
  // Role the fake open slot received; it stays -1 for objects created directly by a test.
  int role = -1;
  // Each forwarded call is recorded as text with its arguments, so a test can compare the whole
  // sequence in one check.
  std::vector<std::string> calls;
  // Copy of the table that setCallbacks received, read after the caller has freed its own table.
  IOUtilOps storage{};
  // A nonzero value makes the fake close keep the object alive and return that code.
  int close_rc = 0;
  // Returned by the fake accept; a null value makes accept report no transfer.
  void *accept_result = nullptr;
};

FakeObj *Obj(void *impl) { return static_cast<FakeObj *>(impl); }
// Set by a test to make the fake open slot fail, so the facade's open-failure path can be checked.
bool g_open_fails = false;

const DolvBackendOps kFakeOps = {
    [](int role) -> void * {
      // Returning null here stands for a backend that could not create its object.
      if (g_open_fails) return nullptr;
      auto *o = new FakeObj;
      o->role = role;
      return o;
    },
    [](void *impl) {
      // The object is deleted only when the close code is 0; otherwise "close" is recorded, so a
      // later call can still reach the object.
      int rc = Obj(impl)->close_rc;
      if (rc == 0) delete Obj(impl);
      else Obj(impl)->calls.push_back("close");
      return rc;
    },
    [](void *impl, IOUtilOps ops) {
      Obj(impl)->storage = ops;
      // Each slot returns its own negative code, from -11 to -23, so a test can tell that the
      // facade passed back the backend's value rather than one of its own.
      return -11;
    },
    [](void *impl, const char *dev) {
      Obj(impl)->calls.push_back(std::string("addInterface ") + dev);
      return -12;
    },
    [](void *impl, const char *dev, uint16_t port) {
      Obj(impl)->calls.push_back("addInterface2 " + std::string(dev) + " " + std::to_string(port));
      return -13;
    },
    [](void *impl, const char *addr, uint16_t port) {
      Obj(impl)->calls.push_back("bind " + std::string(addr) + " " + std::to_string(port));
      return -14;
    },
    [](void *impl, int max) {
      Obj(impl)->calls.push_back("listen " + std::to_string(max));
      return -15;
    },
    [](void *impl, int timeout) -> void * {
      Obj(impl)->calls.push_back("accept " + std::to_string(timeout));
      return Obj(impl)->accept_result;
    },
    [](void *impl, const char *addr, uint16_t port, const char *name, long off, long size) {
      Obj(impl)->calls.push_back("putFile " + std::string(addr) + " " + std::to_string(port) +
                                 " " + name + " " + std::to_string(off) + " " +
                                 std::to_string(size));
      return -16;
    },
    [](void *impl, const char *addr, uint16_t port, const char *name) {
      Obj(impl)->calls.push_back("getFile " + std::string(addr) + " " + std::to_string(port) +
                                 " " + name);
      return -17;
    },
    [](void *impl, int opt, const void *value, int len) {
      // The value is read as an int, so callers of setOpt in these tests always pass an int
      // pointer.
      Obj(impl)->calls.push_back("setOpt " + std::to_string(opt) + " " +
                                 std::to_string(*static_cast<const int *>(value)) + " " +
                                 std::to_string(len));
      return -18;
    },
    [](void *impl, int opt, void *out, int len) {
      Obj(impl)->calls.push_back("getOpt " + std::to_string(opt) + " " + std::to_string(len));
      *static_cast<int *>(out) = 77;
      return -19;
    },
    [](void *impl) {
      Obj(impl)->calls.push_back("stopFile");
      return -20;
    },
    [](void *impl, char *buf, int len) {
      Obj(impl)->calls.push_back("getName " + std::to_string(len));
      // snprintf truncates to len, so "seg-1" fits in any buffer of at least 6 bytes.
      snprintf(buf, static_cast<size_t>(len), "seg-1");
      return -21;
    },
    [](void *) { return -22; },
    [](void *) { return DOLV_EVENT_COMPLETED; },
    [](void *impl, DolvNotifyCallback, void *user) {
      // The user pointer is printed as a C string, which is why the forwarding test passes "u" as
      // user data.
      Obj(impl)->calls.push_back(std::string("registNotifier ") + static_cast<const char *>(user));
      return -23;
    },
};

class DolvFacade : public ::testing::Test {
 protected:
  // Registers the fake table under the VANQ type once for the whole suite; every dolv_open of that
  // type then reaches kFakeOps.
  static void SetUpTestSuite() {
    dolv_global_init();
    int rc = dolv_backend_register(DOLV_BACKEND_VANQ, &kFakeOps);
    ASSERT_TRUE(rc == 0 || rc == -2);  // -2: already there from an earlier repeat
  }
};

// Every facade call, as a function of the handle only.
const std::vector<std::pair<std::string, std::function<int(DolvHandle)>>> kCalls = {
    {"close", [](DolvHandle h) { return dolv_close(h); }},
    {"setCallbacks", [](DolvHandle h) { IOUtilOps o{}; return dolv_setCallbacks(h, &o); }},
    {"addInterface", [](DolvHandle h) { return dolv_addInterface(h, "lo"); }},
    {"addInterface2", [](DolvHandle h) { return dolv_addInterface2(h, "lo", 1); }},
    {"bind", [](DolvHandle h) { return dolv_bind(h, "127.0.0.1", 1); }},
    {"listen", [](DolvHandle h) { return dolv_listen(h, 5); }},
    {"putFile", [](DolvHandle h) { return dolv_putFile(h, "127.0.0.1", 1, "f", 0, 1); }},
    {"getFile", [](DolvHandle h) { return dolv_getFile(h, "127.0.0.1", 1, "f"); }},
    {"setOpt", [](DolvHandle h) { int v = 1; return dolv_setOpt(h, 5, &v, 4); }},
    {"getOpt", [](DolvHandle h) { int v = 0; return dolv_getOpt(h, 5, &v, 4); }},
    {"stopPutFile", [](DolvHandle h) { return dolv_stopPutFile(h); }},
    {"stopGetFile", [](DolvHandle h) { return dolv_stopGetFile(h); }},
    {"wait", [](DolvHandle h) { return dolv_wait(h); }},
    {"registNotifier", [](DolvHandle h) { return dolv_registNotifier(h, nullptr, nullptr); }},
    {"getName", [](DolvHandle h) { char b[8]; return dolv_getName(h, b, 8); }},
    {"getLastError", [](DolvHandle h) { return dolv_getLastError(h); }},
};

// Three handles that cannot forward are tried: a null handle, a handle whose ops pointer is null,
// and a handle whose table has only null slots. Every call must return UNSUPPORTED, and accept
// must return null.
TEST_F(DolvFacade, MissingHandleTableOrSlotIsUnsupported) {
  FakeObj obj;
  const DolvBackendOps empty{};
  // DolvHandleData is initialised as {type, impl, ops}, the order the registry test also relies
  // on.
  DolvHandleData no_ops{0, &obj, nullptr};
  DolvHandleData empty_slots{0, &obj, &empty};
  for (DolvHandle h : {static_cast<DolvHandle>(nullptr), &no_ops, &empty_slots}) {
    for (const auto &[name, call] : kCalls)
      EXPECT_EQ(call(h), DOLV_ERR_UNSUPPORTED) << name << " handle " << h;
    EXPECT_EQ(dolv_accept(h, 1), nullptr);
  }
  // An empty record proves that no call reached the object behind either non-null handle.
  EXPECT_TRUE(obj.calls.empty());
  EXPECT_EQ(dolv_get_backend(nullptr), DOLV_ERR_INVALID_ARG);
  // The backend type is read from the handle even when all of its slots are null; only a null
  // handle is refused.
  EXPECT_EQ(dolv_get_backend(&empty_slots), 0);
}

TEST_F(DolvFacade, ForwardsEverySlotWithItsArguments) {
  DolvHandle h = dolv_open(DOLV_ROLE_SERVER, DOLV_BACKEND_VANQ);
  ASSERT_NE(h, nullptr);
  FakeObj *o = Obj(h->impl);
  // DOLV_ROLE_SERVER reaches the backend as 1, and DOLV_ROLE_CLIENT as 0 in the close test.
  EXPECT_EQ(o->role, 1);
  EXPECT_EQ(dolv_get_backend(h), 0);
  EXPECT_EQ(h->ops, &kFakeOps);

  // The storage table reaches the backend by value.
  int priv = 0;
  // The table is heap-allocated and deleted before it is checked, so under ASan the check at 190
  // passes only if the backend kept its own copy.
  auto *ops = new IOUtilOps{};
  ops->pPrivData = &priv;
  EXPECT_EQ(dolv_setCallbacks(h, ops), -11);
  delete ops;
  EXPECT_EQ(o->storage.pPrivData, &priv);
  // A null table is refused before the backend is reached, so it adds nothing to the record.
  EXPECT_EQ(dolv_setCallbacks(h, nullptr), DOLV_ERR_INVALID_ARG);

  int v = 4096, out = 0;
  char name[16];
  char user[] = "u";
  EXPECT_EQ(dolv_addInterface(h, "eth0"), -12);
  EXPECT_EQ(dolv_addInterface2(h, "eth1", 4000), -13);
  EXPECT_EQ(dolv_bind(h, "0.0.0.0", 65535), -14);
  EXPECT_EQ(dolv_listen(h, 5), -15);
  // Both the offset 5000000000 and the size 8053063680 exceed 2147483647, so the recorded text
  // shows whether the long arguments crossed the facade untruncated.
  EXPECT_EQ(dolv_putFile(h, "127.0.0.1", 9, "a-1", 5000000000L, 8053063680L), -16);
  EXPECT_EQ(dolv_getFile(h, "127.0.0.1", 9, "a-2"), -17);
  EXPECT_EQ(dolv_setOpt(h, DOLV_OPT_BLOCK_SIZE, &v, 4), -18);
  EXPECT_EQ(dolv_getOpt(h, DOLV_OPT_BLOCK_SIZE, &out, 4), -19);
  EXPECT_EQ(out, 77);
  EXPECT_EQ(dolv_stopPutFile(h), -20);
  // stopPutFile and stopGetFile share the single stopFile slot, which is why "stopFile" appears
  // twice in the expected record.
  EXPECT_EQ(dolv_stopGetFile(h), -20);
  EXPECT_EQ(dolv_getName(h, name, sizeof name), -21);
  EXPECT_STREQ(name, "seg-1");
  EXPECT_EQ(dolv_getLastError(h), -22);
  EXPECT_EQ(dolv_wait(h), DOLV_EVENT_COMPLETED);
  EXPECT_EQ(dolv_registNotifier(h, nullptr, user), -23);
  // With accept_result still null, accept returns no handle, but the timeout of 2000000 is still
  // recorded.
  EXPECT_EQ(dolv_accept(h, 2000000), nullptr);

  const std::vector<std::string> want = {
      "addInterface eth0", "addInterface2 eth1 4000", "bind 0.0.0.0 65535", "listen 5",
      "putFile 127.0.0.1 9 a-1 5000000000 8053063680", "getFile 127.0.0.1 9 a-2",
      "setOpt 5 4096 4", "getOpt 5 4", "stopFile", "stopFile", "getName 16",
      "registNotifier u", "accept 2000000"};
  // setCallbacks, getLastError and wait do not record anything, so the expected list holds only
  // the other calls, in call order.
  EXPECT_EQ(o->calls, want);
  // close_rc is 0, so this close also frees the FakeObj.
  EXPECT_EQ(dolv_close(h), 0);
}

// The accepted transfer gets a new handle that carries the server's ops table and backend type.
TEST_F(DolvFacade, AcceptWrapsTheTransferInAHandleOfTheSameBackend) {
  DolvHandle server = dolv_open(DOLV_ROLE_SERVER, DOLV_BACKEND_VANQ);
  ASSERT_NE(server, nullptr);
  auto *transfer = new FakeObj;
  Obj(server->impl)->accept_result = transfer;
  DolvHandle h = dolv_accept(server, 10);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->impl, transfer);
  EXPECT_EQ(h->ops, &kFakeOps);
  EXPECT_EQ(dolv_get_backend(h), 0);
  // Closing the accepted handle deletes the transfer FakeObj through the fake close slot; the
  // server is closed separately afterwards.
  EXPECT_EQ(dolv_close(h), 0);
  EXPECT_EQ(dolv_close(server), 0);
}

TEST_F(DolvFacade, CloseFreesTheHandleOnlyOnSuccess) {
  DolvHandle h = dolv_open(DOLV_ROLE_CLIENT, DOLV_BACKEND_VANQ);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(Obj(h->impl)->role, 0);
  // With a nonzero close code, the facade must return that code and keep the handle record.
  Obj(h->impl)->close_rc = DOLV_ERR_BUSY;
  EXPECT_EQ(dolv_close(h), DOLV_ERR_BUSY);
  // Still a live handle (ASan would report a use after free here).
  EXPECT_EQ(Obj(h->impl)->calls.back(), "close");
  Obj(h->impl)->close_rc = 0;
  // The second close succeeds, freeing both the fake object and the handle.
  EXPECT_EQ(dolv_close(h), 0);  // LeakSanitizer reports a record not freed
}

TEST_F(DolvFacade, OpenFailuresGiveNullAndLogTheReason) {
  // Level 1 lets only error lines through, as the DolvLog cases show.
  LogCapture log(1);
  // Type 2 is outside the registry's range, since registering 2 fails at 270, so it is reported as
  // invalid rather than unsupported.
  EXPECT_EQ(dolv_open(1, 2), nullptr);
  g_open_fails = true;
  // The type is registered here, but its open slot returns null, which produces the second
  // message.
  EXPECT_EQ(dolv_open(1, DOLV_BACKEND_VANQ), nullptr);
  g_open_fails = false;
  std::string text = log.Text();
  // "]  " is the end of the line prefix that StripPrefixes checks below.
  EXPECT_NE(text.find("]  Invalid backend type 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("]  dolv open failed\n"), std::string::npos) << text;
}

// Slot 1 stays taken once this has run (the registry is never emptied), so it
// holds every check that needs the slot empty; it does not survive a repeat.
TEST_F(DolvFacade, Registry) {
  {
    LogCapture log(1);
    // DOLV_BACKEND_WS is type 1 (hd.type becomes 1 at 280). Before slot 1 is registered, opening
    // it logs "unsupported", which is distinct from "invalid".
    EXPECT_EQ(dolv_open(1, DOLV_BACKEND_WS), nullptr);
    EXPECT_NE(log.Text().find("]  Unsupport backend type 1\n"), std::string::npos);
  }
  // The first registration succeeds. Registering the same type again gives -2, while an
  // out-of-range type or null ops gives -1.
  EXPECT_EQ(dolv_backend_register(1, &kFakeOps), 0);
  EXPECT_EQ(dolv_backend_register(1, &kFakeOps), -2);
  EXPECT_EQ(dolv_backend_register(2, &kFakeOps), -1);
  EXPECT_EQ(dolv_backend_register(0, nullptr), -1);

  // Every field starts out non-empty, so the check that init clears all three is meaningful.
  DolvHandleData hd{7, &hd, &kFakeOps};
  dolv_backend_init(&hd);
  EXPECT_EQ(hd.type, 0);
  EXPECT_EQ(hd.impl, nullptr);
  EXPECT_EQ(hd.ops, nullptr);
  int obj;
  // set takes the ops table from the registry entry for type 1, registered just above, and stores
  // the given object.
  EXPECT_EQ(dolv_backend_set(&hd, &obj, DOLV_BACKEND_WS), 0);
  EXPECT_EQ(hd.type, 1);
  EXPECT_EQ(hd.impl, &obj);
  EXPECT_EQ(hd.ops, &kFakeOps);
  EXPECT_EQ(dolv_backend_set(nullptr, &obj, 0), DOLV_ERR_INVALID_ARG);
  // A null handle and an unregistered or out-of-range type are both refused with INVALID_ARG.
  EXPECT_EQ(dolv_backend_set(&hd, &obj, 2), DOLV_ERR_INVALID_ARG);
}

// ---------------------------------------------------------------------------
// Engine log

// Checks that every line of text starts with "[ms][func, module:line]  " and
// returns the texts after the prefixes; "BAD PREFIX" marks a line that does not.
std::string StripPrefixes(const std::string &text, const std::string &func_module) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // Each line keeps its newline, and a final line without one runs to the end of the text.
    end = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(pos, end - pos);
    pos = end;
    size_t i = 1;
    // For "[12][TestBody, dolv:321]  e\n", i stops at 3 after the digits "12", so at least one
    // digit of milliseconds is required.
    bool ok = line.size() > 1 && line[0] == '[';
    while (ok && i < line.size() && isdigit(static_cast<unsigned char>(line[i]))) ++i;
    std::string mid = "][" + func_module + ":";
    ok = ok && i > 1 && line.compare(i, mid.size(), mid) == 0;
    // i is advanced even when ok is already false; the bounded compare and the ok guards keep
    // later steps from reading past the line.
    i += mid.size();
    size_t digits = i;
    while (ok && i < line.size() && isdigit(static_cast<unsigned char>(line[i]))) ++i;
    // At least one line-number digit is required; the case at 330, with an empty number, relies on
    // this.
    ok = ok && i > digits && line.compare(i, 3, "]  ") == 0;
    // The output is "e\n" for the example above, so a correct prefix disappears and only the
    // message is compared.
    out += ok ? line.substr(i + 3) : "BAD PREFIX:" + line;
  }
  return out;
}

TEST(DolvLog, LevelFiltersClassesAndLinesCarryThePrefix) {
  struct Case {
    int level;
    std::string want;
  } cases[] = {{0, ""}, {1, "e\n"}, {2, "e\nw\n"}, {4, "e\nw\ni\nd\n"}};
  for (const auto &c : cases) {
    LogCapture log(c.level);
    DOLV_LOG(DOLV_LOG_ERROR, "dolv", "e\n");
    DOLV_LOG(DOLV_LOG_WARNING, "dolv", "w\n");
    DOLV_LOG(DOLV_LOG_INFO, "dolv", "i\n");
    DOLV_LOG(DOLV_LOG_DEBUG, "dolv", "d\n");
    EXPECT_EQ(StripPrefixes(log.Text(), "TestBody, dolv"), c.want) << "level " << c.level;
  }
  // At level 3 an error line is still written, and printf-style arguments are formatted into it.
  LogCapture log(3);
  DOLV_LOG(DOLV_LOG_ERROR, "recv", "value %d of %s\n", 42, "x");
  EXPECT_EQ(StripPrefixes(log.Text(), "TestBody, recv"), "value 42 of x\n") << log.Text();
  EXPECT_EQ(StripPrefixes("[1][TestBody, recv:]  x\n", "TestBody, recv"),
            "BAD PREFIX:[1][TestBody, recv:]  x\n");
}

// Names and addresses from peers reach the engine log escaped as the node's
// logger escapes them: a value cannot split a line or forge one; long texts
// are written whole.
TEST(DolvLog, ValuesAreEscapedAndLongTextsWhole) {
  const struct {
    const char *value;
    std::string want;
  } cases[] = {
      {"a\n2026-12-14 17:59:59 task.cc:88: [ERROR] forged", "a\\n2026-12-14 17:59:59 task.cc:88: [ERROR] forged"},
      {"\r\x1b[2K\x7f", "\\r\\x1b[2K\\x7f"},
      {"nel\xc2\x85ls\xe2\x80\xa8raw\xff\xfe\x9b", "nel\\u0085ls\\u2028raw\\xff\\xfe\\x9b"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto &c : cases) {
    LogCapture log(1);
    DOLV_LOG(DOLV_LOG_ERROR, "recv", "name %s refused\n", c.value);
    EXPECT_EQ(StripPrefixes(log.Text(), "TestBody, recv"), "name " + c.want + " refused\n") << c.want;
  }
  LogCapture log(1);
  const std::string big(5000, 'b');
  // Both the 5000-byte value and the second line are kept. Even the newline that comes from the
  // format itself is escaped, so only the final newline ends the line.
  DOLV_LOG(DOLV_LOG_ERROR, "recv", "%s\n%s\n", big.c_str(), "x");
  EXPECT_EQ(StripPrefixes(log.Text(), "TestBody, recv"), big + "\\nx\n");
}

TEST(DolvLog, OutOfRangeLevelsAreIgnored) {
  LogCapture log(2);
  for (int bad : {5, -1, 100}) {
    // LogCapture(2) set the level to 2; levels 5, -1 and 100 must leave it there.
    dolv_setLogLevel(bad);
    EXPECT_EQ(g_LogLevel, 2) << bad;
  }
  // 0 is accepted as the lowest level.
  dolv_setLogLevel(0);
  EXPECT_EQ(g_LogLevel, 0);
}

TEST(DolvMisc, Version) {
  int a = -1, b = -1, c = -1;
  dolv_getVersion(&a, &b, &c);
  EXPECT_EQ(a, 3);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(c, 8);
  // Each output pointer may be null.
  dolv_getVersion(nullptr, nullptr, nullptr);  // must not crash
}

TEST(DolvMisc, CurrentSecretsPassTheSetterChecks) {
  // Run first in a fresh process this checks the compiled defaults.
  char salt[89], derivation[49], iv[17];
  unsigned char key[16];
  dolv_secret_salt(salt);
  dolv_secret_derivation_text(derivation);
  dolv_secret_iv_text(iv);
  // The default key length is returned, and the setter accepts 1 to 16 bytes.
  int key_len = dolv_secret_default_key(key);
  // Passing the current values back into the setter must succeed, so the defaults satisfy the
  // setter's own checks.
  EXPECT_EQ(dolv_set_secrets(salt, derivation, iv, key, key_len), 0);
  char initial_iv[17];
  dolv_secret_initial_iv_text(initial_iv);
  EXPECT_EQ(strlen(initial_iv), 16u);
}

// ---------------------------------------------------------------------------
// Secrets, peer token and key derivation, checked against the openssl tool.

const char kSalt[] = "c2FsdC1mb3ItdGVzdHMtb25seS1ub3QtYS1yZWFsLXNlY3JldC0wMTIzNDU2Nzg5YWJjZGVmZ2hpamtsbW5vcA==";
const char kDerivation[] = "TestDerivationText0123456789abcdefghijklmnopqrst";
const char kIv[] = "TestIvText012345";
const unsigned char kKey[] = "k3y-for-tests";

// Before each test, the fixture installs known secrets, with a key length of 13, the characters of
// kKey without its NUL. It also creates a temporary directory for openssl input files.
class DolvSecrets : public ::testing::Test {
 protected:
  void SetUp() override {
    static_assert(sizeof kSalt == 89 && sizeof kDerivation == 49 && sizeof kIv == 17);
    ASSERT_EQ(dolv_set_secrets(kSalt, kDerivation, kIv, kKey, 13), 0);
    char tmpl[] = "/tmp/dolv_test_XXXXXX";
    // mkdtemp replaces XXXXXX in place, so tmpl then holds the created directory's path.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Hex digest of bytes by the openssl command line tool.
  std::string OpensslHex(const std::string &algo, const std::string &bytes) {
    std::string in = dir_ + "/in";
    // Bytes are written to a file, so names with spaces or non-ASCII characters reach openssl
    // exactly.
    std::ofstream(in, std::ios::binary) << bytes;
    std::string cmd = "openssl dgst -" + algo + " -r " + in;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return "";
    char buf[256] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, p);
    pclose(p);
    std::string out(buf, n);
    return out.substr(0, out.find(' '));
  }

  std::string dir_;
};

TEST_F(DolvSecrets, TokenMatchesTheOpensslTool) {
  for (std::string name : {"seg-1", "a", "0123456789abcdef0123456789ab0007", "名前 with space"}) {
    std::string inner = OpensslHex("sha1", name);
    ASSERT_EQ(inner.size(), 40u);
    // The token is the SHA-1 hex of the name's SHA-1 hex digest, a colon and the salt text.
    std::string want = OpensslHex("sha1", inner + ":" + kSalt);
    char out[41];
    // Filling with 'x' means a missing terminator or a short write would make the comparison fail.
    memset(out, 'x', sizeof out);
    ASSERT_EQ(dolv_gen_auth(name.c_str(), out), 0);
    EXPECT_EQ(std::string(out), want) << name;
  }
  char out[41];
  // A null name or a null output buffer gives -1.
  EXPECT_EQ(dolv_gen_auth(nullptr, out), -1);
  EXPECT_EQ(dolv_gen_auth("a", nullptr), -1);
}

TEST_F(DolvSecrets, KeyDerivationByType) {
  const std::string name = "0123456789abcdef0123456789ab0003";
  std::string md5 = OpensslHex("md5", name + kDerivation);
  ASSERT_EQ(md5.size(), 32u);
  unsigned char digest[16];
  // The 32 hex characters become the 16 raw digest bytes that make up the expected key.
  for (int i = 0; i < 16; ++i) digest[i] = static_cast<unsigned char>(std::stoi(md5.substr(2 * i, 2), nullptr, 16));

  for (int type : {-1, 0, 1, 2, 3, 4, 5, 6}) {
    unsigned char key[64], iv[64];
    memset(key, 0xAA, sizeof key);
    memset(iv, 0xAA, sizeof iv);
    int rc = dolv_generate_encrypt_key(type, name.c_str(), key, iv);
    // Types 1, 2 and 5 derive key material, 0 and 3 succeed but leave both buffers untouched, and
    // every other type is refused without writing.
    bool derives = type == 1 || type == 2 || type == 5;
    bool ok = derives || type == 0 || type == 3;
    EXPECT_EQ(rc, ok ? 0 : DOLV_ERR_INVALID_ARG) << type;
    unsigned char want_key[64], want_iv[64];
    memset(want_key, 0xAA, sizeof want_key);
    memset(want_iv, 0xAA, sizeof want_iv);
    if (derives) {
      // Only the first 16 key bytes are written, so bytes 16 to 63 stay 0xAA.
      memcpy(want_key, digest, 16);
      // The IV is the 16 bytes of the IV text followed by zeros through byte 62; byte 63 stays
      // 0xAA, since the function writes only 63 bytes.
      memset(want_iv, 0, 63);
      memcpy(want_iv, kIv, 16);
    }
    EXPECT_EQ(memcmp(key, want_key, 64), 0) << type;
    EXPECT_EQ(memcmp(iv, want_iv, 64), 0) << type;
  }
  // An empty or null name is refused for every type from 0 to 5, including 0 and 3, which would
  // otherwise succeed.
  for (int type = 0; type <= 5; ++type) {
    unsigned char key[64] = {}, iv[64] = {};
    EXPECT_EQ(dolv_generate_encrypt_key(type, "", key, iv), DOLV_ERR_INVALID_ARG) << type;
    EXPECT_EQ(dolv_generate_encrypt_key(type, nullptr, key, iv), DOLV_ERR_INVALID_ARG) << type;
  }
  // Null output buffers are refused.
  EXPECT_EQ(dolv_generate_encrypt_key(1, "a", nullptr, nullptr), DOLV_ERR_INVALID_ARG);
}

TEST_F(DolvSecrets, SetterRefusesBadValuesAndChangesNothing) {
  char before[41], after[41];
  ASSERT_EQ(dolv_gen_auth("n", before), 0);
  std::string salt(kSalt);
  // A key with an embedded zero byte is refused even though its length is given.
  const unsigned char zero_key[] = {'a', 0, 'b'};
  struct Case {
    const char *what;
    std::string salt, derivation, iv;
    const unsigned char *key;
    int key_len;
  } cases[] = {
      {"salt short", salt.substr(1), kDerivation, kIv, nullptr, 0},
      {"salt long", salt + "A", kDerivation, kIv, nullptr, 0},
      {"salt not base64", "*" + salt.substr(1), kDerivation, kIv, nullptr, 0},
      {"derivation short", salt, std::string(kDerivation).substr(1), kIv, nullptr, 0},
      {"derivation not alnum", salt, "-" + std::string(kDerivation).substr(1), kIv, nullptr, 0},
      {"iv short", salt, kDerivation, "abc", nullptr, 0},
      {"iv with space", salt, kDerivation, "TestIvText01234 ", nullptr, 0},
      {"key empty", salt, kDerivation, kIv, kKey, 0},
      {"key long", salt, kDerivation, kIv, kKey, 17},
      {"key with zero", salt, kDerivation, kIv, zero_key, 3},
  };
  for (const auto &c : cases) {
    // The salt changes with every case, so an applied half would show.
    std::string other_salt = "B" + salt.substr(1);
    // When a case's own salt is valid, a different valid salt is passed instead, so a salt applied
    // before the refusal would change the token.
    EXPECT_EQ(dolv_set_secrets(c.salt == salt ? other_salt.c_str() : c.salt.c_str(),
                               c.derivation.c_str(), c.iv.c_str(), c.key, c.key_len),
              DOLV_ERR_INVALID_ARG)
        << c.what;
    // An unchanged token after a refused call shows that no part of the rejected values was
    // applied.
    ASSERT_EQ(dolv_gen_auth("n", after), 0);
    EXPECT_STREQ(after, before) << c.what;
  }
  // When every argument is null or 0, each secret is kept as it is and the call succeeds.
  EXPECT_EQ(dolv_set_secrets(nullptr, nullptr, nullptr, nullptr, 0), 0);
  ASSERT_EQ(dolv_gen_auth("n", after), 0);
  EXPECT_STREQ(after, before);
}

// New key material is the current key padded with zeros to 64 bytes and the initial IV text padded
// with zeros to 64 bytes.
TEST_F(DolvSecrets, NewTransferKeyMaterialHoldsTheDefaultKey) {
  unsigned char key[64], iv[64];
  memset(key, 0xAA, sizeof key);
  memset(iv, 0xAA, sizeof iv);
  dolv_init_key_material(key, iv);
  unsigned char want[64] = {};
  memcpy(want, kKey, 13);
  EXPECT_EQ(memcmp(key, want, 64), 0);
  char initial_iv[17];
  dolv_secret_initial_iv_text(initial_iv);
  EXPECT_EQ(strlen(initial_iv), 16u);
  memset(want, 0, sizeof want);
  memcpy(want, initial_iv, 16);
  EXPECT_EQ(memcmp(iv, want, 64), 0);

  // A shorter key later leaves no tail of the longer one.
  const unsigned char short_key[] = {'z'};
  // Only the key is replaced here; the other secrets are given as null, so they stay as they are.
  ASSERT_EQ(dolv_set_secrets(nullptr, nullptr, nullptr, short_key, 1), 0);
  // A null IV buffer is accepted, and only the key is written.
  dolv_init_key_material(key, nullptr);
  memset(want, 0, sizeof want);
  want[0] = 'z';
  // All 64 key bytes are rewritten, so after the one-byte key 'z' every byte after it is zero,
  // with no tail of the 13-byte key.
  EXPECT_EQ(memcmp(key, want, 64), 0);
}

}  // namespace
