// LRU cache: an index of recently used keys in front of a key-value store.
//
// The store (CacheStore) holds the values, each the JSON text of a cached
// object; the cache keeps per key the time of its last visit and its place in
// a recency order, and removes keys from itself and from the store when they
// grow too old (Get, GC), when the index grows beyond MaxElementSize (Put,
// AdjustMaxSize) or on request (Del, Clear).
//
// Recency: Get moves a key to the most recent end; Put renews a key's visit
// time but leaves its place, so an entry that is only ever written ages out in
// order of its first insertion.
//
// Thread-safety: every public operation holds the cache's mutex for its whole
// run, store calls included, so a store used only through one cache needs no
// lock of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "utils/text_error.h"

namespace utils::cache {

// A store's failure, with its text.
class Error : public TextError {
 public:
  using TextError::TextError;
};

using Status = std::expected<void, Error>;

// Where the values live.
class CacheStore {
 public:
  virtual ~CacheStore() = default;
  // Removes the key's value.
  virtual Status Del(const std::string& key) = 0;
  // The key's value; an error when the store cannot give it, a missing key included.
  virtual std::expected<std::string, Error> Get(const std::string& key) = 0;
  // Stores the value.
  virtual Status Put(const std::string& key, const std::string& value) = 0;
};

// A store in process memory. Not locked: use it through one cache.
class MemoryStore : public CacheStore {
 public:
  Status Del(const std::string& key) override;
  std::expected<std::string, Error> Get(const std::string& key) override;
  Status Put(const std::string& key, const std::string& value) override;

 private:
  std::map<std::string, std::string> values_;
};

class LRUCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Duration = std::chrono::milliseconds;

  // max_element_size 0 or less: no bound. A key whose last visit lies more
  // than `expired` back is expired. `now` is the clock (tests move their own).
  LRUCache(std::shared_ptr<CacheStore> store, int max_element_size, Duration expired,
           std::function<Clock::time_point()> now = Clock::now);

  LRUCache(const LRUCache&) = delete;
  LRUCache& operator=(const LRUCache&) = delete;

  // The store's value and a visit; none when the store cannot give it or the
  // key has expired (the key is then removed from the index and the store).
  // A key that was not indexed is indexed, without eviction.
  std::optional<std::string> Get(const std::string& key);

  // Stores the value and renews the key's visit time; evicts the least recent
  // other key when the index is over its bound. The store's error is returned.
  Status Put(const std::string& key, const std::string& value);

  // Removes the key from the index and the store; the store's result.
  Status Del(const std::string& key);

  // Removes every indexed key from the store (errors ignored) and empties the index.
  void Clear();

  // Removes expired keys from the least recent end, at most 21 per call,
  // stopping at the first key that has not expired.
  void GC();

  // Sets the bound and evicts least recent keys down to it; 0 or less: no bound.
  void AdjustMaxSize(int n);

  // Number of indexed keys.
  std::size_t Size() const;

 private:
  struct Node {
    std::string key;
    Clock::time_point last_visit;
  };
  using NodeList = std::list<Node>;

  Status DelNode(const std::string& key);
  bool Expired(const Node& node, Clock::time_point now) const;

  mutable std::mutex mu_;
  NodeList node_list_;                                          // guarded by mu_: least recent first
  std::unordered_map<std::string, NodeList::iterator> node_index_;  // guarded by mu_
  const std::shared_ptr<CacheStore> store_;
  int max_element_size_;  // guarded by mu_
  const Duration expired_;
  const std::function<Clock::time_point()> now_;
};

}  // namespace utils::cache
