/*
 * Implements the in-memory store and the LRU cache over any CacheStore. Each public LRUCache
 * operation takes mu_ and works on node_list_, ordered least recent first, and on node_index_,
 * which maps each key to its list node. The two are changed together, and every removal goes
 * through DelNode so that the store drops the value as well.
 */
#include "utils/cache/cache.h"

#include <utility>

namespace utils::cache {

Status MemoryStore::Del(const std::string& key) {
  values_.erase(key);
  return {};
}

std::expected<std::string, Error> MemoryStore::Get(const std::string& key) {
  auto it = values_.find(key);
  // A missing key is an error, which LRUCache::Get treats as a miss.
  if (it == values_.end()) return std::unexpected(Error("cache: key not found: " + key));
  return it->second;
}

Status MemoryStore::Put(const std::string& key, const std::string& value) {
  values_[key] = value;
  return {};
}

LRUCache::LRUCache(std::shared_ptr<CacheStore> store, int max_element_size, Duration expired,
                   std::function<Clock::time_point()> now)
    : store_(std::move(store)), max_element_size_(max_element_size), expired_(expired), now_(std::move(now)) {}

// The store's Del is called whether or not the key was indexed.
Status LRUCache::DelNode(const std::string& key) {
  if (auto it = node_index_.find(key); it != node_index_.end()) {
    node_list_.erase(it->second);
    node_index_.erase(it);
  }
  return store_->Del(key);
}

// Strictly greater: a key last visited exactly `expired` ago is still live.
bool LRUCache::Expired(const Node& node, Clock::time_point now) const { return now - node.last_visit > expired_; }

std::optional<std::string> LRUCache::Get(const std::string& key) {
  std::lock_guard lock(mu_);
  auto value = store_->Get(key);
  // When the store cannot give a value, the key is dropped from the index too, and the store's Del
  // is still called.
  if (!value) {
    (void)DelNode(key);
    return std::nullopt;
  }
  const auto now = now_();
  if (auto it = node_index_.find(key); it != node_index_.end()) {
    if (Expired(*it->second, now)) {
      (void)DelNode(key);
      return std::nullopt;
    }
    it->second->last_visit = now;
    // splice moves the node to the most recent end without invalidating the iterator held in
    // node_index_.
    node_list_.splice(node_list_.end(), node_list_, it->second);
  } else {
    node_index_.emplace(key, node_list_.insert(node_list_.end(), Node{key, now}));
  }
  return std::move(*value);
}

Status LRUCache::Put(const std::string& key, const std::string& value) {
  std::lock_guard lock(mu_);
  const auto now = now_();
  if (auto it = node_index_.find(key); it != node_index_.end()) {
    it->second->last_visit = now;
  } else {
    node_index_.emplace(key, node_list_.insert(node_list_.end(), Node{key, now}));
  }
  // The key is indexed before the store's Put and stays indexed even if that Put fails.
  auto stored = store_->Put(key, value);
  if (max_element_size_ > 0 && node_list_.size() > static_cast<std::size_t>(max_element_size_)) {
    // A key that was renewed in place may sit at the front; evicting it would
    // throw away the very write just made, so the next one goes instead.
    auto victim = node_list_.begin();
    // Take bound 2 and list a, b. Get c indexes c without eviction (a, b, c), and Put a then
    // renews a at the front, so b is evicted instead. The list has at least two nodes here, so
    // ++victim stays inside it.
    if (victim->key == key) ++victim;
    (void)DelNode(std::string(victim->key));
  }
  return stored;
}

Status LRUCache::Del(const std::string& key) {
  std::lock_guard lock(mu_);
  return DelNode(key);
}

void LRUCache::Clear() {
  std::lock_guard lock(mu_);
  for (const auto& node : node_list_) (void)store_->Del(node.key);
  node_index_.clear();
  node_list_.clear();
}

void LRUCache::GC() {
  constexpr int kMaxPerCall = 21;
  std::lock_guard lock(mu_);
  const auto now = now_();
  for (int removed = 0; removed < kMaxPerCall && !node_list_.empty(); ++removed) {
    // The key is copied before DelNode, because DelNode erases this node and the reference passed
    // to the store would otherwise dangle.
    const Node& front = node_list_.front();
    if (!Expired(front, now)) break;
    (void)DelNode(std::string(front.key));
  }
}

void LRUCache::AdjustMaxSize(int n) {
  std::lock_guard lock(mu_);
  max_element_size_ = n;
  if (n <= 0) return;
  while (node_list_.size() > static_cast<std::size_t>(n)) (void)DelNode(std::string(node_list_.front().key));
}

std::size_t LRUCache::Size() const {
  std::lock_guard lock(mu_);
  return node_list_.size();
}

}  // namespace utils::cache
