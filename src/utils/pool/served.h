// A worker pool together with its dispatcher thread: the form in which the
// package services own their pools (notifications, keepalives).
//
// Threads: the constructor starts the dispatcher; Close (or destruction)
// refuses further items, lets the queued ones run and joins every thread.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "utils/pool/pool.h"

namespace utils::pool {

template <class Item>
class ServedPool {
 public:
  // n handlers at most, `queue` queue slots (0: 2n); with n of 0 or less, a pool that
  // refuses every item.
  ServedPool(int n, typename WorkerPool<Item>::Handler handler, std::size_t queue = 0)
      : pool_(NewWorkerPool<Item>(n, std::move(handler), queue)) {
    if (pool_) dispatcher_ = std::thread([p = pool_.get()] { p->Serve(); });
  }
  ~ServedPool() { Close(); }
  ServedPool(const ServedPool&) = delete;
  ServedPool& operator=(const ServedPool&) = delete;

  // Submits without waiting: ErrBusy when the queue is full, ErrClosed after Close.
  Status PutNoWait(Item item) {
    if (!pool_) return std::unexpected(ErrClosed);
    return pool_->PutNoWait(std::move(item));
  }

  void Close() {
    std::lock_guard lock(close_mu_);
    if (pool_) pool_->Close();
    if (dispatcher_.joinable()) dispatcher_.join();
  }

 private:
  const std::unique_ptr<WorkerPool<Item>> pool_;
  std::mutex close_mu_;
  std::thread dispatcher_;  // guarded by close_mu_ once started
};

}  // namespace utils::pool
