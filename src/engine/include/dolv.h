/*
 * dolv: the public C interface of the file-transfer engine.
 *
 * One backend-neutral facade (dolv_open, dolv_close, ...) over interchangeable
 * backends, each a constant table of operations (DolvBackendOps) registered in
 * the engine's registry. The facade holds no transfer logic: every call that
 * takes a handle forwards to the handle's backend slot.
 *
 * Error numbers: every int-returning call answers 0 (VANQ_SUCCESS) or one of the
 * negative DOLV_ERR_* numbers below. The facade itself adds DOLV_ERR_UNSUPPORTED
 * (null handle, no table, empty slot) and DOLV_ERR_INVALID_ARG (dolv_setCallbacks
 * with a null table, dolv_get_backend and dolv_backend_set with a null record);
 * the other numbers come from the backend.
 *
 * Thread-safety: the facade has no lock. The backends allow dolv_getOpt,
 * dolv_setOpt and dolv_stopPutFile on a transfer handle while another thread
 * blocks in dolv_wait on it, and dolv_accept on a server handle while accepted
 * transfers run. The datagram backend also allows dolv_close of a client
 * handle while dolv_putFile or dolv_getFile runs on it on another thread: the
 * call ends with an error and the close waits for it. Callbacks run with no
 * engine lock held, so they may call into the engine. Global settings (log level, log stream, secrets) are set
 * before transfers start.
 *
 * The engine touches files only through a storage table (IOUtilOps) that the
 * caller installs with dolv_setCallbacks; the engine ships a standard storage
 * over the local file system and a no-op storage.
 */
#ifndef DOLV_H
#define DOLV_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Error numbers                                                            */
/* ------------------------------------------------------------------------ */

#define VANQ_SUCCESS 0
#define DOLV_ERR_UNSUPPORTED (-477)      /* null handle, no table, empty slot, option not supported */
#define DOLV_ERR_BITMAP_RANGE (-478)     /* bitmap update outside the transfer's bitmap */
#define DOLV_ERR_AUTH_REJECTED (-479)    /* the server's authentication callback refused the peer */
#define DOLV_ERR_QMF_CRC (-480)          /* resume file with a wrong checksum */
#define DOLV_ERR_NO_ANSWER (-481)        /* client: nothing answered its handshake (datagram: none
                                            of its attempts got a reply; websocket: no connection
                                            could be made, or none was answered, in its wait):
                                            nothing listens there, or something drops it */
#define DOLV_ERR_INVALID_DATA (-482)     /* resume file with invalid length or fields; token mismatch;
                                            one end encrypts and the other does not */
#define DOLV_ERR_TIMEOUT (-483)          /* no packet or acknowledgement in time (a handshake
                                            answered by none: DOLV_ERR_NO_ANSWER) */
#define DOLV_ERR_STORAGE (-484)          /* a storage create, open, seek, read or write failed */
#define DOLV_ERR_BIND (-485)             /* binding the datagram socket failed */
#define DOLV_ERR_BUSY (-486)             /* listening twice, setting an end event twice; reply code 4 */
#define DOLV_ERR_STOPPED (-490)          /* stopped locally or by the peer's FIN */
#define DOLV_ERR_NOT_FOUND (-493)        /* file missing or size unreadable; unknown datagram option */
#define DOLV_ERR_BAD_MESSAGE (-494)      /* malformed handshake datagram or websocket message */
#define DOLV_ERR_STALE_ACK (-495)        /* acknowledgement older than the last one processed */
#define DOLV_ERR_BIND_DEVICE (-496)      /* binding a socket to a network device failed */
#define DOLV_ERR_SOCKET (-497)           /* socket, select or receive failure; websocket connection
                                            or upgrade failure once a server was reached;
                                            datagram: the peer went silent while sends from
                                            here failed (DOLV_OPT_SEND_ERRNO) */
#define DOLV_ERR_NO_MEMORY (-498)        /* allocation or thread creation failed; more than 16 channels */
#define DOLV_ERR_RESET (-499)            /* reset or closed by the peer, send failed, incomplete */
#define DOLV_ERR_INVALID_ARG (-500)      /* invalid argument */
#define DOLV_ERR_REMOTE_AUTH (-396)      /* datagram client: server reply code 5 */
#define DOLV_ERR_REMOTE_BUSY (-397)      /* datagram client: reply code 4 */
#define DOLV_ERR_REMOTE_STORAGE (-398)   /* datagram client: reply code 2 */
#define DOLV_ERR_REMOTE_NOT_FOUND (-399) /* datagram client: reply code 1 */
#define DOLV_ERR_REMOTE_OTHER (-400)     /* datagram client: any other non-zero reply code */

/* ------------------------------------------------------------------------ */
/* Storage function table                                                   */
/* ------------------------------------------------------------------------ */

/* Flags of the storage slots: the low four bits choose the access mode; bit
 * 0x100 marks a plain file directly under the storage's directory (resume
 * files), never a segment. */
#define IOUTIL_MODE_READ 0      /* read an existing file ("rb") */
#define IOUTIL_MODE_WRITE 1     /* write a new file, truncating an existing one ("wb");
                                   a segment keeps its shared file's bytes and
                                   only cuts a longer file to the whole size */
#define IOUTIL_MODE_RDWR 2      /* read and write an existing file ("rb+") */
#define IOUTIL_MODE_MASK 0xF
#define IOUTIL_FLAG_PLAIN 0x100
/* Bit 0x200 holds a data file for one receive. On Open (with
 * IOUTIL_MODE_RDWR): the handle keeps every other holder and every reader
 * out, across tasks and processes, until it is closed; Open fails with errno
 * EBUSY when the file is held or read already. On Stat: the size of the file
 * this process holds under name, and a failure when name no longer names it
 * (removed or replaced). A storage without such holds may ignore the bit.
 * The standard storage also makes every data file opened for reading
 * (IOUTIL_MODE_READ) fail with EBUSY while it is held. */
#define IOUTIL_FLAG_CLAIM 0x200
/* On Delete of a data file (with IOUTIL_FLAG_CLAIM): the undo of a receive
 * that created it and is refused before any byte. The standard storage then
 * removes it only when no other transfer holds or reads any part of it (in
 * this process or another), it is still the file at its path and nobody has
 * written it since its create (IOUTIL_FLAG_NEW); otherwise it keeps it and
 * fails. A storage without holds may treat it as a plain Delete. */
/* Bit 0x400 on Create of a data file for a receive: the file must be new.
 * Create then answers 1 when this call created it, 0 when the name existed
 * (left untouched), -1 on failure, so a receive that fails later removes
 * only a file it made. size is the size the receive announced: a storage
 * that cannot hold it under name refuses (-1); the standard storage in
 * segment mode refuses any size but the segment's. A storage that ignores
 * the bit answers 0 and never counts as having made the file. */
#define IOUTIL_FLAG_NEW 0x400
/* Bit 0x800 on Stat of a data file (with IOUTIL_MODE_READ): the size of the
 * file that the calling thread's last Open of name for reading holds (a
 * send's hold), never of whatever the name names by now; a segment's size
 * only when that file reaches the segment's end. Fails when the thread holds
 * no such open file. A storage may ignore the bit (the size by name). */
#define IOUTIL_FLAG_OPENED 0x800

/* Every slot gets the table's pPrivData as its last argument. */
typedef int (*IOUtilCreate)(const char *name, long size, int flags, void *priv);   /* 0 or -1 (1: IOUTIL_FLAG_NEW) */
typedef int (*IOUtilDelete)(const char *name, int flags, void *priv);              /* 0 when removed */
typedef int (*IOUtilStat)(const char *name, int flags, long *size, void *priv);    /* 0 or -1 */
typedef void *(*IOUtilOpen)(const char *name, int flags, void *priv);              /* handle or null */
typedef int (*IOUtilClose)(void *handle, void *priv);                              /* 0 */
typedef int (*IOUtilRead)(void *handle, void *buf, int len, void *priv);           /* bytes, 0 at end, -1 */
typedef int (*IOUtilWrite)(void *handle, const void *data, int len, void *priv);   /* bytes or -1 */
typedef int (*IOUtilSeek)(void *handle, long offset, int whence, void *priv);      /* 0 or -1; whence 0/1/2 */
typedef int (*IOUtilReadAt)(void *handle, long offset, void *buf, int len, void *priv);
typedef int (*IOUtilWriteAt)(void *handle, long offset, const void *data, int len, void *priv);

/* A storage: ten slots in this order, then the storage's private data. The
 * engine copies the table by value; the copies share pPrivData. */
typedef struct IOUtilOps {
  IOUtilCreate Create;
  IOUtilDelete Delete;
  IOUtilStat Stat;
  IOUtilOpen Open;
  IOUtilClose Close;
  IOUtilRead Read;
  IOUtilWrite Write;
  IOUtilSeek Seek;
  IOUtilReadAt ReadAt;
  IOUtilWriteAt WriteAt;
  void *pPrivData;
} IOUtilOps;

/* Longest transfer name, bytes: its resume file ".NAME.qmf" must fit one
 * 255-byte file name as well. Both backends refuse longer names at once, and
 * the programs that hand names to the engine check against this one limit. */
#define DOLV_TRANSFER_NAME_MAX 250

/* Description of a standard storage. */
typedef struct StdStorageInfo {
  char path[256];              /* base directory */
  int is_no_slice;             /* non-zero: transfer names are segments of path/filename;
                                  a segment opened to be written (a receive's
                                  hold, a fetch's write-open) cuts a longer
                                  file to filesize first (EBUSY while a
                                  whole-file read holds the bytes past it) */
  char filename[256];          /* the whole file's name (when is_no_slice) */
  int filemode;                /* permission bits applied to the whole file at release (0: none) */
  long filesize;               /* the whole file's size, bytes */
  unsigned long seg_per_size;  /* size of every segment but the last, bytes */
  int seg_start_no;            /* number of the first segment */
  int seg_cnt;                 /* number of segments */
} StdStorageInfo;

/* A new standard storage table whose pPrivData is a private copy of *info.
 * Names given to its slots must be one path component (no "/", not "." or
 * "..", not empty, at most 255 bytes); other names make the slot fail.
 * Every file is opened without waiting, and anything but a regular file (a
 * folder, a FIFO, a socket, a device) is refused before a byte of it is read
 * or written: Open fails with errno EISDIR or ENXIO, Stat fails.
 * Returns null for a null info or when an allocation fails. Free with
 * std_storage_free after every engine object using it is closed. */
IOUtilOps *std_storage_new(const StdStorageInfo *info);
/* Replaces the private copy of the description. Returns 0, or -1 when either
 * pointer is null. Not safe while transfers use the table. */
int std_storage_set(IOUtilOps *ops, const StdStorageInfo *info);
/* Applies filemode (masked with 0777) to path/filename when is_no_slice and
 * filemode are set, then releases the table. A null table is ignored. */
void std_storage_free(IOUtilOps *ops);
/* A no-op storage that stores nothing and whose Stat reports size for data
 * names (it holds no resume files: their Stat fails); null when
 * an allocation fails. */
IOUtilOps *dummy_storage_new(long size);
/* Releases a no-op storage table; null is ignored. */
void dummy_storage_free(IOUtilOps *ops);

/* ------------------------------------------------------------------------ */
/* Handles and backends                                                     */
/* ------------------------------------------------------------------------ */

typedef uint32_t DOLV_BACKEND_TYPE;
#define DOLV_BACKEND_VANQ ((DOLV_BACKEND_TYPE)0) /* vanq datagram protocol over UDP */
#define DOLV_BACKEND_WS ((DOLV_BACKEND_TYPE)1)   /* websocket transport over TCP */
#define DOLV_BACKEND_COUNT 2

/* Roles of dolv_open. */
#define DOLV_ROLE_CLIENT 0
#define DOLV_ROLE_SERVER 1

struct DolvHandleData;
typedef struct DolvHandleData *DolvHandle;

/* Server authentication callback (option DOLV_OPT_AUTH_CALLBACK): called on a
 * backend thread during a handshake with a temporary handle (dolv_getName on
 * it gives the requested name) and the blob the peer sent. Non-zero rejects
 * the peer (DOLV_ERR_AUTH_REJECTED). */
typedef int (*DolvAuthCallback)(DolvHandle transfer, const char *token, int len);

/* Refusal callback (option DOLV_OPT_REFUSAL_CALLBACK): called on a backend
 * thread, no engine lock held, when a server refuses a peer's first handshake
 * of a transfer after reading its name: the name as the peer sent it (any
 * bytes), peer_sends (1: the peer sends a file, 0: it fetches one) and the
 * server's own error (DOLV_ERR_NOT_FOUND, DOLV_ERR_STORAGE, DOLV_ERR_BUSY,
 * DOLV_ERR_AUTH_REJECTED, DOLV_ERR_INVALID_ARG ...). No handle is accepted for
 * such a transfer. A datagram handshake whose refusal was lost and is asked
 * again is refused, and reported, again. */
typedef void (*DolvRefusalCallback)(const char *name, int peer_sends, int err);

/* Notifier (datagram backend): the backend's transfer object, the event
 * number (e.g. DOLV_EVENT_IO_SLOW), a pointer to the event value, the user
 * pointer given to dolv_registNotifier. */
typedef void (*DolvNotifyCallback)(void *transfer, int event, int *value, void *user);

/* A backend's table of operations, 17 slots in this fixed order. The first
 * argument of every slot but open is the backend object (impl). An empty
 * (null) slot means the backend does not support the operation. */
typedef struct DolvBackendOps {
  void *(*open)(int role);
  int (*close)(void *impl);
  int (*setCallbacks)(void *impl, IOUtilOps ops);
  int (*addInterface)(void *impl, const char *dev);
  int (*addInterface2)(void *impl, const char *dev, uint16_t port);
  int (*bind)(void *impl, const char *addr, uint16_t port);
  int (*listen)(void *impl, int max_transfers);
  void *(*accept)(void *impl, int timeout_us);
  int (*putFile)(void *impl, const char *addr, uint16_t port, const char *name, long offset,
                 long size);
  int (*getFile)(void *impl, const char *addr, uint16_t port, const char *name);
  int (*setOpt)(void *impl, int opt, const void *value, int len);
  int (*getOpt)(void *impl, int opt, void *out, int len);
  int (*stopFile)(void *impl);
  int (*getName)(void *impl, char *buf, int len);
  int (*getLastError)(void *impl);
  int (*wait)(void *impl);
  int (*registNotifier)(void *impl, DolvNotifyCallback cb, void *user);
} DolvBackendOps;

/* The record behind a DolvHandle; the facade allocates and frees it. */
typedef struct DolvHandleData {
  int type;                   /* a DOLV_BACKEND_TYPE value */
  void *impl;                 /* the backend's object: listener, transfer or client */
  const DolvBackendOps *ops;  /* the backend's table */
} DolvHandleData;

/* ------------------------------------------------------------------------ */
/* Options, events, statistics                                              */
/* ------------------------------------------------------------------------ */

#define DOLV_OPT_MAX_BITRATE 0      /* int, bits per second on the wire (headers included) */
#define DOLV_OPT_INIT_BITRATE 1     /* int, bits per second */
#define DOLV_OPT_STAT 4             /* DolvStat, get only */
#define DOLV_OPT_BLOCK_SIZE 5       /* int, bytes */
#define DOLV_OPT_ENCRYPT_TYPE 6     /* int, 0 to 5 */
#define DOLV_OPT_MTU 7              /* int, bytes; selects the block size */
#define DOLV_OPT_AUTH 8             /* DolvAuthBlob */
#define DOLV_OPT_AUTH_CALLBACK 9    /* the value pointer itself is a DolvAuthCallback */
#define DOLV_OPT_RESERVED_10 10     /* datagram: accepted, no effect */
#define DOLV_OPT_BLOCKS_PER_CHUNK 11 /* int, 0 or more */
/* int: which transfers a server serves: -1 both (default), 1 only peers that send a
 * file, 0 only peers that fetch one; others are refused like a failed authentication.
 * Both backends, server objects; a task serves only its own direction. */
#define DOLV_OPT_SERVE_DIRECTION 12
/* int, milliseconds: how often a websocket server pings a quiet peer (default
 * 5000); a peer silent for two intervals is closed. Websocket server objects
 * only, set before dolv_listen. */
#define DOLV_OPT_PING_INTERVAL 13
/* int, milliseconds (1 or more): how long each handshake attempt of a datagram client
 * waits for a reply; 1000 unless set. The number of attempts stays 4. A server takes a
 * transfer's channels only within 4 s of its first handshake: with a longer wait, an
 * interface answered late may be refused. */
#define DOLV_OPT_HANDSHAKE_WAIT 14
/* int, 1 or more: connections a websocket server keeps open at once (default 512), and
 * of them from one peer address (default 64); one more is closed as soon as it is
 * accepted. Websocket server objects only, set before dolv_listen. */
#define DOLV_OPT_MAX_CONNECTIONS 15
#define DOLV_OPT_MAX_CONNECTIONS_PER_ADDRESS 16
/* The value pointer itself is a DolvRefusalCallback (null: none); server objects of
 * both backends, set before dolv_listen. */
#define DOLV_OPT_REFUSAL_CALLBACK 17

/* int, get only, datagram backend: the system's error number (errno) of
 * the sends that kept failing until the transfer ended for it: its silence
 * limit passed while they failed (DOLV_ERR_SOCKET), or its handshake went
 * unanswered while the requests could not leave (DOLV_ERR_NO_ANSWER); 0
 * otherwise. A send that fails is tried again, not an end by itself. */
#define DOLV_OPT_SEND_ERRNO 18

/* Value of DOLV_OPT_AUTH (132 bytes). */
typedef struct DolvAuthBlob {
  unsigned char data[128];
  int len;
} DolvAuthBlob;

/* End events (result of dolv_wait) and notifier events. */
#define DOLV_EVENT_COMPLETED 1
#define DOLV_EVENT_FAILED 2
#define DOLV_EVENT_IO_SLOW 4

/* Statistics of one transfer (DOLV_OPT_STAT), 136 bytes. */
typedef struct DolvStat {
  char name[64];
  int rtt;
  int jitter;
  int dropped;
  int recovered;
  int total;
  int bitrate;            /* bits per second */
  int state;
  long totalPack;
  unsigned int totalLost;
  long totalBytes;        /* bytes of the file held / done */
  long totalTraffic;      /* all bytes carried */
  long totalPayload;      /* new payload bytes */
} DolvStat;

/* ------------------------------------------------------------------------ */
/* Facade                                                                   */
/* ------------------------------------------------------------------------ */

/* Registers the backends linked into the program and initialises libcrypto.
 * Call once at start, before any other call. */
void dolv_global_init(void);

/* A new engine object of the given backend and role (1 server, 0 client).
 * Returns null for a type above 1, an unregistered backend, an allocation
 * failure or a failing backend open. */
DolvHandle dolv_open(unsigned int role, DOLV_BACKEND_TYPE type);

/* Closes the object; the handle is freed only when the backend answers 0.
 * Errors: DOLV_ERR_UNSUPPORTED, or the backend's close result. */
int dolv_close(DolvHandle h);

/* Installs the storage table; the backend keeps a copy.
 * Errors: DOLV_ERR_UNSUPPORTED, DOLV_ERR_INVALID_ARG (null table), backend's. */
int dolv_setCallbacks(DolvHandle h, const IOUtilOps *ops);

/* Client role, datagram only: adds a channel bound to a network device.
 * Errors: DOLV_ERR_UNSUPPORTED, DOLV_ERR_INVALID_ARG, DOLV_ERR_NO_MEMORY,
 * DOLV_ERR_SOCKET, DOLV_ERR_BIND_DEVICE, DOLV_ERR_BIND. */
int dolv_addInterface(DolvHandle h, const char *dev);
/* As dolv_addInterface, with a local port. Same errors. */
int dolv_addInterface2(DolvHandle h, const char *dev, uint16_t port);

/* Server role: local address and port.
 * Errors: DOLV_ERR_UNSUPPORTED, DOLV_ERR_INVALID_ARG, DOLV_ERR_BIND,
 * DOLV_ERR_SOCKET, DOLV_ERR_NO_MEMORY. */
int dolv_bind(DolvHandle h, const char *addr, uint16_t port);

/* Server role: starts listening for at most max_transfers at once.
 * Errors: DOLV_ERR_UNSUPPORTED, DOLV_ERR_BUSY, DOLV_ERR_NO_MEMORY,
 * DOLV_ERR_SOCKET, DOLV_ERR_INVALID_ARG. */
int dolv_listen(DolvHandle h, int max_transfers);

/* The next handshaked transfer as a new handle of the same backend, or null
 * on time-out, failure, null handle or empty slot. */
DolvHandle dolv_accept(DolvHandle h, int timeout_us);

/* Client role: sends a file and returns when the transfer ended (0 only when
 * the server confirmed that it holds the whole file). offset is not used: a
 * transfer always covers the whole file, and resumes where the server's
 * resume state says. size below 1 makes the datagram backend ask the storage
 * for the file's size; an empty file is carried like any other.
 * Errors: DOLV_ERR_UNSUPPORTED and every transfer error of the backend
 * (DOLV_ERR_NO_ANSWER, DOLV_ERR_TIMEOUT, DOLV_ERR_STORAGE, DOLV_ERR_NOT_FOUND, DOLV_ERR_RESET,
 * DOLV_ERR_STOPPED, DOLV_ERR_REMOTE_*, DOLV_ERR_INVALID_ARG, ...). */
int dolv_putFile(DolvHandle h, const char *addr, uint16_t port, const char *name, long offset,
                 long size);
/* Client role: fetches a file and returns when the transfer ended. Errors as
 * dolv_putFile. */
int dolv_getFile(DolvHandle h, const char *addr, uint16_t port, const char *name);

/* Sets an option (DOLV_OPT_*); the value is passed by pointer and len is its
 * size in bytes: at least sizeof(int) for the int options, sizeof(DolvAuthBlob)
 * for DOLV_OPT_AUTH, sizeof(void *) for DOLV_OPT_AUTH_CALLBACK (whose value
 * pointer is the callback itself); option 10 reads nothing.
 * Errors: DOLV_ERR_UNSUPPORTED, DOLV_ERR_INVALID_ARG (len short, value refused),
 * DOLV_ERR_NOT_FOUND (option unknown to the backend). */
int dolv_setOpt(DolvHandle h, int opt, const void *value, int len);
/* Reads an option into out, whose size len must be at least sizeof(DolvStat)
 * for DOLV_OPT_STAT and sizeof(int) for DOLV_OPT_BLOCK_SIZE. Errors as
 * dolv_setOpt. */
int dolv_getOpt(DolvHandle h, int opt, void *out, int len);

/* Stops the transfer without waiting (end event DOLV_EVENT_FAILED unless it
 * already completed). Errors: DOLV_ERR_UNSUPPORTED, backend's. */
int dolv_stopPutFile(DolvHandle h);
/* The same call under the name the receiving side uses. */
int dolv_stopGetFile(DolvHandle h);

/* Blocks until the transfer ends; returns its end event (DOLV_EVENT_*), 0 for
 * a websocket transfer without connection, or DOLV_ERR_UNSUPPORTED. */
int dolv_wait(DolvHandle h);

/* Datagram only: registers a notifier. Errors: DOLV_ERR_UNSUPPORTED,
 * DOLV_ERR_INVALID_ARG. */
int dolv_registNotifier(DolvHandle h, DolvNotifyCallback cb, void *user);

/* The handle's DOLV_BACKEND_TYPE, or DOLV_ERR_INVALID_ARG for a null handle. */
int dolv_get_backend(DolvHandle h);

/* Copies the transfer's file name into buf.
 * Errors: DOLV_ERR_UNSUPPORTED, DOLV_ERR_INVALID_ARG (null buffer, length of
 * 0 or less, name does not fit). */
int dolv_getName(DolvHandle h, char *buf, int len);

/* The transfer's last error number (0 when none), or DOLV_ERR_UNSUPPORTED. */
int dolv_getLastError(DolvHandle h);

/* Engine version: writes 3, 0 and 8; null pointers are skipped. */
void dolv_getVersion(int *major, int *minor, int *patch);

/* Engine log level 0 (nothing) to 4 (everything); other values are ignored. */
void dolv_setLogLevel(int level);
/* Engine log stream; null means standard error. The caller keeps it open. */
void dolv_setLogFile(FILE *fp);

/* Why name cannot name a transfer, in a few words ("empty", "longer than 250
 * bytes", ...), or null when it can: one path component (not empty, no '/',
 * not "." or "..") of at most DOLV_TRANSFER_NAME_MAX bytes, without control
 * characters, not a resume file's name. The rule both backends apply to
 * every name, at both ends. Thread-safe. */
const char *dolv_transfer_name_problem(const char *name);

/* Peer token of a file name: 40 lower-case hexadecimal digits and a zero in
 * out (at least 41 bytes). Returns 0, or -1 when either pointer is null. */
int dolv_gen_auth(const char *name, char *out);

/* Derives the key of a transfer from its file name into key (64-byte key
 * field: its first 16 bytes) and iv (64-byte IV field: 63 bytes written) for
 * encryption types 1, 2 and 5; types 0 and 3 write nothing.
 * Errors: DOLV_ERR_INVALID_ARG (null or empty name, type 4 or unknown, null
 * key or iv for a deriving type). */
int dolv_generate_encrypt_key(int type, const char *name, unsigned char *key, unsigned char *iv);

/* Replaces the shared secrets that both ends of a transfer must agree on:
 * the 88-character token salt (Base64 form), the 48-character key-derivation
 * text of letters and digits, the 16-character IV text, and the default key
 * (1 to 16 bytes). A null argument keeps the current value. Call before
 * transfers start; the values are never logged. Nothing is changed when any
 * argument is refused.
 * Errors: DOLV_ERR_INVALID_ARG (a length or character set is wrong). */
int dolv_set_secrets(const char *secret_salt, const char *derivation_text, const char *iv_text,
                     const unsigned char *default_key, int default_key_len);

/* ------------------------------------------------------------------------ */
/* Registry                                                                 */
/* ------------------------------------------------------------------------ */

/* Puts a backend table in registry slot index. Returns 0; -1 for a null table
 * or an index above 1; -2 when the slot is taken. */
int dolv_backend_register(unsigned int index, const DolvBackendOps *ops);
/* Clears a handle record; null is ignored. */
void dolv_backend_init(DolvHandleData *hd);
/* Fills type, impl and the registry's table for that type.
 * Errors: DOLV_ERR_INVALID_ARG (null record, type above 1). */
int dolv_backend_set(DolvHandleData *hd, void *impl, DOLV_BACKEND_TYPE type);

/* The tables of the two backends (v2_impl in slot 0, ws_impl in slot 1):
 * dolv_global_init registers the table of each backend linked into the
 * program, and the backends call nothing of the facade. The program must
 * pull a backend's object file in (link it whole, or refer to one of its
 * functions here), since the facade refers to none of them strongly. */
const DolvBackendOps *v2_backend_ops(void);
const DolvBackendOps *ws_backend_ops(void);

#ifdef __cplusplus
}
#endif

#endif /* DOLV_H */
