// Value parsing of the INI reader: booleans, 64-bit integers and lists, and
// the error record of the package. All functions are pure and thread-safe.
#ifndef PALUN_UTILS_INI_VALUES_H
#define PALUN_UTILS_INI_VALUES_H

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace utils::ini {

// Error of the INI package: a printable text, nothing more.
struct Error {
  std::string text;
};

// The system's text for an errno value, first letter in lower case
// ("no such file or directory"), as the configuration messages show it.
std::string ErrnoText(int errnum);

// Blanks removed around values and names: space, tab, CR, LF, VT, FF.
bool IsBlank(char c);
std::string_view Trim(std::string_view s);
std::string_view TrimRight(std::string_view s);

// The boolean words: "1", "t", "T", "TRUE", "true", "True", "YES", "yes",
// "Yes", "y", "ON", "on", "On" and their false counterparts; nothing else.
std::optional<bool> ParseBool(std::string_view s);

// Signed 64-bit integer: optional sign, then decimal, "0x"/"0X" hexadecimal or
// octal with a leading "0". Errors say "invalid syntax" or "value out of range".
std::expected<int64_t, Error> ParseInt64(std::string_view s);

// Splits at sep and trims each item; an empty text gives an empty list.
std::vector<std::string> SplitList(std::string_view s, std::string_view sep = ",");

}  // namespace utils::ini

#endif  // PALUN_UTILS_INI_VALUES_H
