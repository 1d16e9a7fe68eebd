// An error that is only its text, the base of the utilities' error values.
#ifndef PALUN_UTILS_TEXT_ERROR_H
#define PALUN_UTILS_TEXT_ERROR_H

#include <string>
#include <utility>

namespace utils {

class TextError {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace utils

#endif  // PALUN_UTILS_TEXT_ERROR_H
