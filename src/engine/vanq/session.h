/*
 * vanq datagram backend: the session record shared by the listener, the
 * receiver, the sender and the client role, its lifecycle, and the small
 * time, semaphore and socket helpers they all use.
 *
 * Design note: threads and locks
 * ------------------------------
 * One record, VanqSession, plays three roles: a listener (server object, role
 * 1, VANQ_STATE_LISTENING once listening), an accepted transfer (made by the listener for a
 * new peer; role 1) and a client (role 0). Threads that touch a session:
 *   - the caller's threads: the 17 operations of v2_impl; dolv_wait, getOpt,
 *     setOpt, stopFile, getName, getLastError may run concurrently with one
 *     another and with _dolv_close (a call in progress is waited for before
 *     the record is freed; calling after close returned is a caller bug);
 *   - the listener thread (ListenRoutine), one per listener: sole reader of
 *     the listener's UDP socket, runs the server-side handshakes, the data
 *     intake of receiving sessions and the acknowledgement processing of
 *     sending sessions;
 *   - one transfer thread per session (RecvTimer or SendFileRoutine), a token
 *     thread (sender), the client's acknowledgement thread, and the IO
 *     buffer's own thread.
 * Every std::thread is started and joined by its session (joined in
 * _dolv_close). Locks:
 *   - listener->list_mutex guards the listener's active and backlog lists
 *     and its record of closed transfers (ended). It is held only to find a
 *     session and pin it (CallGuard, counted under wait_mutex); the
 *     listener then works on the session without it (data intake that may
 *     wait for storage, acknowledgement processing, handshakes on known
 *     sessions and their authentication callback). A
 *     closing session leaves the list under the mutex and then waits for its
 *     pins, so it never vanishes under the listener;
 *   - listener->send_mutex is held by sessions around each acknowledgement
 *     sendto on the shared socket (SessionSendTo);
 *   - session->stat_mutex orders packet intake against the receiving tick's
 *     window turn;
 *   - session->wait_mutex guards the end event, the wait condition and the
 *     count of callers inside operations;
 *   - AckBuf has a writer mutex (leaf); readers are lock-free.
 * Lock order: list_mutex -> stat_mutex -> (Bwe, BitmapList, IOBuffer locks);
 * list_mutex -> wait_mutex; ack_mutex (a receiver's acknowledgement numbers)
 * -> (BitmapList lock, send_mutex, AckBuf writer). send_mutex and the AckBuf writer mutex are leaves:
 * nothing is taken while they are held.
 * Fields read across threads are std::atomic (relaxed unless noted): the
 * state, last error, counters, rates, tokens and channel addresses; a state
 * change to 4 is seen by every loop within its next pass.
 * A listener must outlive the sessions it handed out (they send through its
 * socket and lock its send mutex): close accepted sessions first.
 */
#ifndef DOLV_ENGINE_VANQ_SESSION_H
#define DOLV_ENGINE_VANQ_SESSION_H

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "dolv.h"
#include "engine/bitmap.h"
#include "engine/encryption.h"
#include "engine/iobuffer.h"
#include "engine/secrets.h"
#include "engine/transfer_rules.h"
#include "engine/vanq/packet.h"
#include "engine/vanq/ratecontroll.h"
#include "engine/vanq/sendfail.h"

/* ------------------------------------------------------------------------ */
/* Constants                                                                */
/* ------------------------------------------------------------------------ */

#define VANQ_VERSION_MAJOR 3
#define VANQ_VERSION_MINOR 0
#define VANQ_VERSION_PATCH 8

#define VANQ_ROLE_CLIENT 0
#define VANQ_ROLE_SERVER 1

/* Session states (VanqSession::state). */
enum VanqState {
  VANQ_STATE_CREATED = 0,
  VANQ_STATE_LISTENING = 1,
  VANQ_STATE_HANDSHAKING = 2,
  VANQ_STATE_DATA = 3,
  VANQ_STATE_CLOSING = 4 /* every loop of the session ends within its next pass */
};

/* Channel states. */
#define VANQ_CHANNEL_FREE 0
#define VANQ_CHANNEL_ESTABLISHED 1
#define VANQ_CHANNEL_ERROR 5

/* Interface states (client sockets). */
#define VANQ_IFACE_BOUND 1
#define VANQ_IFACE_CONNECTED 3
#define VANQ_IFACE_ESTABLISHED 4
#define VANQ_IFACE_ERROR 5

#define VANQ_MAX_INTERFACES 16
#define VANQ_BWE_COUNT 6             /* channels 0..5 have an estimator */
#define VANQ_DEFAULT_PAYLOAD 1324    /* largest datagram payload */
#define VANQ_DEFAULT_RCVBUF 1048576  /* socket receive buffer, bytes */
/* Floor of the kernel queues of every vanq socket, bytes: at link rate a
 * loop that is descheduled for a few ms must not lose datagrams on the
 * host. */
#define VANQ_SOCKET_RCVBUF_MIN (8 * 1048576)
#define VANQ_SOCKET_SNDBUF (4 * 1048576)
#define VANQ_DEFAULT_BLOCK_SIZE 992
#define VANQ_DEFAULT_BLOCKS_PER_CHUNK 128
#define VANQ_DEFAULT_INIT_RATE 5242880 /* bytes/s per channel */
#define VANQ_WINDOW_PERIOD_MS 1000
#define VANQ_TIMEOUT_MS 5000         /* receive and keep-alive time-out */
#define VANQ_ACK_INTERVAL_MS 200
#define VANQ_TICK_MS 100
/* A peer moves to another port of its address (a NAT's rebinding) only once
 * nothing came from its current one for a round trip plus
 * VANQ_REBIND_RTT_SLACK_MS, and at least VANQ_REBIND_QUIET_MS: the
 * receiver of a transfer acknowledges every VANQ_ACK_INTERVAL_MS, its
 * sender sends data all along. */
#define VANQ_REBIND_QUIET_MS 500
#define VANQ_REBIND_RTT_SLACK_MS 200
/* A session takes new channels only this long after its first handshake: a
 * client asks on all its interfaces at once, in at most four attempts a
 * second apart (connect.h), so every honest channel arrives by then. */
#define VANQ_JOIN_WINDOW_MS 4000
/* A listener refuses handshakes for the id of a transfer it handed out and
 * that has been closed for this long, so that a late channel of a finished
 * transfer (or a datagram the network held back) starts no new one under
 * its id: several join windows, and remembered for at most
 * VANQ_ENDED_MAX transfers (the oldest is forgotten first). */
#define VANQ_ENDED_HOLD_MS 30000
#define VANQ_ENDED_MAX 4096
/* Datagrams taken from a socket in one system call at most (recvmmsg). */
#define VANQ_RECV_BATCH 32
#define VANQ_NAME_LEN 256
#define VANQ_TRANSFER_NAME_MAX DOLV_TRANSFER_NAME_MAX
#define VANQ_DEV_NAME_LEN 32
#define VANQ_KEY_LEN 64

/* DOLV_OPT_SERVE_DIRECTION: which handshake directions a listener serves. A refused
 * direction is answered like a refused authentication (reply code 5). Inherited by
 * the sessions of a listener. */
#define VANQ_OPT_SERVE_DIRECTION DOLV_OPT_SERVE_DIRECTION
#define VANQ_SERVE_BOTH (-1)

/* ------------------------------------------------------------------------ */
/* Intrusive doubly linked lists                                            */
/* ------------------------------------------------------------------------ */

struct VanqSession;
struct os_sem;

/* A list node, also used as a list head. owner names the session a node
 * belongs to (null for heads). */
struct list_head {
  list_head *next = nullptr;
  list_head *prev = nullptr;
  VanqSession *owner = nullptr;
};

/* Makes an empty list (head) or an unlinked node. */
inline void INIT_LIST_HEAD(list_head *h) { h->next = h->prev = h; }
/* Inserts node after head (at the front). */
inline void list_add(list_head *node, list_head *head) {
  node->next = head->next;
  node->prev = head;
  head->next->prev = node;
  head->next = node;
}
/* Inserts node before head (at the end). */
inline void list_add_tail(list_head *node, list_head *head) {
  node->next = head;
  node->prev = head->prev;
  head->prev->next = node;
  head->prev = node;
}
/* Unlinks node and leaves it as an empty list, so a second list_del is
 * harmless. */
inline void list_del(list_head *node) {
  node->prev->next = node->next;
  node->next->prev = node->prev;
  node->next = node->prev = node;
}
inline bool list_empty(const list_head *h) { return h->next == h; }
/* The first node of a list, or null when it is empty. */
inline list_head *list_peek_head(list_head *h) { return list_empty(h) ? nullptr : h->next; }

/* ------------------------------------------------------------------------ */
/* Acknowledgement send-time ring                                           */
/* ------------------------------------------------------------------------ */

#define ACKBUF_SIZE 128

/* A ring of the last 128 {number, send time} pairs: acknowledgements a
 * session sent, or handshake attempts of a client interface. Writers
 * (initAckBuf, appendAckRec) serialise on write_mutex, a leaf lock; readers
 * (getAckSendTime, AckBufSnapshot) take no lock and see either the old or the
 * new entry. Positions first and last are -1 when the ring is empty. */
struct AckBuf {
  std::atomic<uint64_t> recs[ACKBUF_SIZE]; /* packed entries, see v2_impl.cc */
  std::atomic<uint64_t> head{0};           /* packed first, last, first_no, last_no */
  std::mutex write_mutex;
  AckBuf();
  AckBuf(const AckBuf &) = delete;
  AckBuf &operator=(const AckBuf &) = delete;
};

/* The ring's positions and numbers at one moment. */
struct AckBufState {
  int first;
  int last;
  uint16_t first_no;
  uint16_t last_no;
};

/* Empties the ring. */
void initAckBuf(AckBuf *ab);
/* Appends {no, time}; a full ring drops its oldest entry. */
void appendAckRec(AckBuf *ab, uint16_t no, uint32_t time);
/* Send time of number no. Returns 0 with *time set, DOLV_ERR_NOT_FOUND
 * (-493) for an empty ring or a number not (or no longer) held,
 * DOLV_ERR_INVALID_ARG (-500) for a number older than the first entry or a
 * null argument. Lock-free. */
int getAckSendTime(AckBuf *ab, uint16_t no, uint32_t *time);
AckBufState AckBufSnapshot(const AckBuf *ab);

/* ------------------------------------------------------------------------ */
/* Records                                                                  */
/* ------------------------------------------------------------------------ */

/* The far end of one path of a session. Counters written by one thread and
 * read by another are atomic; the window turn of the receiving tick runs
 * under the session's stat_mutex. */
struct VanqChannel {
  std::atomic<uint16_t> highest_seq{0};   /* highest channel sequence received */
  std::atomic<uint64_t> peer{0};          /* packed IPv4 address: use VanqChannelSetPeer/GetPeer */
  /* Server: this host's address (network order) the peer's datagrams arrive
   * at, the source of everything sent on the channel; 0: the kernel's choice. */
  std::atomic<uint32_t> local{0};
  std::atomic<int> addr_len{0};
  std::atomic<int> connect_rtt{0};        /* ms, measured at connect (client) */
  std::atomic<int> rtt{0};                /* ms */
  std::atomic<int> jitter{0};             /* ms */
  std::atomic<int> window_period{0};      /* ms; 0: channel not in use */
  /* current window */
  std::atomic<int> win_jitter_sum{0};
  std::atomic<int> win_packets{0};
  std::atomic<int> win_lost{0};
  std::atomic<int64_t> win_bytes{0};
  std::atomic<int64_t> rate_bps{0};       /* receiving: smoothed receive rate; sending: send rate, bits/s */
  std::atomic<uint32_t> last_arrival{0};  /* session clock, ms */
  std::atomic<uint32_t> last_sender_stamp{0};
  std::atomic<int> has_packet{0};         /* a data packet arrived on this channel index */
  /* last window */
  std::atomic<int> last_jitter_sum{0};
  std::atomic<int> last_packets{0};
  std::atomic<int> last_lost{0};
  std::atomic<int64_t> last_bytes{0};
  /* totals */
  std::atomic<uint32_t> total_lost{0};
  std::atomic<uint32_t> total_received{0};
  std::atomic<uint32_t> late_packets{0};
  std::atomic<int64_t> total_bytes{0};
  std::atomic<int> max_jitter{0};
  std::atomic<uint32_t> window_start{0};  /* session clock, ms */
  /* Server: session clock (ms) of the last datagram taken from the peer's
   * address itself (IP and port); another port of its host may take the
   * channel over only once this is VanqQuietMs old. Listener thread only. */
  std::atomic<uint32_t> last_heard{0};
  std::atomic<uint32_t> echoed_rate{0};   /* bytes/s, from the data packets */
  std::atomic<uint32_t> rate_answered{0}; /* receiving: echoed rate a rate report last answered */
  std::atomic<int64_t> sender_limit{0};   /* receiving: rate the sender holds itself to, 0: none */
  std::atomic<int> state{VANQ_CHANNEL_FREE};
  std::atomic<int64_t> send_rate{0};      /* receiving: dictated; sending: applied, bytes/s */
  std::atomic<int64_t> tokens{0};         /* blocks that may be sent */
  int64_t last_grant_us = 0;              /* token thread only: wall clock, us */
  double remainder_us = 0;                /* token thread only: carried fraction */
  Bwe *bwe = nullptr;                     /* channels 0..5 only */
  /* Sender: acknowledgements that came over this path (send.h). Set by the
   * acknowledgement processor; flight_wire by the sending loop; drawing by
   * the token thread. */
  std::atomic<bool> acked{false};         /* one came */
  std::atomic<uint32_t> acked_at{0};      /* the latest's arrival, session clock */
  std::atomic<int64_t> flight_wire{0};    /* data datagram bytes sent before the first */
  std::atomic<bool> drawing{false};       /* the token thread grants it blocks */
};

/* A transfer a listener handed out and that has been closed (ended.cc). */
struct VanqEnded {
  uint32_t id = 0;
  uint32_t ended_ms = 0;      /* the listener's session clock at its close */
  bool empty_done = false;    /* it completed with an empty file */
  int direction = 0;
  char name[VANQ_NAME_LEN] = {};
};

/* One local socket of a client. */
struct VanqInterface {
  char dev[VANQ_DEV_NAME_LEN] = {};
  int sock = -1;
  std::atomic<int> state{0};
  std::atomic<int64_t> bytes_sent{0};
  AckBuf ack_buf;                         /* handshake attempt send times */
  std::atomic<uint32_t> last_ack_time{0}; /* session clock, ms */
};

/* A vanq session: listener, accepted transfer or client. Allocated by
 * CreateSession, released by _dolv_close (or DestroySession for one that
 * was never handed out). Fields in the order of the session record. */
struct VanqSession {
  uint32_t session_id = 0;
  int role = 0;
  std::atomic<int> state{VANQ_STATE_CREATED};
  int sock = -1;                          /* listener's socket; copies in its sessions */
  int max_payload = VANQ_DEFAULT_PAYLOAD;
  std::atomic<int> last_error{0};
  int recv_buf_size = VANQ_DEFAULT_RCVBUF;
  std::thread listen_thread;
  std::atomic<bool> listen_started{false};
  std::thread transfer_thread;
  std::atomic<bool> transfer_started{false};
  std::atomic<bool> transfer_running{false}; /* the transfer thread's body has not returned */
  std::atomic<int> encrypt_type{0};
  uint8_t key[VANQ_KEY_LEN] = {};
  uint8_t iv[VANQ_KEY_LEN] = {};
  int bwe_count = VANQ_BWE_COUNT;
  VanqChannel channels[VANQ_MAX_CHANNELS];
  std::atomic<int> channel_count{0};      /* channels below it may be in use */
  std::atomic<uint32_t> packets_lost{0};
  std::atomic<uint16_t> ack_no{0};        /* number of the next acknowledgement batch */
  uint32_t next_ack_time = 0;             /* receiving tick only */
  AckBuf ack_buf;                         /* acknowledgements sent */
  int iface_count = 0;
  VanqInterface ifaces[VANQ_MAX_INTERFACES];
  uint16_t packet_seq = 0;                /* sender */
  uint16_t channel_seq[VANQ_MAX_CHANNELS] = {};
  std::atomic<uint16_t> last_ack_no{0};   /* sender: last acknowledgement processed */
  std::atomic<uint32_t> last_ack_time{0}; /* sender: its arrival, session clock */
  std::atomic<uint64_t> total_traffic{0};
  std::atomic<int> block_size{VANQ_DEFAULT_BLOCK_SIZE};
  std::atomic<int> blocks_per_chunk{VANQ_DEFAULT_BLOCKS_PER_CHUNK};
  std::atomic<int64_t> file_size{0};
  char name[VANQ_NAME_LEN] = {};          /* fixed once the first handshake took it */
  std::atomic<BitmapList *> bitmap{nullptr}; /* read by getOpt from other threads */
  std::atomic<uint32_t> last_packet_time{0}; /* session clock, ms */
  std::atomic<int64_t> max_rate{0};       /* bytes/s on the wire (headers included), 0 = none */
  std::atomic<int64_t> init_rate{VANQ_DEFAULT_INIT_RATE};
  uint8_t auth_blob[VANQ_HS_BLOB_MAX] = {}; /* client: the token sent on every interface */
  int auth_len = 0;
  DolvAuthCallback auth_cb = nullptr;
  DolvRefusalCallback refusal_cb = nullptr; /* listener: set before listen */
  std::atomic<uint64_t> new_payload{0};
  /* sender (either role): bytes the receiver held at the handshake (its resume state) */
  std::atomic<int64_t> resumed_bytes{0};
  std::atomic<uint8_t> complete{0};
  /* Held by a completion attempt (intake or tick), by a resume save and by
   * the end of a receive, so that a save never brings back the resume file a
   * completion removed. Taken before resume_mutex. */
  std::mutex complete_mutex;
  std::atomic<int> direction{0};          /* 1: the client sends, 0: the client receives */
  IOUtilOps io_ops = {};
  IOBuffer *io_buffer = nullptr;
  list_head list;                         /* membership in a listener's list */
  list_head active_list;                  /* listener: accepted sessions */
  list_head backlog_list;                 /* listener: handshaked, not yet accepted */
  os_sem *accept_sem = nullptr;    /* posted per session added to the backlog */
  os_sem *end_sem = nullptr;       /* posted by the receiving tick at its end */
  VanqSession *parent = nullptr;          /* accepted sessions: their listener */
  std::mutex send_mutex;                  /* listener: around each sendto of its sessions */
  std::mutex list_mutex;                  /* listener: its two lists and ended */
  std::deque<VanqEnded> ended;            /* listener: closed transfers, oldest first */
  std::atomic<int> end_event{0};          /* written under wait_mutex */
  std::mutex wait_mutex;
  std::condition_variable wait_cond;
  std::atomic<DolvNotifyCallback> notifier{nullptr};
  std::atomic<void *> notifier_user{nullptr};
  int listen_limit = 0;
  /* the operation table sessions of this listener are handed out through
   * (set by _dolv_listen, inherited by the sessions it makes) */
  const DolvBackendOps *ops = nullptr;
  std::thread token_thread;
  std::atomic<bool> token_started{false};
  std::thread ack_thread;
  std::atomic<bool> ack_started{false};
  std::mutex stat_mutex;
  uint32_t base_time = 0;                 /* engine clock at creation */
  EVPOSSL *evp = nullptr;                 /* types 3 and 5, made on first use */

  /* Beyond the session record: */
  std::atomic<int> serve_direction{VANQ_SERVE_BOTH}; /* VANQ_OPT_SERVE_DIRECTION */
  std::atomic<int> hs_attempt_ms{1000};   /* DOLV_OPT_HANDSHAKE_WAIT (VANQ_HS_ATTEMPT_MS) */
  bool handshaken = false;                /* the first handshake took name and sizes */
  bool made_data_file = false;            /* this receive created the data file (a fetch: at its first byte) */
  bool fetch_resumes = false;             /* a fetch took its resume state (client loop's) */
  void *send_file = nullptr;              /* a server's send: its file's hold from the handshake;
                                             the transfer thread takes it (listen.cc, send.cc) */
  std::atomic<bool> receive_claimed{false}; /* holds its name in the running receives */
  int callers = 0;                        /* operations in progress (wait_mutex) */
  bool closing = false;                   /* _dolv_close has begun (wait_mutex) */
  /* Receiver (recv.cc): */
  std::atomic<uint32_t> recv_timeout_ms{VANQ_TIMEOUT_MS}; /* no data this long ends a receive */
  std::atomic<int> recv_writing{0};       /* intake between a new block's bit and its write */
  /* One acknowledgement at a time takes its number, leaves and is recorded in
   * ack_buf (the tick's batches, the intake's rate reports and final
   * acknowledgements), so numbers stay in sending order. Taken before the
   * bitmap's and the send mutex. */
  std::mutex ack_mutex;
  /* Resume state on disk while the receive runs (recv.cc): the intake takes
   * a snapshot of the bitmap and an IO buffer mark every DOLV_RESUME_SAVE_MS;
   * the tick saves the snapshot once storage holds every byte up to the
   * mark. resume_mutex guards the snapshot and its mark. */
  bool resume_kept = false;               /* the storage showed the resume file at the start */
  std::mutex resume_mutex;
  std::vector<uint8_t> resume_snapshot;   /* QMFEncode bytes waiting for their mark */
  long long resume_mark = -1;             /* -1: no snapshot waiting */
  uint32_t resume_next = 0;               /* intake: session clock of the next snapshot */
  /* Datagrams dropped: from an address that is no channel's peer, or data for a
   * block past the end or of the wrong length. */
  std::atomic<uint32_t> dropped_packets{0};
  /* Least quiet time of a channel's address before another port of its host
   * may take it over (VANQ_REBIND_QUIET_MS). Inherited by a listener's
   * sessions. */
  std::atomic<uint32_t> rebind_quiet_ms{VANQ_REBIND_QUIET_MS};
  /* How long after its creation a listener-made session takes new channels
   * (VANQ_JOIN_WINDOW_MS). Inherited by a listener's sessions. */
  std::atomic<uint32_t> join_window_ms{VANQ_JOIN_WINDOW_MS};
  /* Sender (send.cc): */
  std::atomic<uint32_t> keepalive_ms{VANQ_TIMEOUT_MS}; /* no acknowledgement this long ends a send */
  /* Data datagrams that left (sending loop), and their count when the last
   * acknowledgement was processed (acknowledgement processor only): the
   * receiver numbers at most one acknowledgement per data packet beyond its
   * batches, so a number further ahead than that is no peer's. */
  std::atomic<uint32_t> data_sent{0};
  uint32_t data_sent_at_ack = 0;
  /* Sends of this session that failed (sendfail.h), any thread. */
  VanqSendFailures send_failures;
  /* The errno of the failing sends this session ended by (its silence limit
   * passed while they failed, or its handshake went unanswered while they
   * did), 0 otherwise: DOLV_OPT_SEND_ERRNO. */
  std::atomic<int> send_end_errno{0};
  /* An acknowledgement from the peer's address has been processed: until
   * then a server sends only a bounded first flight (send.h). */
  std::atomic<bool> peer_acked{false};
  /* Some channel's path has carried an acknowledgement (SendChannelAcked). */
  std::atomic<bool> channel_acked{false};
  /* Runs of equal datagrams to one peer leave as one segmented send
   * (UDP_SEGMENT) while this is set; cleared, every datagram is handed to the
   * kernel on its own (sendmmsg). The datagrams are the same either way.
   * Inherited by a listener's sessions. */
  std::atomic<bool> send_offload{true};
  /* Per socket the sending loop sends by (index 0 on a server, the interface
   * on a client): 0 not tried yet, 1 takes segmented sends, -1 refused them
   * once (old kernel, no checksum offload on the route...) and is sent to
   * datagram by datagram from then on. Sending loop only. */
  int8_t offload_state[VANQ_MAX_INTERFACES] = {};

  VanqSession();
  ~VanqSession();
  VanqSession(const VanqSession &) = delete;
  VanqSession &operator=(const VanqSession &) = delete;
};

/* Counts a call in progress on a session (an operation running on another
 * thread), so that _dolv_close frees the record only after it returned.
 * closing() tells whether _dolv_close had begun when the call was counted: a
 * call that starts threads must then start none. Thread-safe (wait_mutex). */
class CallGuard {
 public:
  explicit CallGuard(VanqSession *s);
  ~CallGuard();
  CallGuard(const CallGuard &) = delete;
  CallGuard &operator=(const CallGuard &) = delete;
  bool closing() const { return closing_; }

 private:
  VanqSession *s_;
  bool closing_ = false;
};

/* The session a list node belongs to. */
inline VanqSession *SessionOfNode(list_head *node) { return node ? node->owner : nullptr; }

/* Channel peer address (IPv4 only), stored as one atomic word so the
 * listener may move it while the tick sends to it. */
void VanqChannelSetPeer(VanqChannel *ch, const struct sockaddr_in *addr);
struct sockaddr_in VanqChannelGetPeer(const VanqChannel *ch);

/* ------------------------------------------------------------------------ */
/* Session (session.cc)                                                     */
/* ------------------------------------------------------------------------ */

/* A new session of the given role with the defaults of the backend: a
 * random non-zero id from the CSPRNG, six estimators, the default key and
 * IV, block size 992, initial rate 5242880 bytes/s, 128 blocks per chunk,
 * base time now. Returns null when memory, randomness or a semaphore fails.
 * The caller owns it: _dolv_close, or DestroySession when it never ran a
 * thread. Thread-safe. */
VanqSession *CreateSession(int role);

/* Releases a session that holds no running thread and is in no list (a
 * listener-made session whose first handshake failed): its IO buffer,
 * bitmap, estimators, cipher, semaphores and the record. The socket is not
 * closed when the session has a parent. Null is ignored. */
void DestroySession(VanqSession *s);

/* Sets the end event once and wakes every waiter. Returns 0, or
 * DOLV_ERR_BUSY (-486) when an event was already set (left unchanged).
 * Thread-safe (wait_mutex). */
int SessionEndWithEvent(VanqSession *s, int event);

/* Sets the last error (when err is not 0) and VANQ_STATE_CLOSING, and wakes waiters.
 * Thread-safe. */
void SessionStop(VanqSession *s, int err);


/* True when name may name a transfer at either end: one path component of
 * at most VANQ_TRANSFER_NAME_MAX bytes that is not a resume file's name.
 * Logs why a name is refused. Thread-safe. */
bool VanqTransferNameOk(const char *name);

/* Bytes the data file name holds through the storage table, or -1 when it
 * cannot be sized (missing). */
long VanqDataFileSize(const IOUtilOps *io, const char *name);

/* Keeps a loaded resume state only where the data file holds every byte it
 * vouches for (data_size from VanqDataFileSize, taken before anything could
 * create or extend the file); otherwise destroys it, removes its resume file
 * and returns null, so that the transfer starts over. */
BitmapList *VanqVouchedResumeState(const IOUtilOps *io, const char *name, BitmapList *bm,
                                   long data_size);

/* Running receives, process-wide, by storage (pPrivData) and name: a second
 * transfer of a name being received would mix or serve a half-written file.
 * VanqClaimReceive takes the session's name (false when another receive holds
 * it); VanqReleaseReceive gives it back (no-op when not held).
 * Thread-safe. */
bool VanqClaimReceive(VanqSession *s);
void VanqReleaseReceive(VanqSession *s);

/* Whether the encryption bits of a peer's datagram (header byte 1 bits 6-4)
 * agree with the session's type: encrypted exactly when the type is not 0.
 * A mismatch would store or send garbage: it is logged and ends the session
 * with DOLV_ERR_INVALID_DATA. (Two different non-zero types look alike on
 * the wire and cannot be told apart here.) Thread-safe. */
bool VanqEncryptionAgrees(VanqSession *s, int bits, const char *what);

/* The session's millisecond clock: ms since its creation (wraps). */
uint32_t SessionNow(const VanqSession *s);

/* Bytes a data datagram takes on the wire beyond its payload: the header,
 * UDP (8) and IPv4 (20). */
#define VANQ_WIRE_OVERHEAD (VANQ_HEADER_LEN + 8 + 20)
/* The payload rate (bytes/s) that puts at most wire_cap bytes/s on the wire
 * in datagrams of block_size payload bytes: a maximum rate caps the wire,
 * while the estimator's rates stay payload rates. 0 (no cap) for wire_cap
 * <= 0, wire_cap itself for block_size <= 0, else at least 1. Pure. */
int64_t VanqPayloadCap(int64_t wire_cap, int block_size);
/* VanqPayloadCap of the session's maximum rate and block size. */
int64_t SessionPayloadCap(const VanqSession *s);

/* How long a channel's address must have been silent (ms) before another
 * port of its host may take the channel over: the channel's round trip
 * (rtt_ms) plus VANQ_REBIND_RTT_SLACK_MS, at least min_ms. Pure. */
uint32_t VanqQuietMs(int rtt_ms, uint32_t min_ms);

/* Advances the acknowledgement number (65535 wraps to 0); returns the number
 * it had. */
uint16_t SessionAdvanceAckNo(VanqSession *s);

/* Sends len bytes to addr through the session's socket (a listener-made
 * session: the listener's) under the listener's send mutex, from this host's
 * address local (network order; 0: the kernel's choice). A server bound to
 * every address answers from the address it was asked at: a peer's
 * connected socket takes nothing from another. Returns the bytes sent or -1
 * with errno set; either is noted (SessionSendFailed, SessionSendPassed).
 * Thread-safe. */
int SessionSendTo(VanqSession *s, const void *buf, size_t len, const struct sockaddr_in *addr,
                  uint32_t local);
/* SessionSendTo to channel ch's peer, from its local address. */
int SessionSendToChannel(VanqSession *s, const void *buf, size_t len, const VanqChannel &ch);

/* Control-message room for a datagram's source address (IP_PKTINFO). */
#define VANQ_SOURCE_SPACE CMSG_SPACE(sizeof(struct in_pktinfo))
/* Writes at control (cmsghdr-aligned, VANQ_SOURCE_SPACE bytes) the control
 * message that sends a datagram from local (network order). Returns the
 * bytes written: VANQ_SOURCE_SPACE, or 0 for local 0 (nothing to say). */
size_t VanqSourceControl(void *control, uint32_t local);

/* Datagram slots of one receive loop (the listener's, a fetching client's).
 * Datagrams land straight in decoded-packet slots, so a data packet is parsed
 * in place and copied once, into the IO buffer; one system call takes up to
 * VANQ_RECV_BATCH of them. Allocated once per loop on the heap (a thread-local
 * block this size could exceed the static TLS of a dlopen'ed library); without
 * memory, one datagram per call.
 *
 * Coalesce(fd) lets fd hand over runs of equal datagrams of one sender as one
 * buffer (UDP_GRO: the kernel carries them through its stack once, and a
 * segmented send on the same host arrives uncut); the batch then receives
 * into VANQ_RECV_BATCH buffers of 64 KiB and splits each at the segment size
 * the kernel gives, so that callers still see one datagram per index: Data(i)
 * then lies in the wide buffer and Packet(i) is one slot shared by all
 * datagrams, to decode datagram i into before the next one is read. Every
 * reader of a coalescing socket must go through a coalescing batch.
 * KnowLocal(fd) makes fd tell each datagram's local address (IP_PKTINFO):
 * Local(i) then is the address datagram i arrived at, else 0.
 * Used by one thread. */
class RecvBatch {
 public:
  RecvBatch();
  /* Asks fd to coalesce (on) or to stop (off). True when fd coalesces now;
   * from the first success on, this batch receives wide on every socket. */
  bool Coalesce(int fd, bool on = true);
  /* Asks fd for the local address of every datagram it queues from now on;
   * false when it refuses. */
  static bool AskLocal(int fd);
  /* AskLocal, and this batch reads the addresses. */
  bool KnowLocal(int fd);
  /* Datagrams without waiting: the number taken, or -1 with errno. */
  int Receive(int fd);
  uint8_t *Data(int i) { return wide_ != nullptr ? wide_.get() + at_[i] : pkts_[i].data; }
  VanqPacket &Packet(int i) { return pkts_[wide_ != nullptr ? 0 : i]; }
  int Length(int i) const { return wide_ != nullptr ? int(len_[i]) : int(msgs_[i].msg_len); }
  const sockaddr_in &From(int i) const { return from_[wide_ != nullptr ? msg_of_[i] : i]; }
  socklen_t FromLength(int i) const {
    return msgs_[wide_ != nullptr ? msg_of_[i] : i].msg_hdr.msg_namelen;
  }
  uint32_t Local(int i) const { return local_[wide_ != nullptr ? msg_of_[i] : i]; }

 private:
  static constexpr size_t kWideBuffer = 65536;
  /* Segments of one buffer at most (the kernel's own limit of a run). */
  static constexpr int kSegmentsMax = 64;
  /* Control room of one message: a segment size and a local address. */
  static constexpr size_t kControl = CMSG_SPACE(sizeof(int)) + VANQ_SOURCE_SPACE;
  int ReceiveWide(int fd);
  /* Empty headers of the first count messages, each over its own slot. */
  void ResetHeaders(unsigned count);
  /* Reads the control messages of the first got messages. */
  void ReadControl(int got);

  std::unique_ptr<VanqPacket[]> heap_;
  VanqPacket one_;
  VanqPacket *pkts_;
  unsigned size_;
  sockaddr_in from_[VANQ_RECV_BATCH];
  iovec iov_[VANQ_RECV_BATCH];
  mmsghdr msgs_[VANQ_RECV_BATCH];
  bool know_local_ = false;
  uint32_t local_[VANQ_RECV_BATCH] = {};
  uint32_t segment_[VANQ_RECV_BATCH] = {};  /* coalesced run's datagram size, 0: none */
  alignas(cmsghdr) char control_[VANQ_RECV_BATCH][kControl];
  /* Coalescing: the wide buffers and, per datagram, its offset in the
   * buffers, length and message. */
  std::unique_ptr<uint8_t[]> wide_;
  std::unique_ptr<uint32_t[]> at_;
  std::unique_ptr<uint16_t[]> len_;
  std::unique_ptr<uint8_t[]> msg_of_;
};

/* The handshake payload of the session (direction, file size, block size,
 * name; the blob on a client; the resume bitmap when this side receives the
 * file and holds a bitmap) with a reply code, at most cap bytes. Returns the
 * payload length or GenerateHandshake's error. */
int GenerateHandshake(VanqSession *s, uint8_t *out, size_t cap, int code);

/* ------------------------------------------------------------------------ */
/* Time, semaphores, sockets (session.cc)                                   */
/* ------------------------------------------------------------------------ */

/* Engine ms clock relative to base (base 0: the engine clock itself). The
 * no-argument form is in engine_log.h. */
uint32_t TimeNowJiffies(uint32_t base);
/* Sleeps usec microseconds, resuming after interruptions. */
void TimeDelay(long usec);
/* a - b in microseconds (u32). */
uint32_t TimeSubUsec(const struct timeval *a, const struct timeval *b);
/* tv + usec, carrying whole seconds. */
void TimeAddUsec(struct timeval *tv, long usec);
/* A random number from the CSPRNG (never the clock). */
uint32_t random_uint(void);

/* Counting semaphore behind a pointer. */
typedef struct os_sem os_sem_t;
/* Returns 0 with *sem set, or DOLV_ERR_NO_MEMORY. */
int os_sem_init(os_sem_t **sem, unsigned int value);
void os_sem_destroy(os_sem_t *sem);
void os_sem_wait(os_sem_t *sem);
void os_sem_post(os_sem_t *sem);
/* Waits up to usec microseconds. Returns 0 when taken, -1 on time-out. */
int os_sem_wait_timeout(os_sem_t *sem, long usec);

/* send() retrying on EINTR/EAGAIN (printing "send error:" with the reason);
 * returns send's last result. */
int sock_send(int fd, const void *buf, size_t len);

/* Notes a send of the session that failed with err (errno); what names the
 * datagram for the log ("data", "acknowledgement"...). Logged at most once
 * per VANQ_SEND_FAIL_LOG_MS with the count since the last line. The datagram
 * counts nowhere: it did not leave. Thread-safe. */
void SessionSendFailed(VanqSession *s, int err, const char *what);
/* Notes a send of the session that left. Thread-safe. */
void SessionSendPassed(VanqSession *s);
/* The error a transfer ends with once its silence limit passed: when its
 * sends were failing at that moment (sendfail.h), DOLV_ERR_SOCKET, with
 * their errno in s->send_end_errno (logged); else DOLV_ERR_TIMEOUT.
 * Thread-safe. */
int SessionSilenceCause(VanqSession *s);
/* sock_send on a client's interface socket fd, noted as above. */
int SessionSendOn(VanqSession *s, int fd, const void *buf, size_t len, const char *what);

/* The session's cipher for encryption type 1..5 (both directions: a session
 * either sends or receives), made on first use in s->evp and kept for the
 * transfer: an AES ECB context keyed as both ends key it (EVP types: the 16
 * key bytes and 16 zeros; raw types: the key field as a text up to its first
 * zero byte, AES-128 for type 1). Null when it cannot be made. Transfer
 * thread (or intake) only. */
EVPOSSL *SessionCipher(VanqSession *s, int type, DolvCipherDirection direction);

/* Server: binds the listening socket (sized receive buffer) to addr:port.
 * Client: adds one interface socket bound to addr:port. Returns 0 or
 * DOLV_ERR_BIND (DOLV_ERR_NO_MEMORY / DOLV_ERR_INVALID_ARG past the
 * interface limit). */
int SessionBind(VanqSession *s, const char *addr, uint16_t port);
/* A UDP socket for a new client interface at index iface_count, and its undoing. */
int NewInterfaceSocket(VanqSession *s, int *idx);
void DropInterfaceSocket(VanqSession *s, int idx);
/* Binds fd to addr:port. Returns 0 or -1. */
int BindAddress(int fd, const char *addr, uint16_t port);

/* Starts a session thread; false when the system refuses one. */
template <typename F>
bool StartThread(std::thread *t, F &&body) {
  try {
    *t = std::thread(std::forward<F>(body));
    return true;
  } catch (const std::system_error &) {
    return false;
  }
}

#endif
