/*
 * Turns the engine's error numbers into sentences for dolv_xfer's output. ErrorText gives the
 * plain sentence of a number. ClientErrorText narrows some numbers for a put or a get, by
 * direction and backend, and falls back to ErrorText. The string builders add the host, port,
 * seconds waited or the system's reason to sentences for the handshake, failed sends and local
 * storage.
 */
#include "dolv_xfer/errors.h"

#include <cmath>
#include <cstring>

#include "dolv.h"

namespace dolv_xfer {

namespace {

// These sentences are shared by the local and the remote code of one situation, so both print the
// same words.
constexpr char kAuth[] = "the server refused the token for this name";
constexpr char kBusy[] =
    "the file is busy: another transfer is receiving or reading it, or the last transfer of "
    "this name is still closing (retry in a moment)";
constexpr char kNoSuchFile[] = "the server has no complete file of this name, or cannot read it";
constexpr char kCannotStore[] =
    "the server refused to store the file: the size or name does not match the task, or the "
    "folder cannot hold it (missing, read-only or full)";

}  // namespace

const char *ErrorText(int err) {
  switch (err) {
    // An empty text for 0 lets callers pass the text on whether or not the transfer failed.
    case 0: return "";
    case DOLV_ERR_UNSUPPORTED: return "the engine does not support this call or option here";
    case DOLV_ERR_BITMAP_RANGE: return "a block lies outside the file";
    case DOLV_ERR_AUTH_REJECTED: return kAuth;
    case DOLV_ERR_QMF_CRC: return "a resume file is damaged (wrong checksum)";
    case DOLV_ERR_INVALID_DATA:
      return "invalid data: a damaged resume file, a token that does not match, or one end "
             "encrypting and the other not";
    case DOLV_ERR_NO_ANSWER:
      return "no answer to the handshake: nothing listens there, or something drops it";
    case DOLV_ERR_TIMEOUT:
      return "the peer did not answer in time: it went silent, or a server ended the transfer "
             "without telling";
    case DOLV_ERR_STORAGE: return "the local storage failed to create, read or write the file";
    case DOLV_ERR_BIND: return "the port cannot be bound: in use or not allowed";
    case DOLV_ERR_BUSY: return kBusy;
    case DOLV_ERR_STOPPED: return "the transfer was stopped, here or by the peer";
    case DOLV_ERR_NOT_FOUND: return "the file is missing or cannot be read";
    case DOLV_ERR_BAD_MESSAGE: return "the peer sent a malformed message";
    case DOLV_ERR_STALE_ACK: return "an acknowledgement older than the last one arrived";
    case DOLV_ERR_BIND_DEVICE: return "the socket cannot be bound to the network device";
    case DOLV_ERR_SOCKET: return "network failure: no connection, or a socket call failed";
    case DOLV_ERR_NO_MEMORY: return "out of memory or threads";
    case DOLV_ERR_RESET:
      return "the connection was reset or closed before the transfer was complete";
    case DOLV_ERR_INVALID_ARG: return "invalid argument: a name, size or option was refused";
    case DOLV_ERR_REMOTE_AUTH: return kAuth;
    case DOLV_ERR_REMOTE_BUSY: return kBusy;
    case DOLV_ERR_REMOTE_STORAGE: return kCannotStore;
    case DOLV_ERR_REMOTE_NOT_FOUND: return kNoSuchFile;
    case DOLV_ERR_REMOTE_OTHER: return "the server refused the transfer";
    // A number missing from this list gets a general sentence, never a null pointer.
    default: return "an error the engine does not name";
  }
}

const char *ClientErrorText(int err, bool put, uint32_t backend, bool own_file_unreadable) {
  // The refusal a server gives a transfer of the direction it does not serve
  // is the one it gives a wrong token: a client cannot tell them apart.
  if (err == DOLV_ERR_REMOTE_AUTH || err == DOLV_ERR_AUTH_REJECTED)
    return put ? "the server refused this put: the token does not match the name, or the server "
                 "takes only gets here (a node task's port serves one direction: a download "
                 "task's takes only gets)"
               : "the server refused this get: the token does not match the name, or the server "
                 "takes only puts here (a node task's port serves one direction: an upload "
                 "task's takes only puts)";
  // The websocket backend's not-found is read by direction: a put gets the sentence of a server
  // that cannot store the file, a get that of a server without it. A put whose own file is
  // unreadable keeps the plain sentence, since the server was never asked.
  if (err == DOLV_ERR_NOT_FOUND && backend == DOLV_BACKEND_WS && !own_file_unreadable)
    return ErrorText(put ? DOLV_ERR_REMOTE_STORAGE : DOLV_ERR_REMOTE_NOT_FOUND);
  // A node's task ends its transfer so when it was stopped, and a bandwidth
  // test task when its time is up; neither wire tells which.
  if (err == DOLV_ERR_RESET)
    return "the connection was reset or closed before the transfer was complete: the server "
           "ended it (a stopped task, a bandwidth test task at its time limit) or the connection "
           "broke";
  // Every other number, including 0, keeps the sentence ErrorText gives it.
  return ErrorText(err);
}

std::string NoAnswerText(const std::string &host, int port, double seconds) {
  // lround rounds half away from zero: 2.5 s waited prints as 3, 4.4 s as 4.
  const long waited = std::lround(seconds);
  return "no answer from " + host + ":" + std::to_string(port) + " to the handshake in " +
         std::to_string(waited) + " s: nothing listens there, or something drops it";
}

std::string HandshakeNotSentText(const std::string &host, int port, int send_errno) {
  // strerror gives the system's wording for send_errno, so the sentence follows the host's locale
  // and libc.
  return "the handshake to " + host + ":" + std::to_string(port) +
         " could not be sent from this host: " + std::strerror(send_errno) +
         " (no route or address for it, or a firewall here refuses it)";
}

std::string SendFailureText(int send_errno) {
  return std::string("this side's datagrams could not be sent (") + std::strerror(send_errno) +
         "), tried again until the peer's silence ended the transfer: an address or route of "
         "this host gone, or a firewall here refusing them";
}

std::string LocalFailureText(const std::string &detail) {
  // The detail carries the call, the path and the reason, as FailureStorage words them.
  return "the local storage failed: " + detail;
}

std::string LocalBusyText(const std::string &detail) {
  // The detail is wrapped in parentheses in the middle of the sentence, before the advice to
  // retry.
  return "the local file is busy: another transfer (a get, or a server over that folder) is "
         "writing or reading it (" +
         detail + "); retry once it has ended";
}

}  // namespace dolv_xfer
