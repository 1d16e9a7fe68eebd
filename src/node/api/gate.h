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
// being served; a request whose connection has been reset by then is
// dropped unrun (its reply would reach nobody, and what it starts would serve
// nobody). A client that has shut only its sending side (a half-close) is
// still reading: each whole request it sent before is answered in order, then
// its connection is closed. One that closed fully cannot be told from it
// until a reply is written, so its request runs too. A reply must be written
// within request_limit of its first byte, else its connection is closed. A
// request the framing refuses is answered "400 Bad Request" by the gate
// itself ("415 Unsupported Media Type" for a content coding) and the
// connection closed: the router parses requests again, so it gets each
// request rewritten to one framing. A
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
// gate refuses, cuts or drops. Once no request is held or served, the
// allocator's free memory goes back to the system.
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

#include "node/api/framing.h"

namespace node::api {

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
