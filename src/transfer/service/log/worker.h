// The two hand-overs of the log writers, each an owner of its threads:
// PoolWorker, a worker pool of n handlers with its dispatcher thread, and
// QueueWorker, a bounded queue with one consumer thread. Both start their
// thread when built; Close (or destruction) refuses further rows, lets the
// queued ones be handled and joins every thread.
//
// Thread-safety: Put, PutNoWait and Close may be called from any thread; the
// handler runs on the workers' threads.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "utils/pool/pool.h"
#include "utils/pool/queue.h"

namespace transfer::service::log {

template <class Row>
class PoolWorker {
 public:
  // n below 1 counts as 1.
  PoolWorker(int n, std::function<void(Row)> handler)
      : pool_(utils::pool::NewWorkerPool<Row>(n < 1 ? 1 : n, std::move(handler))),
        dispatcher_([p = pool_.get()] { p->Serve(); }) {}
  ~PoolWorker() { Close(); }
  PoolWorker(const PoolWorker&) = delete;
  PoolWorker& operator=(const PoolWorker&) = delete;

  // Without waiting: the pool's ErrBusy when its queue is full, ErrClosed after Close.
  utils::pool::Status PutNoWait(Row row) { return pool_->PutNoWait(std::move(row)); }

  void Close() {
    std::call_once(closed_, [this] {
      pool_->Close();
      dispatcher_.join();
    });
  }

 private:
  std::unique_ptr<utils::pool::WorkerPool<Row>> pool_;
  std::thread dispatcher_;
  std::once_flag closed_;
};

template <class Row>
class QueueWorker {
 public:
  QueueWorker(std::size_t capacity, std::function<void(Row)> handler)
      : queue_(capacity), handler_(std::move(handler)), consumer_([this] {
          while (auto row = queue_.Pop()) handler_(std::move(*row));
        }) {}
  ~QueueWorker() { Close(); }
  QueueWorker(const QueueWorker&) = delete;
  QueueWorker& operator=(const QueueWorker&) = delete;

  // Waits while the queue is full; false after Close (the row is dropped).
  bool Put(Row row) { return queue_.Push(std::move(row)); }

  void Close() {
    std::call_once(closed_, [this] {
      queue_.Close();
      consumer_.join();
    });
  }

 private:
  utils::pool::BoundedQueue<Row> queue_;
  const std::function<void(Row)> handler_;
  std::thread consumer_;
  std::once_flag closed_;
};

}  // namespace transfer::service::log
