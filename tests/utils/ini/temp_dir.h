// A private temp folder under /tmp for a test, removed with everything in it.
#ifndef PALUN_TESTS_UTILS_INI_TEMP_DIR_H
#define PALUN_TESTS_UTILS_INI_TEMP_DIR_H

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

class TempDir {
 public:
  TempDir() {
    std::string tmpl = "/tmp/palun-test-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  // Writes text to name (created or replaced) and returns the full path.
  std::string Write(const std::string& name, const std::string& text) const {
    std::string full = *this / name;
    std::ofstream(full, std::ios::binary | std::ios::trunc) << text;
    return full;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(*this / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::string path_;
};

#endif  // PALUN_TESTS_UTILS_INI_TEMP_DIR_H
