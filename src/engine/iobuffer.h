/*
 * IO buffer of a datagram transfer: stands between block-sized, out-of-order
 * accesses and the storage table, which then sees large, mostly sequential
 * reads and writes.
 *
 *  - Write mode (receiving side): blocks are gathered into chunks; full chunks
 *    are queued and written behind the caller's back by the buffer's own
 *    thread. Gaps above the end of the data the file holds are filled with
 *    zeros; a failed write is sticky (IOBUFFER_ERR_WRITE) and reported by every
 *    later call, by IOBufferFlush and by DestroyIOBuffer.
 *  - Read mode (sending side): the buffer's thread reads ahead into three
 *    blocks of chunk size / 3 bytes following the highest read demand; reads
 *    outside them go through a 0xF800-byte miss buffer.
 *  - Chunk size 0: every call goes straight to the storage's WriteAt / ReadAt.
 *
 * Threads and locks: one caller thread per buffer plus the buffer's own
 * thread, which the buffer starts, owns and joins. Write mode: the list mutex
 * guards the write list, the valid end, the written/queued counts, the sticky
 * error and the speed meter's result; the current chunk belongs to the caller
 * until it is queued. Read mode: the block mutex guards the demand and the
 * three blocks; the file mutex guards the storage handle's position and the
 * miss buffer's refills. The two read-mode mutexes are never held together.
 * Lock order with the engine: a session's or listener's locks before these.
 * Memory: a buffer keeps up to 64 written chunks for reuse; at destruction
 * they go to a process-wide cache of at most 16 MiB that later buffers with
 * the same chunk size draw from.
 */
#ifndef DOLV_ENGINE_IOBUFFER_H
#define DOLV_ENGINE_IOBUFFER_H

#include "dolv.h"

#ifdef __cplusplus
extern "C" {
#endif

#define IOBUFFER_MODE_READ 0
#define IOBUFFER_MODE_WRITE 1

#define IOBUFFER_ERR_REFUSED (-1)     /* stopping, list full for 2 s, bad argument, failed read */
#define IOBUFFER_ERR_NO_MEMORY (-998) /* a chunk could not be allocated */
#define IOBUFFER_ERR_WRITE (-1000)    /* a write to the storage failed (sticky) */

#define IOBUFFER_MISS_SIZE 0xF800      /* miss buffer and largest read under the file mutex */
#define IOBUFFER_MAX_QUEUED 8000       /* queued chunks before the caller is slowed */
#define IOBUFFER_FULL_WAIT_MS 2000     /* how long a caller waits for room */

typedef struct IOBuffer IOBuffer;

/* Opens name through ops (flags 2 in write mode, 0 in read mode) and returns a
 * new buffer; ops is copied. chunk_size 0 makes a direct buffer without a
 * thread. file_size bounds the read-ahead (0 or less: until the storage
 * reports the end). Returns null for a null name or ops, a mode other than 0
 * and 1, a negative chunk size, a table without the slots the mode needs
 * (Open, Close and WriteAt, Write, Seek or ReadAt, Read), a failing Open, or
 * when an allocation or the thread start fails (the handle is closed again). */
IOBuffer *CreateIOBuffer(const char *name, int mode, int chunk_size, const IOUtilOps *ops,
                         long file_size);

/* As CreateIOBuffer, over handle, a file ops opened already in the mode's
 * flags (a send's hold): the buffer owns it from here and closes it, also
 * when it returns null. */
IOBuffer *CreateIOBufferOn(void *handle, int mode, int chunk_size, const IOUtilOps *ops,
                           long file_size);

/* Write mode: takes length bytes for offset. Returns length (0 for length 0),
 * or
 *   IOBUFFER_ERR_REFUSED (-1): null buffer or data, negative length or
 *     offset, read mode, stopping, or the write list stayed full for 2 s;
 *   IOBUFFER_ERR_WRITE (-1000): an earlier write to the storage failed;
 *   IOBUFFER_ERR_NO_MEMORY (-998): no memory for a chunk (this call only).
 * Direct mode: the storage's WriteAt result. Not safe to call concurrently
 * with itself or with IOBufferFlush. */
int IOBufferWriteAt(IOBuffer *buf, long offset, const void *data, int length);

/* Read mode: copies up to length bytes at offset into dst. Returns the count
 * copied (length, or fewer at the end of the file), or IOBUFFER_ERR_REFUSED
 * (-1) for a null buffer or destination, a negative length or offset, write
 * mode, or when the storage read fails or returns nothing. Direct mode: the
 * storage's ReadAt result. One caller thread. */
int IOBufferReadAt(IOBuffer *buf, long offset, void *dst, int length);

/* Write mode: the end of the data that the file already holds (from a resume
 * file); gaps are zero-filled only above it. Returns 0, or -1 for a null
 * buffer. */
int IOBufferSetValidData(IOBuffer *buf, long end);

/* Write mode: the lowest offset of any write the storage refused, or -1 when
 * none was (also for a null buffer). Bytes below it reached the storage once
 * IOBufferFlush returned; bytes at or above it may not have. */
long IOBufferGetFailedOffset(IOBuffer *buf);

/* Number of chunks waiting for the write thread (0 for a null buffer). */
int IOBufferGetWriteListSize(IOBuffer *buf);

/* Last measured write speed in bytes per second (0 for a null buffer). */
int IOBufferGetWriteSpeed(IOBuffer *buf);

/* Write mode: queues the current chunk and waits until every byte taken so far
 * has been accepted by the storage. Call it before reporting a receive as
 * complete. Returns 0, IOBUFFER_ERR_WRITE (-1000) when any write failed,
 * IOBUFFER_ERR_NO_MEMORY (-998) when the current chunk could not be queued,
 * or -1 for a null buffer. Read mode and direct mode: 0 at once. Caller thread
 * only. */
int IOBufferFlush(IOBuffer *buf);

/* Write mode: queues the current chunk (when it holds bytes) without waiting
 * and returns a mark: once IOBufferMarkWritten answers 1 for it, every byte
 * taken before the call is in storage. Same caller thread as
 * IOBufferWriteAt. Returns the mark (>= 0), IOBUFFER_ERR_NO_MEMORY (-998)
 * when the chunk could not be queued, or -1 for a null buffer or read mode.
 * Direct mode: 0 at once. */
long long IOBufferMark(IOBuffer *buf);

/* 1 when every chunk queued up to mark has been written and no write of the
 * buffer failed, else 0. Any thread. */
int IOBufferMarkWritten(IOBuffer *buf, long long mark);

/* Stops and joins the thread (a write-mode thread first writes every queued
 * chunk and the current one), closes the storage handle and releases the
 * buffer. Returns 0, -1 for a null buffer, or IOBUFFER_ERR_WRITE (-1000) when
 * any write of the buffer failed, the last chunk's included. */
int DestroyIOBuffer(IOBuffer *buf);

#ifdef __cplusplus
}
#endif

#endif
