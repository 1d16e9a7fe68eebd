#include "engine/ws/buffer.h"

#include <mutex>
#include <new>

namespace {

// Released buffers kept for reuse: a transfer allocates and releases one per
// 64 KiB message on two different threads, and fresh 64 KiB blocks cost
// page faults and allocator lock hand-offs. At most kSpareMax are kept
// (4 MiB), the rest released. Under AddressSanitizer none is kept, so that a
// use after release is still caught.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kSpareMax = 0;
#else
constexpr int kSpareMax = 64;
#endif
std::mutex spare_mutex;
buffer *spare = nullptr;  // guarded by spare_mutex
int spare_count = 0;      // guarded by spare_mutex

}  // namespace

buffer *buffer_new() {
  buffer *b = nullptr;
  {
    std::lock_guard<std::mutex> lk(spare_mutex);
    if (spare != nullptr) {
      b = spare;
      spare = b->next;
      spare_count--;
    }
  }
  if (b == nullptr) b = new (std::nothrow) buffer;
  if (b == nullptr) return nullptr;
  b->data = b->room + WS_BUFFER_FRONT;
  b->len = 0;
  b->next = nullptr;
  return b;
}

int buffer_cap(const buffer *b) { return b == nullptr ? 0 : WS_MSG_MAX_LEN; }

int buffer_space(const buffer *b) { return b == nullptr ? 0 : WS_MSG_MAX_LEN - b->len; }

int buffer_input(buffer *b, const void *bytes, int n) {
  if (b == nullptr || bytes == nullptr || n <= 0) return DOLV_ERR_INVALID_ARG;
  if (n > buffer_space(b)) return DOLV_ERR_NO_MEMORY;
  __builtin_memcpy(b->data + b->len, bytes, static_cast<size_t>(n));
  b->len += n;
  return 0;
}

void buffer_free(buffer *b) {
  if (b == nullptr) return;
  {
    std::lock_guard<std::mutex> lk(spare_mutex);
    if (spare_count < kSpareMax) {
      b->next = spare;
      spare = b;
      spare_count++;
      return;
    }
  }
  delete b;
}

buffer_queue *buffer_queue_new() { return new (std::nothrow) buffer_queue{}; }

void buffer_queue_push(buffer_queue *q, buffer *b) {
  if (q == nullptr || b == nullptr) return;
  b->next = nullptr;
  if (q->tail != nullptr) {
    q->tail->next = b;
  } else {
    q->head = b;
  }
  q->tail = b;
  q->count++;
  q->bytes += b->len;
}

void buffer_queue_push_head(buffer_queue *q, buffer *b) {
  if (q == nullptr || b == nullptr) return;
  b->next = q->head;
  q->head = b;
  if (q->tail == nullptr) q->tail = b;
  q->count++;
  q->bytes += b->len;
}

buffer *buffer_queue_pop(buffer_queue *q) {
  if (q == nullptr || q->head == nullptr) return nullptr;
  buffer *b = q->head;
  q->head = b->next;
  if (q->head == nullptr) q->tail = nullptr;
  b->next = nullptr;
  q->count--;
  q->bytes -= b->len;
  return b;
}

buffer *buffer_queue_peek(const buffer_queue *q) { return q == nullptr ? nullptr : q->head; }

int buffer_queue_empty(const buffer_queue *q) { return q == nullptr || q->head == nullptr; }

void buffer_queue_free(buffer_queue *q) {
  if (q == nullptr) return;
  while (buffer *b = buffer_queue_pop(q)) buffer_free(b);
  delete q;
}
