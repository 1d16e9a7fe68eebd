// The storage side of a receive's set-up and of a send's hold, through the
// standard storage over a temporary folder: which file a receive may call
// its own, what a refused receive leaves, and what a held send keeps out.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>

#include "dolv.h"
#include "engine/bitmap.h"
#include "engine/transfer_rules.h"
#include "ws/ws_test_util.h"

namespace {

using ws_test::Bytes;
using ws_test::Pattern;
using ws_test::TempDir;

constexpr int kBlock = 1000;
constexpr const char *kModule = "test";

struct StorageDeleter {
  void operator()(IOUtilOps *ops) const { std_storage_free(ops); }
};
using Storage = std::unique_ptr<IOUtilOps, StorageDeleter>;

Storage StorageOf(const StdStorageInfo &info) { return Storage(std_storage_new(&info)); }

std::string ResumeName(const std::string &name) { return "." + name + ".qmf"; }

// One receive's set-up as a handshake runs it: the name claimed, then the
// storage opened. Released (and its state freed) at the end of the scope.
struct Receive {
  Receive(const IOUtilOps *io, const std::string &name, long size)
      : io(io), name(name), claimed(dolv_claim_receive(io->pPrivData, name.c_str())) {
    rc = claimed ? dolv_open_receive(io, name.c_str(), size, kBlock, true, &bm, &made, &kept,
                                     kModule)
                 : DOLV_ERR_BUSY;
  }
  ~Receive() {
    DestroyBitmapList(bm);
    if (claimed) dolv_release_receive(io->pPrivData, name.c_str());
  }
  // The receive fails after its set-up: what it made goes, nothing else.
  void Fail() { dolv_undo_receive(io, name.c_str(), made); }

  const IOUtilOps *io;
  std::string name;
  bool claimed;
  BitmapList *bm = nullptr;
  bool made = false, kept = false;
  int rc = 0;
};

// A storage over dir whose first Create of a data file is preceded by
// another writer's whole file of other bytes at that name: another task or
// process that created, completed and let go of the name in that moment.
struct RacedStorage {
  static const TempDir *dir;
  static const Bytes *theirs;
  static IOUtilCreate inner;
  static bool raced;
  static int Create(const char *name, long size, int flags, void *priv) {
    if ((flags & IOUTIL_FLAG_PLAIN) == 0 && !raced) {
      raced = true;
      dir->Write(name, *theirs);
    }
    return inner(name, size, flags, priv);
  }
};
const TempDir *RacedStorage::dir = nullptr;
const Bytes *RacedStorage::theirs = nullptr;
IOUtilCreate RacedStorage::inner = nullptr;
bool RacedStorage::raced = false;

// A receive that made the data file removes it when it fails; one whose
// file another made meanwhile never does, whatever it looked like before.
TEST(ReceiveOpen, FailedReceiveRemovesOnlyAFileItCreated) {
  struct Case {
    const char *what;
    bool raced;
  };
  for (const Case &c : {Case{"new name", false}, Case{"made by another meanwhile", true}}) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const Bytes theirs = Pattern(5000, 7);
    Storage base = StorageOf(testing_dolv::WholeFiles(dir.path()));
    IOUtilOps io = *base;
    RacedStorage::dir = &dir;
    RacedStorage::theirs = &theirs;
    RacedStorage::inner = base->Create;
    RacedStorage::raced = !c.raced;
    io.Create = RacedStorage::Create;
    {
      Receive r(&io, "f.bin", static_cast<long>(theirs.size()));
      ASSERT_EQ(r.rc, 0);
      EXPECT_EQ(r.made, !c.raced);
      r.Fail();
    }
    if (c.raced) {
      EXPECT_EQ(dir.Read("f.bin"), theirs) << "another's file was removed";
    } else {
      EXPECT_FALSE(dir.Exists("f.bin"));
      EXPECT_FALSE(dir.Exists(ResumeName("f.bin")));
    }
  }
}

// Segment mode: a receive of a segment that announces another size than the
// segment's is refused before anything changes: the whole file keeps every
// byte, other segments keep their resume state, and a segment of the right
// size is still taken.
TEST(ReceiveOpen, SegmentOfAnotherSizeIsRefusedAndChangesNothing) {
  TempDir dir;
  const long seg = 4000;
  const Bytes whole = Pattern(3 * seg - 500, 11);
  dir.Write("w.bin", whole);
  Storage io = StorageOf(testing_dolv::Segments(dir.path(), "w.bin", long(whole.size()), seg));
  // Segment 1 is being received: its resume state vouches for one block.
  BitmapList *part = CreateBitmapList(seg, 0, kBlock);
  ASSERT_NE(part, nullptr);
  ASSERT_EQ(BitmapListSetBit(part, 0), 1);
  ASSERT_EQ(SaveQMFFile(part, io.get(), "w-1"), 0);
  DestroyBitmapList(part);
  const Bytes resume1 = dir.Read(ResumeName("w-1"));

  for (long size : {seg + 1, seg - 1, 2 * seg, 0L}) {
    SCOPED_TRACE(size);
    Receive r(io.get(), "w-2", size);
    EXPECT_EQ(r.rc, DOLV_ERR_STORAGE);
    EXPECT_FALSE(r.made);
    EXPECT_EQ(dir.Read("w.bin"), whole);
    EXPECT_EQ(dir.Read(ResumeName("w-1")), resume1);
    EXPECT_FALSE(dir.Exists(ResumeName("w-2")));
  }
  Receive last(io.get(), "w-3", seg - 500);
  EXPECT_EQ(last.rc, 0);
  EXPECT_FALSE(last.made) << "the whole file was there before";
  EXPECT_EQ(dir.Read("w.bin"), whole);
}

// A send's hold keeps out a receive of another size (which would replace
// the file under the send) until the send lets go.
TEST(ReceiveOpen, HeldSendKeepsAReplacingReceiveOut) {
  TempDir dir;
  const Bytes old = Pattern(13160, 3);
  dir.Write("g.bin", old);
  Storage io = StorageOf(testing_dolv::WholeFiles(dir.path()));
  void *held = nullptr;
  long size = -1;
  ASSERT_EQ(dolv_hold_send(io.get(), "g.bin", &held, &size, kModule), 0);
  EXPECT_EQ(size, long(old.size()));
  {
    Receive r(io.get(), "g.bin", 2 * size);
    EXPECT_EQ(r.rc, DOLV_ERR_BUSY);
    EXPECT_EQ(dir.Read("g.bin"), old);
    EXPECT_FALSE(dir.Exists(ResumeName("g.bin")));
  }
  dolv_release_send(io.get(), held);
  Receive r(io.get(), "g.bin", 2 * size);
  EXPECT_EQ(r.rc, 0);
  EXPECT_TRUE(r.made) << "the file of the other size was replaced";
}

// What a send refuses to hold, and with which error.
TEST(ReceiveOpen, SendHoldRefusals) {
  TempDir dir;
  Storage io = StorageOf(testing_dolv::WholeFiles(dir.path()));
  ASSERT_EQ(mkdir((dir.path() + "/folder").c_str(), 0755), 0);
  dir.Write("part.bin", Pattern(3000, 5));
  BitmapList *none = CreateBitmapList(3000, 0, kBlock);
  ASSERT_EQ(SaveQMFFile(none, io.get(), "part.bin"), 0);
  DestroyBitmapList(none);
  struct Case {
    const char *name;
    int rc;
  };
  for (const Case &c : {Case{"folder", DOLV_ERR_NOT_FOUND}, Case{"missing", DOLV_ERR_NOT_FOUND},
                        Case{"part.bin", DOLV_ERR_NOT_FOUND}}) {
    SCOPED_TRACE(c.name);
    void *held = nullptr;
    long size = -1;
    EXPECT_EQ(dolv_hold_send(io.get(), c.name, &held, &size, kModule), c.rc);
    EXPECT_EQ(held, nullptr);
  }
  // A receive of the name runs in this process: busy, before any look.
  ASSERT_TRUE(dolv_claim_receive(io->pPrivData, "part.bin"));
  void *held = nullptr;
  long size = -1;
  EXPECT_EQ(dolv_hold_send(io.get(), "part.bin", &held, &size, kModule), DOLV_ERR_BUSY);
  dolv_release_receive(io->pPrivData, "part.bin");
}

}  // namespace
