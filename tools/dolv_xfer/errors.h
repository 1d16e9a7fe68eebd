// Sentences that name the engine's error numbers in dolv_xfer's output, so a
// reader needs no header to know what went wrong. Stateless.
#ifndef DOLV_XFER_ERRORS_H
#define DOLV_XFER_ERRORS_H

#include <cstdint>
#include <string>

namespace dolv_xfer {

// The sentence of an engine error number: "" for 0, a general one for a
// number the engine does not have. Numbers that two backends give for one
// situation (a refused token, a busy file) share their sentence.
const char *ErrorText(int err);

// The sentence of a put's or get's failure. A websocket server answers
// DOLV_ERR_NOT_FOUND both for a file it does not have and for one it cannot
// store, which a datagram server's reply tells apart (-399 and -398): that
// answer gets the datagram number's sentence. own_file_unreadable: a put
// whose file cannot be read here, which both backends report as
// DOLV_ERR_NOT_FOUND before asking the server anything. A reset names the
// server's reasons for one beside a broken connection.
const char *ClientErrorText(int err, bool put, uint32_t backend, bool own_file_unreadable);

// The sentence of a handshake that nothing answered (DOLV_ERR_NO_ANSWER),
// naming the server as the command line gave it and the seconds waited.
std::string NoAnswerText(const std::string &host, int port, double seconds);

// The sentence of a handshake whose requests could not leave this host
// (DOLV_ERR_NO_ANSWER with the datagram backend's DOLV_OPT_SEND_ERRNO),
// naming the server as the command line gave it and the system's reason.
std::string HandshakeNotSentText(const std::string &host, int port, int send_errno);

// The sentence of a transfer whose peer went silent while this side's sends
// failed (DOLV_ERR_SOCKET with DOLV_OPT_SEND_ERRNO), with the system's reason.
std::string SendFailureText(int send_errno);

// The sentence of a local storage failure (DOLV_ERR_STORAGE) whose call,
// path and system reason are known: detail, e.g. "cannot write /d/f: No
// space left on device".
std::string LocalFailureText(const std::string &detail);

// The sentence of a transfer refused because its local file is busy
// (DOLV_ERR_BUSY with a local open refused so): detail as for
// LocalFailureText.
std::string LocalBusyText(const std::string &detail);

}  // namespace dolv_xfer

#endif
