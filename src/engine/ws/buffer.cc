#include "engine/ws/buffer.h"

#include <new>

buffer *buffer_new() {
  auto *b = new (std::nothrow) buffer;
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

void buffer_free(buffer *b) { delete b; }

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
