// The INI text parser: one pass over the text, line by line, except that a
// back-quoted or triple-quoted value is scanned raw until its closing quote.
#include <algorithm>

#include <fmt/format.h>

#include "utils/ini/ini.h"

namespace utils::ini {

// Holds the state of one parse: the read position, the start and number of the current line, the
// File being built, the section that receives keys, and comment lines waiting for the next header
// or key.
class Parser {
 public:
  Parser(std::string_view text, std::string_view origin) : text_(text), origin_(origin) {}

  std::expected<File, Error> Run() {
    if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    std::string_view line;
    while (NextLine(line)) {
      std::string_view t = Trim(line);
      if (t.empty()) continue;
      // Comment lines are stored trimmed, each ended by a newline, and wait in comment_ until the
      // next header or key takes them.
      if (t.front() == '#' || t.front() == ';') {
        comment_.append(t).push_back('\n');
        continue;
      }
      // KeyLine gets the untrimmed line because it turns positions within it into offsets in text_
      // through line_start_.
      auto done = t.front() == '[' ? Header(t) : KeyLine(line);
      if (!done) return std::unexpected(done.error());
    }
    // Comment lines not followed by any header or key become the trailer.
    file_.trailer_ = std::move(comment_);
    return std::move(file_);
  }

 private:
  // Reads the next line without its "\n"; false at the end of the text.
  bool NextLine(std::string_view& line) {
    if (pos_ >= text_.size()) return false;
    // line_start_ records where the line begins in text_, for KeyLine and SkipRestOfLine.
    line_start_ = pos_;
    size_t nl = text_.find('\n', pos_);
    size_t end = nl == std::string_view::npos ? text_.size() : nl;
    line = text_.substr(pos_, end - pos_);
    // A text ending in a newline yields no extra empty line, since pos_ then reaches the end.
    pos_ = nl == std::string_view::npos ? text_.size() : nl + 1;
    ++line_;
    return true;
  }

  // line_ counts from 1, giving messages such as "app.ini:3: empty key name".
  Error Fail(std::string_view reason) const { return Error{fmt::format("{}:{}: {}", origin_, line_, reason)}; }

  std::expected<void, Error> Header(std::string_view t) {
    size_t close = t.find(']');
    if (close == std::string_view::npos) return std::unexpected(Fail("unclosed section header"));
    std::string_view name = Trim(t.substr(1, close - 1));
    if (name.empty()) return std::unexpected(Fail("empty section name"));
    std::string_view rest = Trim(t.substr(close + 1));
    // A comment may follow the header on its line, as in "[db] # main"; any other text is refused.
    if (!rest.empty() && rest.front() != '#' && rest.front() != ';') {
      return std::unexpected(Fail("unexpected text after section header"));
    }
    // A repeated header reopens the same section, so its keys add to or replace the earlier ones;
    // only the first non-empty comment is kept, and the pending comment is dropped either way.
    section_ = &file_.FindOrAdd(name);
    if (section_->comment.empty()) section_->comment = std::move(comment_);
    comment_.clear();
    return {};
  }

  std::expected<void, Error> KeyLine(std::string_view line) {
    size_t delim = line.find_first_of("=:");
    if (delim == std::string_view::npos) return std::unexpected(Fail("key-value delimiter not found"));
    std::string_view key = Trim(line.substr(0, delim));
    if (key.empty()) return std::unexpected(Fail("empty key name"));
    // vstart and line_end are offsets into text_, not into the line, so quoted values can be
    // scanned past the line's end.
    size_t vstart = line_start_ + delim + 1;
    size_t line_end = line_start_ + line.size();
    while (vstart < line_end && (text_[vstart] == ' ' || text_[vstart] == '\t')) ++vstart;

    std::string value;
    // Triple-quoted text is taken raw, newlines included, up to the next three double quotes.
    if (text_.substr(vstart).starts_with("\"\"\"")) {
      size_t close = text_.find("\"\"\"", vstart + 3);
      if (close == std::string_view::npos) return std::unexpected(Fail("unclosed triple-quoted value"));
      value = text_.substr(vstart + 3, close - vstart - 3);
      SkipRestOfLine(close + 3);
    } else if (vstart < text_.size() && text_[vstart] == '`') {
      size_t i = vstart + 1;
      for (; i < text_.size(); ++i) {
        if (text_[i] != '`') {
          value.push_back(text_[i]);
        } else if (i + 1 < text_.size() && text_[i + 1] == '`') {
          value.push_back('`');
          ++i;
        } else {
          break;
        }
      }
      if (i >= text_.size()) return std::unexpected(Fail("unclosed back-quoted value"));
      SkipRestOfLine(i + 1);
    } else {
      value = PlainValue(text_.substr(vstart, line_end - vstart));
    }
    // Keys before any header go to the section named "".
    if (section_ == nullptr) section_ = &file_.FindOrAdd("");
    SetKey(key, std::move(value));
    return {};
  }

  // Continuation lines first, then the inline comment, then one quote pair.
  std::string PlainValue(std::string_view first) {
    std::string v(TrimRight(first));
    std::string_view next;
    while (!v.empty() && v.back() == '\\') {
      v.pop_back();
      // When the text ends right after a backslash, the value is kept without it.
      if (!NextLine(next)) break;
      if (next.ends_with('\r')) next.remove_suffix(1);
      // Leading blanks of the next line are kept: "a \" then " b" joins to "a  b".
      v.append(next);
      v.resize(TrimRight(v).size());
    }
    // The comment is cut after joining, so a "#" or ";" on any continued line ends the value
    // there.
    size_t comment = v.find_first_of("#;");
    if (comment != std::string::npos) v.resize(comment);
    std::string_view t = Trim(v);
    // One pair of matching quotes is removed: 'x' becomes x, while a value opened by a double
    // quote and closed by a single one stays as written.
    if (t.size() >= 2 && (t.front() == '"' || t.front() == '\'') && t.back() == t.front()) {
      t = t.substr(1, t.size() - 2);
    }
    return std::string(t);
  }

  // A quoted value ends at its closing quote; the rest of that line is ignored.
  void SkipRestOfLine(size_t after_close) {
    // line_ already counts the first line; adding the newlines up to the closing quote keeps later
    // error numbers right, e.g. a value spanning three lines adds 2.
    line_ += static_cast<int>(std::count(text_.begin() + static_cast<ptrdiff_t>(line_start_),
                                         text_.begin() + static_cast<ptrdiff_t>(after_close), '\n'));
    size_t nl = text_.find('\n', after_close);
    pos_ = nl == std::string_view::npos ? text_.size() : nl + 1;
  }

  void SetKey(std::string_view name, std::string value) {
    // A repeated key in one section keeps its first place and comment and takes the later value;
    // the pending comment is dropped.
    for (auto& key : section_->keys) {
      if (key.name == name) {
        key.value = std::move(value);
        comment_.clear();
        return;
      }
    }
    section_->keys.push_back(File::Key{std::string(name), std::move(value), std::move(comment_)});
    comment_.clear();
  }

  std::string_view text_;
  std::string_view origin_;
  size_t pos_ = 0;
  size_t line_start_ = 0;
  int line_ = 0;
  File file_;
  // Points into file_.sections_ and is taken again after every FindOrAdd, since appending a
  // section may move the others.
  File::SectionData* section_ = nullptr;
  std::string comment_;
};

std::expected<File, Error> File::Parse(std::string_view text, std::string_view origin) {
  return Parser(text, origin).Run();
}

}  // namespace utils::ini
