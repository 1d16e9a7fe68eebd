/*
 * Rules every backend applies to a transfer of a name through a storage:
 * which names may be transferred, how much the data file holds, when a
 * resume state may be trusted, and the running receives (one writer per name
 * and storage, process-wide, across backends).
 *
 * Thread-safety: all of these are safe from any thread.
 */
#ifndef DOLV_ENGINE_TRANSFER_RULES_H
#define DOLV_ENGINE_TRANSFER_RULES_H

#include "dolv.h"

struct BitmapList;

/* Longest transfer name: its resume file ".NAME.qmf" must fit one 255-byte
 * file name as well. */
#define DOLV_TRANSFER_NAME_MAX 250

/* True when name is one path component of at most DOLV_TRANSFER_NAME_MAX
 * bytes, without control bytes (below 0x20, 0x7f) and not a resume file's
 * name; otherwise logs why under module. */
bool dolv_transfer_name_ok(const char *name, const char *module);

/* The stored size of name through io, or -1 when it cannot be sized. */
long dolv_data_file_size(const IOUtilOps *io, const char *name);

/* Makes sure the data file of a receive of size bytes exists: sizes it into
 * *held first (Create may reserve the size; a whole-file storage answers
 * with the segment's size before the file exists), then creates it, which
 * leaves an existing file as it is. *made: whether it did not exist.
 * 0, or DOLV_ERR_STORAGE when it cannot be created. */
int dolv_create_receive_file(const IOUtilOps *io, const char *name, long size, long *held,
                             bool *made);

/* Whether a receive announcing size bytes may write into a data file that
 * held bytes (-1: none): only one of that size, or a shorter one with a
 * resume file (a receive cut short on a storage that does not reserve).
 * Writes never shrink a file, and writing a different file's bytes over
 * this one would spoil it. Logs why not under module. */
bool dolv_receive_fits_file(const IOUtilOps *io, const char *name, long held, long size,
                            const char *module);

/* Keeps a loaded resume state only where the data file holds every byte it
 * vouches for (data_size taken before anything could create or extend the
 * file); otherwise destroys it, removes its resume file and returns null. */
BitmapList *dolv_vouched_resume_state(const IOUtilOps *io, const char *name, BitmapList *bm,
                                      long data_size, const char *module);

/* Running receives by storage (pPrivData) and name. claim: false when the
 * name is held already; release: gives it back; running: whether held. */
bool dolv_claim_receive(const void *priv, const char *name);
void dolv_release_receive(const void *priv, const char *name);
bool dolv_receive_running(const void *priv, const char *name);

#endif
