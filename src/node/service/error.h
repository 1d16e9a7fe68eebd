// Error value of the node service: a printable text, nothing more. Callers that
// must recognise one failure compare its text with the named constant.
#ifndef PALUN_NODE_SERVICE_ERROR_H
#define PALUN_NODE_SERVICE_ERROR_H

#include <string>
#include <string_view>
#include <system_error>

namespace node::service {

struct Error {
  std::string text;

  bool operator==(const Error&) const = default;
};

// The system's text for an errno value.
inline std::string ErrnoText(int err) { return std::error_code(err, std::system_category()).message(); }

// A failed system call on what (a path or the call's name): "what: reason".
inline Error SysError(std::string_view what, int err) {
  return Error{std::string(what) + ": " + ErrnoText(err)};
}

}  // namespace node::service

#endif  // PALUN_NODE_SERVICE_ERROR_H
