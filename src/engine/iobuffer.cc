// Write-behind and read-ahead between a datagram transfer and its storage.
// Write mode: the caller fills chunks, the buffer's thread writes them in queue
// order; completion is only real once IOBufferFlush or DestroyIOBuffer has seen
// every chunk accepted by the storage. Read mode: the buffer's thread keeps
// three blocks filled from the highest demand on; the caller's misses refill a
// small buffer of its own.
#include "engine/iobuffer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "engine/engine_log.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kZeroPiece = 0x20000;  // gap filling writes zeros in pieces of this size
constexpr size_t kMaxSpareChunks = 64;  // written chunks a buffer keeps for reuse
// Written chunks kept across buffers, so that transfers that follow one another
// (the segments of a file) fill warm memory instead of faulting in fresh pages.
constexpr long kCacheBytes = 16L << 20;
const unsigned char kZeros[kZeroPiece] = {};

// One buffered piece of the file.
struct BlockData {
  long offset = 0;
  std::unique_ptr<unsigned char[]> data;
  int filled = 0;
  int capacity = 0;
};
using BlockPtr = std::unique_ptr<BlockData>;

BlockPtr NewBlock(int capacity) {
  BlockPtr b(new (std::nothrow) BlockData);
  if (!b) return nullptr;
  b->data.reset(new (std::nothrow) unsigned char[capacity]);
  if (!b->data) return nullptr;
  b->capacity = capacity;
  return b;
}

// Process-wide cache of chunks left by destroyed buffers; its own mutex is
// never held together with a buffer's.
class ChunkCache {
 public:
  BlockPtr Take(int capacity) {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto it = chunks_.rbegin(); it != chunks_.rend(); ++it) {
      if ((*it)->capacity == capacity) {
        BlockPtr c = std::move(*it);
        chunks_.erase(std::next(it).base());
        bytes_ -= capacity;
        return c;
      }
    }
    return nullptr;
  }
  // Keeps what fits and releases the rest.
  void Give(std::vector<BlockPtr> &blocks) {
    std::lock_guard<std::mutex> lk(mu_);
    for (BlockPtr &c : blocks) {
      if (bytes_ + c->capacity > kCacheBytes) break;
      bytes_ += c->capacity;
      c->filled = 0;
      chunks_.push_back(std::move(c));
    }
  }

 private:
  std::mutex mu_;
  std::vector<BlockPtr> chunks_;
  long bytes_ = 0;
};

ChunkCache &Cache() {
  static ChunkCache *cache = new ChunkCache;  // never destroyed: buffers may outlive statics
  return *cache;
}

bool Covers(const BlockData &b, long offset, int length) {
  return b.filled > 0 && offset >= b.offset && offset + length <= b.offset + b.filled;
}

}  // namespace

struct IOBuffer {
  int chunk_size = 0;
  int mode = IOBUFFER_MODE_WRITE;
  void *handle = nullptr;
  long file_size = 0;
  IOUtilOps ops{};
  std::thread thread;
  std::atomic<bool> stop{false};
  long next_pos = 0;  // write mode: the thread's; read mode: under file_mutex

  // Write mode.
  BlockPtr current;  // the caller's until queued
  std::mutex list_mutex;
  std::condition_variable list_cv;  // the thread waits here for chunks or stop
  std::condition_variable room_cv;  // callers wait here for room or for a flush
  std::deque<BlockPtr> write_list;  // guarded by list_mutex
  std::vector<BlockPtr> spare;      // guarded by list_mutex
  long valid_end = 0;               // guarded by list_mutex
  long failed_offset = -1;          // guarded by list_mutex: lowest refused write
  unsigned long long queued = 0;    // guarded by list_mutex: chunks queued so far
  unsigned long long done = 0;      // guarded by list_mutex: chunks written or failed
  int write_speed = 0;              // guarded by list_mutex
  std::atomic<int> list_size{0};    // mirror of write_list.size() for the fast path
  std::atomic<int> sticky_error{0};

  // Read mode.
  std::mutex block_mutex;
  std::mutex file_mutex;
  long demand = 0;           // guarded by block_mutex
  BlockPtr blocks[3];        // guarded by block_mutex; data past filled is the thread's
  bool placed = false;       // the thread's
  BlockPtr miss;             // the caller's; refilled under file_mutex
  std::atomic<unsigned> requests{0};
  std::atomic<unsigned> misses{0};
};

namespace {

// Write thread: one chunk to the storage. Positions only when the chunk does
// not follow the last access; zero-fills a gap above the valid end so the file
// never holds stale bytes there.
int WriteChunk(IOBuffer *b, const BlockData &chunk, long valid_end) {
  const IOUtilOps &ops = b->ops;
  if (chunk.offset != b->next_pos && chunk.offset <= valid_end)
    return ops.WriteAt(b->handle, chunk.offset, chunk.data.get(), chunk.filled, ops.pPrivData);
  if (chunk.offset != b->next_pos) {
    if (ops.Seek(b->handle, valid_end, 0, ops.pPrivData) != 0) return -1;
    for (long gap = chunk.offset - valid_end; gap > 0;) {
      const int n = static_cast<int>(std::min<long>(gap, kZeroPiece));
      const int rc = ops.Write(b->handle, kZeros, n, ops.pPrivData);
      if (rc != n) return rc < 0 ? rc : -1;
      gap -= n;
    }
  }
  return ops.Write(b->handle, chunk.data.get(), chunk.filled, ops.pPrivData);
}

void WriteRoutine(IOBuffer *b) {
  auto window_start = Clock::now();
  long long window_bytes = 0;
  for (;;) {
    const auto now = Clock::now();
    const long long elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - window_start).count();
    if (elapsed >= 1000) {
      const long long speed = window_bytes * 1000 / elapsed;
      std::lock_guard<std::mutex> lk(b->list_mutex);
      b->write_speed = static_cast<int>(std::min<long long>(speed, INT_MAX));
      window_bytes = 0;
      window_start = now;
    }

    BlockPtr chunk;
    long valid_end;
    {
      std::unique_lock<std::mutex> lk(b->list_mutex);
      b->list_cv.wait(lk, [b] { return !b->write_list.empty() || b->stop.load(); });
      if (b->write_list.empty()) break;  // stopping, and everything is written
      chunk = std::move(b->write_list.front());
      b->write_list.pop_front();
      b->list_size.store(static_cast<int>(b->write_list.size()));
      valid_end = b->valid_end;
    }

    const int rc = WriteChunk(b, *chunk, valid_end);
    const bool ok = rc == chunk->filled;
    if (ok) {
      DOLV_LOG(3, "iobuffer", "Write to file -> offset: %lld, size: %d\n",
               static_cast<long long>(chunk->offset), chunk->filled);
      b->next_pos = chunk->offset + chunk->filled;
    } else {
      DOLV_LOG(0, "iobuffer", "Write file failed, ret=%d, bytes: %d \n", rc, chunk->filled);
      b->sticky_error.store(IOBUFFER_ERR_WRITE);
      b->next_pos = -1;  // the storage position is unknown now: position the next write
    }
    window_bytes += chunk->filled;

    std::lock_guard<std::mutex> lk(b->list_mutex);
    if (ok) b->valid_end = std::max(b->valid_end, b->next_pos);
    if (!ok && (b->failed_offset < 0 || chunk->offset < b->failed_offset))
      b->failed_offset = chunk->offset;
    ++b->done;
    if (chunk->capacity == b->chunk_size && b->spare.size() < kMaxSpareChunks) {
      chunk->filled = 0;
      b->spare.push_back(std::move(chunk));
    }
    b->room_cv.notify_all();
  }
}

// A chunk-sized block for the caller, reusing a written one when there is one.
BlockPtr TakeChunk(IOBuffer *b) {
  {
    std::lock_guard<std::mutex> lk(b->list_mutex);
    if (!b->spare.empty()) {
      BlockPtr c = std::move(b->spare.back());
      b->spare.pop_back();
      return c;
    }
  }
  if (BlockPtr c = Cache().Take(b->chunk_size)) return c;
  return NewBlock(b->chunk_size);
}

// Hands a block to the write thread. On failure the caller keeps it.
int Queue(IOBuffer *b, BlockPtr &block) {
  std::lock_guard<std::mutex> lk(b->list_mutex);
  try {
    b->write_list.push_back(std::move(block));
  } catch (const std::bad_alloc &) {
    return IOBUFFER_ERR_NO_MEMORY;
  }
  ++b->queued;
  b->list_size.store(static_cast<int>(b->write_list.size()));
  b->list_cv.notify_one();
  return 0;
}

// Queues the current chunk and starts a fresh one.
int QueueCurrent(IOBuffer *b) {
  if (int rc = Queue(b, b->current); rc != 0) return rc;
  b->current = TakeChunk(b);
  return b->current ? 0 : IOBUFFER_ERR_NO_MEMORY;
}

// Waits while the write list is full; false after the time allowed.
bool WaitForRoom(IOBuffer *b) {
  if (b->list_size.load() < IOBUFFER_MAX_QUEUED) return true;
  std::unique_lock<std::mutex> lk(b->list_mutex);
  return b->room_cv.wait_for(lk, std::chrono::milliseconds(IOBUFFER_FULL_WAIT_MS), [b] {
    return b->write_list.size() < static_cast<size_t>(IOBUFFER_MAX_QUEUED);
  });
}

int BufferedWrite(IOBuffer *b, long offset, const void *data, int length) {
  DOLV_LOG(3, "iobuffer", "Write to iobuf-> offset: %lld, %d \n", static_cast<long long>(offset),
           length);
  if (b->stop.load()) return IOBUFFER_ERR_REFUSED;
  if (int err = b->sticky_error.load(); err != 0) return err;
  if (!WaitForRoom(b)) return IOBUFFER_ERR_REFUSED;

  if (!b->current && !(b->current = TakeChunk(b))) return IOBUFFER_ERR_NO_MEMORY;
  BlockData *cur = b->current.get();
  if (length > b->chunk_size) {
    // Larger than a chunk: keep queue order (the current chunk first), then
    // the bytes on their own.
    if (cur->filled > 0) {
      if (int rc = QueueCurrent(b); rc != 0) return rc;
    }
    BlockPtr alone = NewBlock(length);
    if (!alone) return IOBUFFER_ERR_NO_MEMORY;
    std::memcpy(alone->data.get(), data, length);
    alone->offset = offset;
    alone->filled = length;
    return Queue(b, alone) == 0 ? length : IOBUFFER_ERR_NO_MEMORY;
  }
  if (cur->filled > 0 && length + cur->filled > b->chunk_size) {
    if (int rc = QueueCurrent(b); rc != 0) return rc;
    cur = b->current.get();
  }
  if (cur->filled == 0) {
    std::memcpy(cur->data.get(), data, length);
    cur->offset = offset;
    cur->filled = length;
  } else if (offset == cur->offset + cur->filled) {
    std::memcpy(cur->data.get() + cur->filled, data, length);
    cur->filled += length;
  } else if (offset > cur->offset) {
    if (int rc = QueueCurrent(b); rc != 0) return rc;
    cur = b->current.get();
    std::memcpy(cur->data.get(), data, length);
    cur->offset = offset;
    cur->filled = length;
  } else {
    // At or before the chunk's start: these bytes go alone, the chunk stays.
    BlockPtr alone = NewBlock(length);
    if (!alone) return IOBUFFER_ERR_NO_MEMORY;
    std::memcpy(alone->data.get(), data, length);
    alone->offset = offset;
    alone->filled = length;
    if (Queue(b, alone) != 0) return IOBUFFER_ERR_NO_MEMORY;
  }
  return length;
}

// Caller thread, under the file mutex: one storage read at pos, positioning
// only when pos does not follow the last access.
int ReadLocked(IOBuffer *b, long pos, unsigned char *dst, int length) {
  const IOUtilOps &ops = b->ops;
  const int rc = pos == b->next_pos ? ops.Read(b->handle, dst, length, ops.pPrivData)
                                    : ops.ReadAt(b->handle, pos, dst, length, ops.pPrivData);
  b->next_pos = rc > 0 ? pos + rc : -1;
  return rc;
}

int MissRead(IOBuffer *b, long offset, unsigned char *dst, int length) {
  const unsigned misses = b->misses.fetch_add(1) + 1;
  std::lock_guard<std::mutex> lk(b->file_mutex);
  if (length > IOBUFFER_MISS_SIZE) {
    // Larger than the miss buffer: straight into the destination.
    int got = 0;
    while (got < length) {
      const int rc = ReadLocked(b, offset + got, dst + got, length - got);
      if (rc < 1) break;
      got += rc;
    }
    return got > 0 ? got : IOBUFFER_ERR_REFUSED;
  }
  BlockData &m = *b->miss;
  m.filled = 0;
  const int rc = ReadLocked(b, offset, m.data.get(), IOBUFFER_MISS_SIZE);
  if (rc < 1) return IOBUFFER_ERR_REFUSED;
  m.offset = offset;
  m.filled = rc;
  if (misses % 100 == 0)
    DOLV_LOG(2, "iobuffer", "[%d]Miss hitting buffer : %lld, miss ratio : %u / %u, lock: 0x%p\n",
             static_cast<int>(misses), static_cast<long long>(offset), misses,
             b->requests.load(), static_cast<void *>(&b->block_mutex));
  const int n = std::min(rc, length);
  std::memcpy(dst, m.data.get(), n);
  return n;
}

void ReadRoutine(IOBuffer *b) {
  const int cap = b->blocks[0]->capacity;
  while (!b->stop.load()) {
    {
      std::unique_lock<std::mutex> lk(b->block_mutex);
      if (b->demand <= 0) {
        lk.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      if (!b->placed) {
        for (int i = 0; i < 3; ++i) b->blocks[i]->offset = b->demand + static_cast<long>(i) * cap;
        b->placed = true;
      }
      if (b->blocks[2]->offset + cap <= b->demand) {
        std::swap(b->blocks[0], b->blocks[1]);  // 1, 0, 2
        std::swap(b->blocks[1], b->blocks[2]);  // 1, 2, 0
        b->blocks[2]->offset = b->demand;
        b->blocks[2]->filled = 0;
      }
    }
    BlockData *target = nullptr;
    for (auto &blk : b->blocks) {
      if (blk->filled < blk->capacity) {
        target = blk.get();
        break;
      }
    }
    if (target == nullptr) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    const int want = std::min(target->capacity - target->filled, IOBUFFER_MISS_SIZE);
    const long pos = target->offset + target->filled;
    int rc;
    {
      std::lock_guard<std::mutex> lk(b->file_mutex);
      rc = ReadLocked(b, pos, target->data.get() + target->filled, want);
      if (rc < 1) {
        DOLV_LOG(0, "iobuffer", "Read file err: %d \n", rc);
        return;
      }
      if (b->file_size > 0 && b->next_pos >= b->file_size) {
        DOLV_LOG(3, "iobuffer", "Reaches end of file.\n");
        return;
      }
    }
    {
      std::lock_guard<std::mutex> lk(b->block_mutex);
      target->filled += rc;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(10));
  }
}

bool HasSlots(const IOUtilOps &ops, int mode, int chunk_size) {
  if (!ops.Open || !ops.Close) return false;
  if (mode == IOBUFFER_MODE_WRITE)
    return ops.WriteAt && (chunk_size == 0 || (ops.Write && ops.Seek));
  return ops.ReadAt && (chunk_size == 0 || ops.Read);
}

}  // namespace

extern "C" {

IOBuffer *CreateIOBuffer(const char *name, int mode, int chunk_size, const IOUtilOps *ops,
                         long file_size) {
  if (name == nullptr || ops == nullptr || chunk_size < 0) return nullptr;
  if (mode != IOBUFFER_MODE_READ && mode != IOBUFFER_MODE_WRITE) return nullptr;
  if (!HasSlots(*ops, mode, chunk_size)) return nullptr;
  void *handle = ops->Open(name, mode == IOBUFFER_MODE_WRITE ? 2 : 0, ops->pPrivData);
  if (handle == nullptr) return nullptr;
  return CreateIOBufferOn(handle, mode, chunk_size, ops, file_size);
}

IOBuffer *CreateIOBufferOn(void *handle, int mode, int chunk_size, const IOUtilOps *ops,
                           long file_size) {
  if (handle == nullptr || ops == nullptr) return nullptr;
  const bool usable = chunk_size >= 0 &&
                      (mode == IOBUFFER_MODE_READ || mode == IOBUFFER_MODE_WRITE) &&
                      HasSlots(*ops, mode, chunk_size);
  std::unique_ptr<IOBuffer> b(usable ? new (std::nothrow) IOBuffer : nullptr);
  if (!b) {
    if (ops->Close != nullptr) ops->Close(handle, ops->pPrivData);
    return nullptr;
  }
  b->chunk_size = chunk_size;
  b->mode = mode;
  b->file_size = file_size;
  b->ops = *ops;
  b->handle = handle;

  bool ok = true;
  if (chunk_size > 0 && mode == IOBUFFER_MODE_READ) {
    ok = (b->miss = NewBlock(IOBUFFER_MISS_SIZE)) != nullptr;
    // Blocks of chunk / 3 bytes; a chunk too small for that reads through the
    // miss buffer only.
    if (ok && chunk_size >= 3) {
      for (auto &blk : b->blocks) ok = ok && (blk = NewBlock(chunk_size / 3)) != nullptr;
    }
  }
  if (ok && chunk_size > 0 && (mode == IOBUFFER_MODE_WRITE || chunk_size >= 3)) {
    try {
      b->thread = std::thread(mode == IOBUFFER_MODE_WRITE ? WriteRoutine : ReadRoutine, b.get());
    } catch (const std::exception &) {
      ok = false;
    }
  }
  if (!ok) {
    b->ops.Close(b->handle, b->ops.pPrivData);
    return nullptr;
  }
  return b.release();
}

int IOBufferWriteAt(IOBuffer *buf, long offset, const void *data, int length) {
  if (buf == nullptr || data == nullptr || length < 0 || offset < 0) return IOBUFFER_ERR_REFUSED;
  if (buf->mode != IOBUFFER_MODE_WRITE) return IOBUFFER_ERR_REFUSED;
  if (length == 0) return 0;
  if (buf->chunk_size == 0)
    return buf->ops.WriteAt(buf->handle, offset, data, length, buf->ops.pPrivData);
  return BufferedWrite(buf, offset, data, length);
}

int IOBufferReadAt(IOBuffer *buf, long offset, void *dst, int length) {
  if (buf == nullptr || dst == nullptr || length < 0 || offset < 0) return IOBUFFER_ERR_REFUSED;
  if (buf->mode != IOBUFFER_MODE_READ) return IOBUFFER_ERR_REFUSED;
  if (length == 0) return 0;
  if (buf->chunk_size == 0)
    return buf->ops.ReadAt(buf->handle, offset, dst, length, buf->ops.pPrivData);
  auto *out = static_cast<unsigned char *>(dst);
  if (Covers(*buf->miss, offset, length)) {
    std::memcpy(out, buf->miss->data.get() + (offset - buf->miss->offset), length);
    return length;
  }
  if (buf->thread.joinable()) {
    std::lock_guard<std::mutex> lk(buf->block_mutex);
    buf->demand = std::max(buf->demand, offset + length);
    buf->requests.fetch_add(1);
    for (const auto &blk : buf->blocks) {
      if (Covers(*blk, offset, length)) {
        std::memcpy(out, blk->data.get() + (offset - blk->offset), length);
        return length;
      }
    }
  }
  return MissRead(buf, offset, out, length);
}

int IOBufferSetValidData(IOBuffer *buf, long end) {
  if (buf == nullptr) return -1;
  std::lock_guard<std::mutex> lk(buf->list_mutex);
  buf->valid_end = end;
  return 0;
}

int IOBufferGetWriteListSize(IOBuffer *buf) {
  if (buf == nullptr) return 0;
  std::lock_guard<std::mutex> lk(buf->list_mutex);
  return static_cast<int>(buf->write_list.size());
}

int IOBufferGetWriteSpeed(IOBuffer *buf) {
  if (buf == nullptr) return 0;
  std::lock_guard<std::mutex> lk(buf->list_mutex);
  return buf->write_speed;
}

long IOBufferGetFailedOffset(IOBuffer *buf) {
  if (buf == nullptr) return -1;
  std::lock_guard<std::mutex> lk(buf->list_mutex);
  return buf->failed_offset;
}

int IOBufferFlush(IOBuffer *buf) {
  if (buf == nullptr) return -1;
  if (buf->mode != IOBUFFER_MODE_WRITE || buf->chunk_size == 0) return 0;
  if (buf->current && buf->current->filled > 0) {
    if (int rc = Queue(buf, buf->current); rc != 0) return rc;
  }
  std::unique_lock<std::mutex> lk(buf->list_mutex);
  buf->room_cv.wait(lk, [buf] { return buf->done == buf->queued; });
  return buf->sticky_error.load();
}

long long IOBufferMark(IOBuffer *buf) {
  if (buf == nullptr || buf->mode != IOBUFFER_MODE_WRITE) return -1;
  if (buf->chunk_size == 0) return 0;
  if (buf->current && buf->current->filled > 0) {
    if (int rc = Queue(buf, buf->current); rc != 0) return rc;
  }
  std::lock_guard<std::mutex> lk(buf->list_mutex);
  return static_cast<long long>(buf->queued);
}

int IOBufferMarkWritten(IOBuffer *buf, long long mark) {
  if (buf == nullptr || mark < 0) return 0;
  std::lock_guard<std::mutex> lk(buf->list_mutex);
  return buf->done >= static_cast<unsigned long long>(mark) && buf->sticky_error.load() == 0;
}

int DestroyIOBuffer(IOBuffer *buf) {
  if (buf == nullptr) return -1;
  if (buf->thread.joinable()) {
    if (buf->mode == IOBUFFER_MODE_WRITE) {
      BlockData *last = buf->current.get();
      DOLV_LOG(3, "iobuffer", "iobuf exiting... last block: %p\n", static_cast<void *>(last));
      if (last != nullptr && last->filled > 0) {
        DOLV_LOG(3, "iobuffer", " Last block offset %lld,  size %d \n",
                 static_cast<long long>(last->offset), last->filled);
        if (Queue(buf, buf->current) != 0) buf->sticky_error.store(IOBUFFER_ERR_WRITE);
      }
      std::lock_guard<std::mutex> lk(buf->list_mutex);
      buf->stop.store(true);
      buf->list_cv.notify_one();
    } else {
      buf->stop.store(true);
    }
    buf->thread.join();
  }
  buf->ops.Close(buf->handle, buf->ops.pPrivData);
  if (buf->mode == IOBUFFER_MODE_WRITE) Cache().Give(buf->spare);
  const int rc = buf->sticky_error.load();
  delete buf;
  return rc;
}

}  // extern "C"
