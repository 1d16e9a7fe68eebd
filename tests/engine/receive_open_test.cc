// The storage side of a receive's set-up and of a send's hold, through the
// standard storage over a temporary folder: which file a receive may call
// its own, what a refused receive leaves, and what a held send keeps out.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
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

// Runs f (which may block in an open of a FIFO) and answers within a minute:
// when it has not, the FIFO at fifo is opened for writing, which lets such an
// open go on, and the test fails instead of hanging.
template <typename F>
auto WithinAMinute(const std::string &fifo, F f) {
  auto result = std::async(std::launch::async, f);
  if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "blocked in " << fifo;
    const int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) close(w);
  }
  return result.get();
}

// A FIFO or a socket where a data file should be: every way the engine
// reaches a data file refuses it at once (a send's hold as not found, its
// size, a receive over it), and nothing of it changes.
TEST(ReceiveOpen, FifoAndSocketAreRefusedAtOnce) {
  TempDir dir;
  Storage io = StorageOf(testing_dolv::WholeFiles(dir.path()));
  ASSERT_EQ(mkfifo((dir.path() + "/pipe").c_str(), 0644), 0);
  testing_dolv::BoundSocket sock(dir.path() + "/sock");
  ASSERT_TRUE(sock.ok);
  for (const char *name : {"pipe", "sock"}) {
    SCOPED_TRACE(name);
    const std::string fifo = dir.path() + "/pipe";
    void *held = nullptr;
    long size = -1;
    EXPECT_EQ(WithinAMinute(fifo, [&] { return dolv_hold_send(io.get(), name, &held, &size, kModule); }),
              DOLV_ERR_NOT_FOUND);
    EXPECT_EQ(held, nullptr);
    EXPECT_EQ(WithinAMinute(fifo, [&] { return dolv_data_file_size(io.get(), name); }), -1);
    const int rc = WithinAMinute(fifo, [&] {
      Receive r(io.get(), name, 3000);
      r.Fail();
      return r.rc;
    });
    EXPECT_NE(rc, 0);
    struct stat st;
    ASSERT_EQ(lstat((dir.path() + "/" + name).c_str(), &st), 0);
    EXPECT_EQ(std::string(name) == "pipe" ? S_ISFIFO(st.st_mode) : S_ISSOCK(st.st_mode), true);
    EXPECT_FALSE(dir.Exists(ResumeName(name)));
  }
}

// A storage whose every Open of a data file for reading is followed, before
// the caller sees the handle, by another file renamed over the name: a
// rename(2) swap between a send's hold and its look at the size.
struct SwappingStorage {
  static const TempDir *dir;
  static IOUtilOpen inner;
  static void *Open(const char *name, int flags, void *priv) {
    void *h = inner(name, flags, priv);
    if (h != nullptr && (flags & (IOUTIL_FLAG_PLAIN | IOUTIL_MODE_MASK)) == IOUTIL_MODE_READ)
      std::rename((dir->path() + "/other").c_str(), (dir->path() + "/" + name).c_str());
    return h;
  }
};
const TempDir *SwappingStorage::dir = nullptr;
IOUtilOpen SwappingStorage::inner = nullptr;

// A send announces the size of the file it holds and reads it whole, when
// another file, shorter or longer, is renamed over the name meanwhile.
TEST(ReceiveOpen, SendHoldSizesTheFileItHolds) {
  for (const bool longer : {true, false}) {
    SCOPED_TRACE(longer ? "a longer file held" : "a shorter file held");
    TempDir dir;
    const Bytes small = Pattern(300000, 21);
    const Bytes big = Pattern(900000, 22);
    const Bytes &held_bytes = longer ? big : small;
    dir.Write("s.bin", held_bytes);
    dir.Write("other", longer ? small : big);
    Storage base = StorageOf(testing_dolv::WholeFiles(dir.path()));
    IOUtilOps io = *base;
    SwappingStorage::dir = &dir;
    SwappingStorage::inner = base->Open;
    io.Open = SwappingStorage::Open;
    void *held = nullptr;
    long size = -1;
    ASSERT_EQ(dolv_hold_send(&io, "s.bin", &held, &size, kModule), 0);
    EXPECT_EQ(size, long(held_bytes.size()));
    Bytes read(held_bytes.size() + 1);
    EXPECT_EQ(io.ReadAt(held, 0, read.data(), int(read.size()), io.pPrivData), int(held_bytes.size()));
    read.resize(held_bytes.size());
    EXPECT_EQ(read, held_bytes);
    dolv_release_send(&io, held);
  }
}

// Segment mode: segment 1's receive creates the whole file and is then
// refused. It removes the file only when no other segment's receive holds
// it or has written into it; otherwise the file keeps every byte another
// wrote, and segment 1 keeps a resume state that vouches for nothing, so it
// is never served as whole.
TEST(ReceiveOpen, SegmentUndoKeepsWhatAnotherSegmentHoldsOrWrote) {
  enum class Other { kNone, kHolds, kWroteAndCompleted };
  struct Case {
    const char *what;
    Other other;
  };
  for (const Case &c : {Case{"alone", Other::kNone}, Case{"another holds its segment", Other::kHolds},
                        Case{"another wrote and completed", Other::kWroteAndCompleted}}) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const long seg = 4000;
    const Bytes second = Pattern(seg, 31);
    Storage io = StorageOf(testing_dolv::Segments(dir.path(), "w.bin", 3 * seg, seg));
    auto one = std::make_unique<Receive>(io.get(), "w-1", seg);
    ASSERT_EQ(one->rc, 0);
    ASSERT_TRUE(one->made);
    std::unique_ptr<Receive> two;
    if (c.other != Other::kNone) {
      two = std::make_unique<Receive>(io.get(), "w-2", seg);
      ASSERT_EQ(two->rc, 0);
      EXPECT_FALSE(two->made);
    }
    if (c.other == Other::kWroteAndCompleted) {
      void *f = io->Open("w-2", IOUTIL_MODE_RDWR, io->pPrivData);
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(io->WriteAt(f, 0, second.data(), int(second.size()), io->pPrivData), int(seg));
      io->Close(f, io->pPrivData);
      EXPECT_EQ(dolv_complete_receive(io.get(), "w-2", seg, two->kept, kModule), 0);
      two.reset();
    }
    // Refused at its handshake: the undo, then the name and the hold go.
    one->Fail();
    one.reset();
    if (c.other == Other::kNone) {
      EXPECT_FALSE(dir.Exists("w.bin"));
      EXPECT_FALSE(dir.Exists(ResumeName("w-1")));
      continue;
    }
    ASSERT_TRUE(dir.Exists("w.bin")) << "the undo removed a file another segment uses";
    EXPECT_TRUE(dir.Exists(ResumeName("w-1")));
    two.reset();
    void *held = nullptr;
    long size = -1;
    EXPECT_EQ(dolv_hold_send(io.get(), "w-1", &held, &size, kModule), DOLV_ERR_NOT_FOUND);
    if (c.other != Other::kWroteAndCompleted) continue;
    ASSERT_EQ(dolv_hold_send(io.get(), "w-2", &held, &size, kModule), 0);
    EXPECT_EQ(size, seg);
    Bytes read(seg);
    EXPECT_EQ(io->ReadAt(held, 0, read.data(), int(seg), io->pPrivData), int(seg));
    EXPECT_EQ(read, second);
    dolv_release_send(io.get(), held);
  }
}

// A resume state for a shorter file than the local copy is no resume state:
// the fetch starts from scratch, and starting over leaves an empty file and
// a state that vouches for nothing.
TEST(ReceiveOpen, LongerLocalCopyStartsAFetchFromScratch) {
  TempDir dir;
  Storage io = StorageOf(testing_dolv::WholeFiles(dir.path()));
  dir.Write("g.bin", Pattern(6000, 41));
  BitmapList *all = CreateBitmapList(3000, 0, kBlock);
  ASSERT_NE(all, nullptr);
  for (int b = 0; b < 3; ++b) BitmapListSetBit(all, b);
  ASSERT_EQ(SaveQMFFile(all, io.get(), "g.bin"), 0);
  DestroyBitmapList(all);
  BitmapList *bm = LoadQMFFile(io.get(), "g.bin");
  ASSERT_NE(bm, nullptr);
  EXPECT_EQ(dolv_vouched_resume_state(io.get(), "g.bin", bm, 6000, kModule), nullptr);
  EXPECT_FALSE(dir.Exists(ResumeName("g.bin")));

  bool made = true;
  ASSERT_EQ(dolv_fetch_begin(io.get(), "g.bin", 3000, kBlock, false, &made, kModule), 0);
  EXPECT_TRUE(dir.Read("g.bin").empty());
  BitmapList *fresh = LoadQMFFileFor(io.get(), "g.bin", 3000, kBlock);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(BitmapListGetHeldEnd(fresh), 0);
  DestroyBitmapList(fresh);
}

// Segment mode: a segment's fetch starting over, or a segment's receive
// while another task's receive holds another segment, leaves the bytes of
// every segment as they are and cuts an older, longer copy's tail: the file
// ends at its whole size. A whole-file read under way keeps the tail, and
// the receive is refused busy.
TEST(ReceiveOpen, SegmentWriteCutsOnlyTheTailPastTheWholeFile) {
  const long seg = 3 * kBlock + 7;
  const Bytes whole = Pattern(size_t(3 * seg), 43);
  Bytes longer = whole;
  for (unsigned char b : Pattern(5000, 44)) longer.push_back(b);
  enum class Way { kFetchStartsOver, kReceiveBesideAnother, kBesideAWholeFileRead };
  for (Way way : {Way::kFetchStartsOver, Way::kReceiveBesideAnother, Way::kBesideAWholeFileRead}) {
    SCOPED_TRACE(int(way));
    TempDir dir;
    dir.Write("w.bin", longer);
    Storage io = StorageOf(testing_dolv::Segments(dir.path(), "w.bin", 3 * seg, seg));
    if (way == Way::kFetchStartsOver) {
      bool made = true;
      ASSERT_EQ(dolv_fetch_begin(io.get(), "w-2", seg, kBlock, false, &made, kModule), 0);
      EXPECT_EQ(dir.Read("w.bin"), whole);
      BitmapList *fresh = LoadQMFFileFor(io.get(), "w-2", seg, kBlock);
      ASSERT_NE(fresh, nullptr);
      EXPECT_EQ(BitmapListGetHeldEnd(fresh), 0);
      DestroyBitmapList(fresh);
      continue;
    }
    Storage plain = StorageOf(testing_dolv::WholeFiles(dir.path()));
    void *reader = nullptr;
    long size = 0;
    if (way == Way::kBesideAWholeFileRead) {
      ASSERT_EQ(dolv_hold_send(plain.get(), "w.bin", &reader, &size, kModule), 0);
    }
    // Another task (a storage table of its own) receives segment 3.
    Storage other = StorageOf(testing_dolv::Segments(dir.path(), "w.bin", 3 * seg, seg));
    Receive third(other.get(), "w-3", seg);
    if (way == Way::kBesideAWholeFileRead) {
      EXPECT_EQ(third.rc, DOLV_ERR_BUSY);
      EXPECT_EQ(dir.Read("w.bin"), longer);
      dolv_release_send(plain.get(), reader);
      continue;
    }
    ASSERT_EQ(third.rc, 0);
    EXPECT_EQ(dir.Read("w.bin"), whole);
    dir.Write("w.bin", longer);  // longer again, as under a copy of its own
    Receive first(io.get(), "w-1", seg);
    ASSERT_EQ(first.rc, 0);
    EXPECT_EQ(dir.Read("w.bin"), whole);
  }
}

}  // namespace
