// The API's front door: connections wait here, off the handler threads, until
// a whole request has arrived, so a slow client holds a file descriptor and a
// buffer but never a handler.
//
// One gate thread owns every connection that is waiting for a request: it
// reads what arrives (epoll, never blocking), finds where the request ends
// (RequestFraming) and hands a connection with a whole request to a fixed set
// of worker threads, which run the router on the buffered bytes and give the
// connection back for its next request. A whole request waits in the gate,
// its connection read no further, until a worker is free; the next request a
// worker takes is the longest-waiting one of the address with the fewest
// being served. A reply must be written within request_limit of its first
// byte, else its connection is closed. A request the framing refuses is
// answered "400 Bad Request" by the gate itself ("415 Unsupported Media
// Type" for a content coding) and the connection closed: the router parses
// requests again, so it gets each request rewritten to one framing. A
// request must arrive whole within request_limit of the moment the gate
// began to wait for it (the connection's accept, or its previous reply);
// otherwise the connection is closed, after a bare "408 Request Timeout" when
// part of a request had come. The same limit bounds an idle keep-alive
// connection and the draining of a closed one.
//
// Connections: one address holds at most max_per_address; a newcomer over it
// is closed at once. When max_connections are open, a newcomer makes room by
// closing the longest-waiting connection of the address holding the most,
// when that address holds more than its share (max_connections divided among
// the addresses); else by closing the connection that has waited longest
// without a whole request, whatever its address, once it has waited the
// grace (not for an address that lost one so within the request limit);
// otherwise the newcomer is closed. A connection whose whole request has
// arrived is closed for a newcomer only when its address holds more than its
// share (after a bare "503 Service Unavailable"), so an address's share holds
// for the requests waiting for a worker as for its connections. What the
// limits do, and the closing of connections at the request limit, is logged
// at most once per interval in total, with counts; so are the requests the
// gate refuses or cuts.
//
// Thread-safety: Add and Stop may be called from any thread; the handler runs
// on the worker threads, several at once. The gate owns its threads; Stop (or
// the destructor) closes every connection and joins them.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <httplib.h>

namespace node::api {

// Where one HTTP/1.1 request ends, found in a buffer that grows at its end,
// framed the way the router reads it: a request line and header block ending
// in a blank line, then Content-Length bytes or a chunked body whose last
// chunk is followed by a blank line (no trailers). Anything the router might
// read otherwise is refused: a bare CR or LF, a control byte other than tab,
// a folded line, a field name that is not a token (a space before the colon),
// Transfer-Encoding other than one "chunked" line, Transfer-Encoding beside
// Content-Length, differing or non-decimal Content-Length lines, a chunk-size
// line other than hex digits with an optional ";" extension, no Host line in
// an HTTP/1.1 request or more than one in any. A body in a
// Content-Encoding other than identity is refused too, before any of it is
// read: the router would decode it with no bound on what it expands to. One
// empty line before the request line is skipped. Each call looks only at bytes
// it has not seen.
//
// The request the router gets has one framing only: one Content-Length line
// (0 without a body; a chunked body de-chunked; over max_body for a cut one),
// no Transfer-Encoding, no Range (a reply is never cut to ranges) and no
// "Expect: 100-continue" (the gate answers it).
class RequestFraming {
 public:
  struct Limits {
    std::size_t max_header;  // bytes of the request line and headers
    std::size_t max_body;    // bytes of the body, decoded
    // The request's bytes as sent (chunk-size lines and line ends included)
    // are at most max_header + max_body.
  };
  enum class State {
    kMore,     // not whole yet
    kWhole,    // the first Length() bytes are the request
    kCut,      // the body is over a limit: the first Length() bytes, the
               // header block, go to the router, which refuses the request,
               // and the connection closes after
    kRefused,  // not framed as HTTP/1.1 frames it (Why() says how): nothing
               // of it may reach the router
  };

  explicit RequestFraming(Limits limits) : limits_(limits) {}

  // Scans buf, the request's bytes so far, and rewrites its framed part as
  // the router gets it (see above); a skipped empty line before the request
  // line is removed too.
  State Scan(std::string& buf);
  std::size_t Length() const { return length_; }
  // The header block had "Expect: 100-continue" and a body is still to come:
  // the client waits for "100 Continue" before sending it.
  bool WantsContinue() const { return wants_continue_; }
  // kCut, kRefused: what was wrong, for the log.
  const char* Why() const { return why_; }
  // kRefused for a content coding, which is answered "415 Unsupported Media
  // Type" rather than "400 Bad Request".
  bool Unsupported() const { return unsupported_; }
  // kWhole, kCut: an HTTP/1.0 request with a Transfer-Encoding, after which
  // the connection closes (HTTP/1.0 knows no such framing).
  bool CloseAfter() const { return close_after_; }
  // The most bytes of one request a connection's buffer holds while the
  // framing has not ended.
  std::size_t MaxRequest() const { return limits_.max_header + limits_.max_body; }

 private:
  enum class Phase { kHeaders, kBody, kChunkSize, kChunkData, kLastLine };
  State End(State s, std::size_t length, const char* why = "");
  // Ends a chunked request: puts the length line of its de-chunked body
  // into the header block.
  State EndChunked(std::string& buf, State s, std::size_t body, const char* why = "");
  static std::string LengthLine(std::size_t n);
  // Checks the new header bytes; false (with why_) when one is refused.
  bool CheckHeaderBytes(const std::string& buf, std::size_t from, std::size_t to);
  // Reads the header block buf[0, pos_) and rewrites it as the router gets
  // it; false (with why_) when it is refused.
  bool ReadHeaders(std::string& buf);
  // Reads the chunk-size line buf[pos_, eol) into size; false when refused.
  bool ReadChunkSize(const std::string& buf, std::size_t eol, std::size_t& size);

  const Limits limits_;
  State state_ = State::kMore;
  Phase phase_ = Phase::kHeaders;
  std::size_t scanned_ = 0;     // header bytes already checked
  std::size_t pos_ = 0;         // start of what is not yet framed
  std::size_t header_end_ = 0;  // end of the header block, once read
  std::size_t body_end_ = 0;    // kBody: end of the body
  std::size_t chunk_left_ = 0;  // kChunkData: bytes of the chunk
  std::size_t decoded_end_ = 0;  // chunked: end of the body de-chunked so far
  std::size_t body_ = 0;        // body bytes framed so far
  bool blank_skipped_ = false;
  bool chunked_ = false;
  bool expects_ = false;
  bool wants_continue_ = false;
  bool unsupported_ = false;
  bool close_after_ = false;
  std::size_t length_ = 0;
  const char* why_ = "";
};

struct GateOptions {
  std::chrono::milliseconds request_limit{5000};
  int workers = 64;             // requests handled at once
  int max_connections = 512;    // connections open at once
  int max_per_address = 128;    // connections open at once from one address
  // How long a connection may wait for its request before a newcomer to a
  // full table may close it, whatever its address.
  std::chrono::milliseconds grace{1000};
  std::size_t max_header = 64u << 10;
  std::size_t max_body = 1u << 20;  // a larger body is cut off and refused by the router
  // A connection's buffer holds at most max_header + max_body + 1 bytes.
};

class RequestGate {
 public:
  // Runs the router on one whole request, read from `request` (which ends
  // where the request ends) and answered through it. last: the connection
  // closes after this reply. cut: the request's body was over its limit (the
  // gate has logged it). Returns whether the connection may carry another
  // request.
  using Handler = std::function<bool(httplib::Stream& request, bool last, bool cut)>;

  RequestGate(GateOptions options, Handler handler);
  ~RequestGate();
  RequestGate(const RequestGate&) = delete;
  RequestGate& operator=(const RequestGate&) = delete;

  // Takes an accepted connection (closed at once after Stop).
  void Add(int fd);
  // Closes every connection, lets running handlers finish and joins the threads.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace node::api
