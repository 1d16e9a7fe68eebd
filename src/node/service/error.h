// Error value of the node service: a printable text, nothing more. Callers that
// must recognise one failure compare its text with the named constant.
#ifndef PALUN_NODE_SERVICE_ERROR_H
#define PALUN_NODE_SERVICE_ERROR_H

#include <string>

namespace node::service {

struct Error {
  std::string text;

  bool operator==(const Error&) const = default;
};

}  // namespace node::service

#endif  // PALUN_NODE_SERVICE_ERROR_H
