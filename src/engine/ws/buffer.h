/*
 * Websocket backend: message buffers and buffer queues.
 *
 * A buffer holds one whole engine message (at most WS_MSG_MAX_LEN bytes) with
 * room in front where the frame header is written, so a message is written
 * without a copy. Queues are plain singly linked
 * lists with a count and a byte total; they have no lock of their own: the
 * session guards each of its queues with the queue's mutex.
 *
 * Ownership: a queued buffer belongs to its queue; pop hands it back to the
 * caller, who frees it or queues it again. buffer_queue_free frees every
 * buffer still queued.
 */
#ifndef DOLV_ENGINE_WS_BUFFER_H
#define DOLV_ENGINE_WS_BUFFER_H

#include <stddef.h>
#include <stdint.h>

#include "engine/ws/codec.h"

/* Room in front of a message for the frame header: libwebsockets' LWS_PRE
 * (16 on 64-bit builds), and for the client role's own masked frame header
 * (at most 14 bytes) with LWS_PRE still free before it. Checked where
 * libwebsockets is included. */
#define WS_BUFFER_FRONT 32

struct buffer {
  uint8_t room[WS_BUFFER_FRONT + WS_MSG_MAX_LEN];
  uint8_t *data;   /* room + WS_BUFFER_FRONT: the message's first byte */
  int len;         /* bytes of the message so far, 0..WS_MSG_MAX_LEN */
  buffer *next;    /* next buffer of its queue */
};

struct buffer_queue {
  buffer *head;
  buffer *tail;
  int count;       /* buffers queued */
  long bytes;      /* sum of their len */
};

/* A buffer with len 0, or null when the allocation fails. Its bytes are not
 * cleared (it may be a released one reused): builders write every byte they
 * send, padding included. Thread-safe. */
buffer *buffer_new();
/* WS_MSG_MAX_LEN, or 0 for null. */
int buffer_cap(const buffer *b);
/* buffer_cap - len. */
int buffer_space(const buffer *b);
/* Appends n bytes. Returns 0.
 * Errors: DOLV_ERR_INVALID_ARG (null buffer or bytes, n of 0 or less),
 * DOLV_ERR_NO_MEMORY (the bytes do not fit; nothing is appended). */
int buffer_input(buffer *b, const void *bytes, int n);
/* Releases b (a bounded number are kept for reuse); null is ignored.
 * Thread-safe. */
void buffer_free(buffer *b);

/* A new empty queue, or null. */
buffer_queue *buffer_queue_new();
/* Appends b at the tail / inserts it at the head; count + 1, bytes + b->len.
 * A null queue or buffer is ignored. */
void buffer_queue_push(buffer_queue *q, buffer *b);
void buffer_queue_push_head(buffer_queue *q, buffer *b);
/* Removes and returns the head (null when empty); count - 1, bytes - len. */
buffer *buffer_queue_pop(buffer_queue *q);
/* The head without removing it, or null. */
buffer *buffer_queue_peek(const buffer_queue *q);
/* 1 for a null or empty queue, else 0. */
int buffer_queue_empty(const buffer_queue *q);
/* Frees every buffer still queued, then the queue; null is ignored. */
void buffer_queue_free(buffer_queue *q);

#endif
