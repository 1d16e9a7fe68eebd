// The request gate's framing (gate.h): where one request ends and the form in
// which the router gets it. Each object holds the scan of one request.
#pragma once

#include <cstddef>
#include <string>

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
// an HTTP/1.1 request or more than one in any, a Host that is a list, a
// request line other than a method, a target and "HTTP/1.1" or "HTTP/1.0"
// one space apart (the router reads blanks around them more loosely, and the
// version decides the framing and whether the connection stays open), a target
// in absolute form of a scheme other than http(s), without a host, with user
// information or with a host a Host line could not hold. A body in a
// Content-Encoding other than identity is refused too, before any of it is
// read: the router would decode it with no bound on what it expands to. One
// empty line before the request line is skipped. Each call looks only at bytes
// it has not seen.
//
// The request the router gets has one framing only: one Content-Length line
// (0 without a body; a chunked body de-chunked; over max_body for a cut one),
// no Transfer-Encoding, no Range (a reply is never cut to ranges) and no
// "Expect: 100-continue" (the gate answers it). A target in absolute form
// ("http://host/path") reaches it in origin form ("/path"), with one Host
// line naming the target's host in place of those sent (RFC 9112, 3.2.2).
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
  // kWhole, kCut: the connection may carry another request after this one
  // (RFC 9112, 9.3): an HTTP/1.1 request whose Connection lines do not name
  // "close". HTTP/1.0 connections are never kept.
  bool Persists() const { return persists_; }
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
  bool persists_ = false;
  std::size_t length_ = 0;
  const char* why_ = "";
};

}  // namespace node::api
