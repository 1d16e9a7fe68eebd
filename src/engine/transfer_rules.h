/*
 * Rules every backend applies to a transfer of a name through a storage:
 * which names may be transferred, how much the data file holds, when a
 * resume state may be trusted, and the running receives (one writer per name
 * and storage, process-wide, across backends; one writer per data file across
 * tasks and processes, where the storage holds files: IOUTIL_FLAG_CLAIM).
 *
 * Thread-safety: all of these are safe from any thread.
 */
#ifndef DOLV_ENGINE_TRANSFER_RULES_H
#define DOLV_ENGINE_TRANSFER_RULES_H

#include "dolv.h"

struct BitmapList;

/* True when name is one path component of at most DOLV_TRANSFER_NAME_MAX
 * bytes (dolv.h), without control characters (below 0x20, 0x7f, and C1 as UTF-8:
 * bytes C2 80..C2 9F) and not a resume file's name; otherwise logs why under
 * module. */
bool dolv_transfer_name_ok(const char *name, const char *module);

/* The stored size of name through io, or -1 when it cannot be sized. */
long dolv_data_file_size(const IOUtilOps *io, const char *name);

/* Opens the storage side of a whole-file receive of size bytes in blocks of
 * block_size. The data file is held for the receive claimed under
 * (io->pPrivData, name) until dolv_release_receive: one that another task or
 * process holds or reads is refused (DOLV_ERR_BUSY) before anything of it is
 * read or changed. A resume file written for this size and block size, whose
 * data file holds what it vouches for (and no more than size bytes), is
 * resumed; otherwise the receive starts over, and a stored file of another
 * size is replaced: removed and created anew at size, once the storage has
 * said it can hold that size under name (a segment never changes its size:
 * refused, nothing changed). A receive that may not resume (!may_resume)
 * always starts over. A new data file is made only after its resume state is
 * on disk (vouching for nothing), and that state is saved again at once
 * (vouching for what it resumes, or for nothing), so that until the receive
 * completes the file is never taken as whole: not after a crash at any
 * moment, not by another task or process over the folder.
 * Out: *bm the state (the caller owns it), *made whether this receive created
 * the data file by an exclusive create (IOUTIL_FLAG_NEW) and holds it (a
 * refused handshake removes it, dolv_undo_receive; a file another made is
 * never counted), *kept whether the storage keeps resume files (one that
 * keeps none cannot vouch for a file).
 * Returns 0, DOLV_ERR_BUSY, DOLV_ERR_STORAGE (create, replace or save failed,
 * a size the storage cannot hold) or DOLV_ERR_NO_MEMORY. */
int dolv_open_receive(const IOUtilOps *io, const char *name, long size, int block_size,
                      bool may_resume, BitmapList **bm, bool *made, bool *kept,
                      const char *module);

/* Undoes dolv_open_receive for a receive refused before any byte: a data
 * file it made goes, then its resume file, unless another transfer holds or
 * reads the file or has written it (segment mode: another segment's receive)
 * or the name names another file by now: such a file, like an older file,
 * keeps its resume file, which vouches only for what it holds. */
void dolv_undo_receive(const IOUtilOps *io, const char *name, bool made);

/* Whether the data file of a receive of size bytes is still the one it wrote:
 * the file it holds is still the one at its path (same file, still linked),
 * it holds exactly size bytes and (kept: the storage keeps resume files) the
 * resume file the receive kept since it began is still there, so a file or
 * folder removed (or a data root unmounted) meanwhile is no success. 0, or
 * DOLV_ERR_INVALID_DATA (longer than announced) or DOLV_ERR_STORAGE, logged
 * under module. */
int dolv_receive_intact(const IOUtilOps *io, const char *name, long size, bool kept,
                        const char *module);

/* dolv_receive_intact, then removes the resume file: the file is whole. */
int dolv_complete_receive(const IOUtilOps *io, const char *name, long size, bool kept,
                          const char *module);

/* How often a running receive saves its resume state, ms: a restart after a
 * crash then moves only what is missing, give or take this much. */
#define DOLV_RESUME_SAVE_MS 1000

/* Keeps a loaded resume state only where the data file holds every byte it
 * vouches for and no more than the size the state was written for
 * (data_size taken before anything could create or extend the file);
 * otherwise destroys it, removes its resume file and returns null. */
BitmapList *dolv_vouched_resume_state(const IOUtilOps *io, const char *name, BitmapList *bm,
                                      long data_size, const char *module);

/* Whether the data file a running receive holds is still the one at its
 * path. When not, its resume file goes (it vouches for a file that is gone)
 * and the receive must save no resume state of it again. */
bool dolv_receive_file_held(const IOUtilOps *io, const char *name, const char *module);

/* Holds name's data file for a send, from its handshake's check to its end:
 * a shared hold (IOUTIL_MODE_READ), which keeps every receive of the name
 * out, across tasks and processes, until dolv_release_send. Under the hold
 * the file must have no resume file (no receive of it runs, failed or was
 * cut short), and *size is the size of the file held. Out: *file the open
 * handle (the caller owns it), *size (of the file held, IOUTIL_FLAG_OPENED).
 * Returns 0, DOLV_ERR_BUSY (a receive
 * runs or holds the file, in this process or another) or DOLV_ERR_NOT_FOUND
 * (missing, not a file, incomplete, cannot be sized), logged under module. */
int dolv_hold_send(const IOUtilOps *io, const char *name, void **file, long *size,
                   const char *module);

/* A fetch is a writer like a receive: it holds its local data file as a
 * receive does (the name claimed first, dolv_claim_receive, and released with
 * it, dolv_release_receive), from before its resume file or bytes are read,
 * so that a second fetch, a receive or a send of the file, in this process
 * or another, cannot run beside it. A file that is not there yet is made and
 * held only at the fetch's first byte (dolv_fetch_begin). Returns 0 (held,
 * or nothing stands at the name), DOLV_ERR_BUSY (another transfer writes or
 * reads the file) or DOLV_ERR_STORAGE (something that is no data file, or
 * cannot be opened), logged under module. */
int dolv_hold_fetch(const IOUtilOps *io, const char *name, const char *module);

/* The first byte of a fetch of size bytes in blocks of block_size is about
 * to reach its local file (a fetch of 0 bytes: it completes): until here the
 * file is as it was, its resume file too. A fetch that resumes (resumed)
 * keeps the file it holds. One that starts from scratch puts a resume state
 * vouching for nothing on disk first (size > 0), then empties the file it
 * holds (a segment's file keeps its bytes: it holds the other segments too,
 * and is only cut to the whole file's size) or makes the file when there is
 * none and holds it, so that a longer local copy leaves no byte past the
 * fetched size and a crash at any moment leaves no file that passes for
 * whole. *made: the file was made here by an exclusive create (a fetch that
 * fails before any byte reaches it removes it, dolv_undo_receive). 0,
 * DOLV_ERR_BUSY (another transfer made and holds the file meanwhile),
 * DOLV_ERR_STORAGE or DOLV_ERR_NO_MEMORY, logged under module. */
int dolv_fetch_begin(const IOUtilOps *io, const char *name, long size, int block_size,
                     bool resumed, bool *made, const char *module);

/* Lets go of a send's hold (null is ignored). */
void dolv_release_send(const IOUtilOps *io, void *file);

/* Running receives by storage (pPrivData) and name. claim: false when the
 * name is held already; release: gives it back, with the data file the
 * receive held; running: whether held. */
bool dolv_claim_receive(const void *priv, const char *name);
void dolv_release_receive(const void *priv, const char *name);
bool dolv_receive_running(const void *priv, const char *name);

/* A running receive that was told to end (stopped, or its sender gone) lets
 * go of its name once what it received is stored: marked so, a handshake of
 * the name may wait a short, bounded while for it (a put rerun at once after
 * the last one was interrupted) instead of being refused busy.
 * dolv_receive_ending: whether the name's running receive is so marked. */
void dolv_mark_receive_ending(const void *priv, const char *name);
bool dolv_receive_ending(const void *priv, const char *name);

#endif
