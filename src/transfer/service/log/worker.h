// A bounded queue with one consumer thread, the hand-over of the operation
// and hourly task logs (the other logs use a utils::pool::ServedPool). The
// consumer starts when the worker is built; Close (or destruction) refuses
// further rows, lets the queued ones be handled and joins the thread.
//
// Thread-safety: Put and Close may be called from any thread; the handler
// runs on the consumer thread.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "utils/pool/queue.h"

namespace transfer::service::log {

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
