// Test helpers: a listing of a folder tree that never follows links, to show
// that nothing outside an entry root changed, and a planted link.
#ifndef PALUN_TESTS_NODE_SERVICE_TREE_H
#define PALUN_TESTS_NODE_SERVICE_TREE_H

#include <filesystem>
#include <map>
#include <string>

// Relative path -> "d" (folder), "l:<target>" (link) or "f:<size>" (file).
inline std::map<std::string, std::string> Tree(const std::string& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto rel = fs::relative(it->path(), root).string();
    const auto st = it->symlink_status();
    if (fs::is_symlink(st)) {
      out[rel] = "l:" + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(st)) {
      out[rel] = "d";
    } else {
      out[rel] = "f:" + std::to_string(fs::file_size(it->path()));
    }
  }
  return out;
}

// The listing without the entries at or below prefix.
inline std::map<std::string, std::string> TreeOutside(const std::string& root, const std::string& prefix) {
  auto all = Tree(root);
  std::erase_if(all, [&](const auto& kv) { return kv.first == prefix || kv.first.starts_with(prefix + "/"); });
  return all;
}

#endif  // PALUN_TESTS_NODE_SERVICE_TREE_H
