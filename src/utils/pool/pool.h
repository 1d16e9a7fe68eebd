// Worker pool: one handler run over queued items with bounded concurrency.
//
// Producers submit into a queue of 2N items (or as many as the owner asks). One dispatcher (Serve, on a thread
// the owner starts) takes the items out in submission order and runs the handler
// for each on a thread of its own, never more than N at a time; while N handlers
// run, the dispatcher holds the next item and waits. So at most N items run, 2N
// wait in the queue and one more waits in the dispatcher.
//
// Threads: the owner runs Serve on a thread of its own; the handler threads are
// owned by the pool and joined by Serve, which returns after Close once the
// queue is empty and every handler has ended. A handler that throws is logged
// at ERROR and its item dropped; the pool goes on.
//
// Thread-safety: Put, PutNoWait, Close and Queued may be called from any
// thread. A handler must tolerate other handlers of the same pool running at
// the same time. The owner keeps the pool alive until Serve has returned.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "utils/log/log.h"
#include "utils/pool/queue.h"

namespace utils::pool {

// Errors of the pool; compare them with ==.
struct Error {
  int code;
  std::string_view text;
  bool operator==(const Error& o) const { return code == o.code; }
};
inline constexpr Error ErrBusy{1, "Pool: busy"};
// Submitting after Close.
inline constexpr Error ErrClosed{2, "Pool: closed"};

using Status = std::expected<void, Error>;

template <class Item>
class WorkerPool {
 public:
  // Runs once per item; none: items are only consumed.
  using Handler = std::function<void(Item)>;

  // Use NewWorkerPool. queue: the queue's slots; 0 for 2n.
  WorkerPool(int n, Handler handler, std::size_t queue = 0)
      : ch_(queue > 0 ? queue : 2 * static_cast<std::size_t>(n)), max_(n), handler_(std::move(handler)) {}

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The dispatcher loop; returns after Close once every queued item has been
  // dispatched and every handler thread has ended and been joined.
  void Serve() {
    while (auto item = ch_.Pop()) {
      {
        std::unique_lock lock(mu_);
        token_free_.wait(lock, [&] { return running_ < max_; });
        ++running_;
      }
      JoinEnded();
      auto it = workers_.emplace(workers_.end());
      *it = std::thread([this, it, v = std::move(*item)]() mutable { Run(std::move(v), it); });
    }
    {
      std::unique_lock lock(mu_);
      token_free_.wait(lock, [&] { return running_ == 0; });
    }
    JoinEnded();
  }

  // Submits, waiting while the queue is full; ErrClosed after Close.
  Status Put(Item item) {
    if (!ch_.Push(std::move(item))) return std::unexpected(ErrClosed);
    return {};
  }

  // Submits without waiting: ErrBusy when the queue is full, ErrClosed after Close.
  Status PutNoWait(Item item) {
    if (!ch_.TryPush(std::move(item))) return std::unexpected(ch_.Closed() ? ErrClosed : ErrBusy);
    return {};
  }

  // Refuses further items; Serve drains the queue and returns.
  void Close() { ch_.Close(); }

  // Items waiting in the queue (not those held by the dispatcher or running).
  std::size_t Queued() const { return ch_.Size(); }

 private:
  using Worker = std::list<std::thread>::iterator;

  void Run(Item item, Worker self) {
    if (handler_) {
      try {
        handler_(std::move(item));
      } catch (const std::exception& e) {
        utils::log::Errorf("worker pool handler failed: {}", e.what());
      } catch (...) {
        utils::log::Errorf("worker pool handler failed");
      }
    }
    std::lock_guard lock(mu_);
    --running_;
    ended_.push_back(self);
    token_free_.notify_all();
  }

  // Joins the handler threads that have ended (dispatcher thread only).
  void JoinEnded() {
    std::vector<Worker> ended;
    {
      std::lock_guard lock(mu_);
      ended.swap(ended_);
    }
    for (auto it : ended) {
      it->join();
      workers_.erase(it);
    }
  }

  BoundedQueue<Item> ch_;
  const int max_;
  const Handler handler_;

  std::mutex mu_;
  std::condition_variable token_free_;
  int running_ = 0;             // guarded by mu_: handlers running (tokens taken)
  std::vector<Worker> ended_;   // guarded by mu_: handler threads that have ended, not yet joined
  std::list<std::thread> workers_;  // dispatcher only: every handler thread not yet joined
};

// A pool of at most n concurrent handlers with a queue of `queue` items (0:
// 2n); none when n is 0 or less. The owner then starts Serve on a thread of
// its own.
template <class Item>
std::unique_ptr<WorkerPool<Item>> NewWorkerPool(int n, typename WorkerPool<Item>::Handler handler,
                                                std::size_t queue = 0) {
  if (n <= 0) return nullptr;
  return std::make_unique<WorkerPool<Item>>(n, std::move(handler), queue);
}

}  // namespace utils::pool
