// Copy jobs of the S3 entry and the thread that runs them again: a job in the
// cache root stands for a finished segment (or whole file) whose copy to the
// mount has not yet succeeded; see s3_entry.h.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "node/service/s3_entry.h"
#include "utils/log/log.h"

namespace node::service {

namespace {

// Any entry of the cache root whose name starts with this prefix is taken for a copy job by
// StartRecopy.
constexpr std::string_view kCopyPrefix = ".s3copy.";
// A job is written under this suffix first and renamed into place.
constexpr std::string_view kJobNewSuffix = ".new";
// A job file is a few hundred bytes; more is not one.
constexpr std::size_t kJobMaxBytes = 64 * 1024;
// Copy names stay this short, so that the job's new name fits a file name.
constexpr std::size_t kCopyNameMax = 240;

// FNV-1a: stable across builds and runs, unlike std::hash.
uint64_t Fnv1a(std::string_view text) {
  // These are the 64-bit FNV-1a offset basis and prime. The multiply wraps modulo 2^64, as
  // unsigned arithmetic does.
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

// The prefix is 8 characters, so a key of up to 232 characters is used as it stands. A longer key
// keeps its first 215 characters, then a dot and 16 hex digits (8 + 215 + 17 = 240). Two long keys
// that share their first 215 characters still differ by their hash.
std::string S3CopyName(std::string_view key) {
  std::string name = std::string(kCopyPrefix) + std::string(key);
  if (name.size() <= kCopyNameMax) return name;
  return fmt::format("{}{}.{:016x}", kCopyPrefix, key.substr(0, kCopyNameMax - kCopyPrefix.size() - 17), Fnv1a(key));
}

utils::json::Fields<S3Entry::CopyJob> S3Entry::CopyJob::JsonFields() {
  using J = S3Entry::CopyJob;
  return {
      {"seg", &J::Seg},
      {"part", &J::Part},
      {"file", &J::File},
  };
}

// The job is written to the name plus ".new", flushed, then renamed over the final name. So a file
// under the final name is always whole, and an earlier job of the same key is replaced. On any
// failure the ".new" file is removed and false returned.
bool S3Entry::WriteJob(const std::string& key, const CopyJob& job) {
  const std::string name = S3CopyName(key);
  const std::string fresh = name + std::string(kJobNewSuffix);
  auto fail = [&](const std::string& why) {
    utils::log::Errorf("{} copy job of {} not written, a cut copy of it is not run again: {}", String(), key, why);
    (void)RemoveAllUnder(CacheRoot(), fresh);
    return false;
  };
  auto text = utils::json::Marshal(job);
  if (!text) return fail(text.error().Text());
  auto fd = OpenFileUnder(CacheRoot(), fresh, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!fd) return fail(fd.error().text);
  const char* p = text->data();
  std::size_t left = text->size();
  // ::write may take fewer bytes than asked, so this loops until every byte is written and retries
  // on EINTR.
  while (left > 0) {
    const ssize_t n = ::write(fd->Get(), p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(SysError(fresh, errno).text);
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // On disk before the copy it stands for begins, whatever happens next.
  if (::fsync(fd->Get()) != 0) return fail(SysError(fresh, errno).text);
  auto dir = OpenDirUnder(CacheRoot(), "");
  if (!dir) return fail(dir.error().text);
  // The directory fsync after the rename makes the new name lasting. Its failure is ignored,
  // because the job is already in place.
  if (::renameat(dir->Get(), fresh.c_str(), dir->Get(), name.c_str()) != 0) return fail(SysError(name, errno).text);
  (void)::fsync(dir->Get());
  return true;
}

void S3Entry::DropJob(const std::string& key) {
  std::lock_guard lock(jobs_mu_);
  // A failed removal is only logged; the caller gets no result.
  if (auto r = RemoveAllUnder(CacheRoot(), S3CopyName(key)); !r) utils::log::Errorf("{}", r.error().text);
}

std::expected<S3Entry::CopyJob, Error> S3Entry::ReadJob(const std::string& job_name) const {
  auto fd = OpenFileUnder(CacheRoot(), job_name, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  // The buffer is one byte larger than the limit. A longer file fills it, so got ends at 65,537
  // and the check below rejects the file without reading the rest.
  std::string text(kJobMaxBytes + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd->Get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(SysError(job_name, errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kJobMaxBytes) return std::unexpected(Error{job_name + ": too long for a copy job"});
  text.resize(got);
  auto job = utils::json::Decode<CopyJob>(text);
  if (!job) return std::unexpected(Error{job_name + ": " + job.error().Text()});
  return *job;
}

// Only the first call takes effect; later ones return because recopy_options_ is already set.
// Until it runs, ScheduleRecopy queues nothing.
void S3Entry::StartRecopy(S3RecopyOptions options) {
  std::lock_guard lock(recopy_mu_);
  if (recopy_options_) return;
  recopy_options_ = options;
  // Jobs an earlier run left: every one runs now; a job half written goes.
  const auto now = std::chrono::steady_clock::now();
  std::error_code ec;
  for (const auto& item : std::filesystem::directory_iterator(CacheRoot(), ec)) {
    const std::string name = item.path().filename().string();
    if (!name.starts_with(kCopyPrefix)) continue;
    // A ".new" name is a job whose WriteJob never reached the rename, so it stands for no copy.
    if (name.ends_with(kJobNewSuffix)) {
      (void)RemoveAllUnder(CacheRoot(), name);
      continue;
    }
    // Due at once with no wait yet, so if this first try fails the next waits first_retry.
    due_[name] = Due{now};
  }
  if (ec) utils::log::Errorf("{} copy jobs: {}: {}", String(), CacheRoot(), ec.message());
  if (!due_.empty()) {
    utils::log::Infof("{} runs again {} copies to the bucket left unfinished", String(), due_.size());
  }
  ++due_changes_;
  try {
    // If the thread cannot start, the loaded jobs stay in due_ and nothing runs them.
    recopy_ = std::jthread([this](std::stop_token stop) { RecopyLoop(std::move(stop)); });
  } catch (const std::system_error& e) {
    utils::log::Errorf("{} copy thread not started, cut copies wait for their segments: {}", String(), e.what());
  }
}

void S3Entry::ScheduleRecopy(const std::string& key) {
  std::lock_guard lock(recopy_mu_);
  if (!recopy_options_) return;
  const std::string name = S3CopyName(key);
  // The copy thread's own try sets its next time itself.
  if (due_.count(name) != 0 || name == running_) return;
  // The wait starts at first_retry, so if this try fails the next waits twice that.
  due_[name] = Due{std::chrono::steady_clock::now() + recopy_options_->first_retry, recopy_options_->first_retry};
  ++due_changes_;
  recopy_cv_.notify_all();
}

void S3Entry::RecopyLoop(std::stop_token stop) {
  std::unique_lock lock(recopy_mu_);
  while (!stop.stop_requested()) {
    // Finds the earliest due job by a linear scan; ties go to the first in map order.
    auto next = std::min_element(due_.begin(), due_.end(),
                                 [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
    // The counter taken here lets either wait end on any change to due_, as well as on stop or
    // timeout. A job added with an earlier time therefore makes the loop choose again.
    const uint64_t seen = due_changes_;
    auto changed = [&] { return due_changes_ != seen; };
    if (next == due_.end()) {
      recopy_cv_.wait(lock, stop, changed);
      continue;
    }
    if (next->second.at > std::chrono::steady_clock::now()) {
      recopy_cv_.wait_until(lock, stop, next->second.at, changed);
      continue;
    }
    const std::string name = next->first;
    Due due = next->second;
    // The job is erased and marked running before the lock is dropped. ScheduleRecopy then skips
    // it, and is not held up for the length of RunJob.
    due_.erase(next);
    ++due.tries;
    running_ = name;
    lock.unlock();
    utils::log::Infof("{} copy to the bucket run again ({}), try {}", String(), name, due.tries);
    auto ran = RunJob(name);
    lock.lock();
    running_.clear();
    // A job that succeeded is not queued again.
    if (ran) {
      utils::log::Infof("{} copy to the bucket run again ({}) ended at try {}", String(), name, due.tries);
      continue;
    }
    const S3RecopyOptions& o = *recopy_options_;
    // For example, with first_retry 1 s and max_retry 60 s, the waits are 1, 2, 4, 8, 16, 32, then
    // 60 s for every further failure.
    due.wait = due.wait.count() == 0 ? o.first_retry : std::min(due.wait * 2, o.max_retry);
    due.at = std::chrono::steady_clock::now() + due.wait;
    utils::log::Errorf("{} copy to the bucket run again ({}) failed at try {}, next try in {:.1f} s: {}", String(),
                       name, due.tries, static_cast<double>(due.wait.count()) / 1000, ran.error().text);
    due_[name] = due;
    ++due_changes_;
  }
}

S3Entry::~S3Entry() {
  // request_stop ends the stop-aware waits in RecopyLoop; join then waits for any RunJob under way
  // to return.
  recopy_.request_stop();
  if (recopy_.joinable()) recopy_.join();
}

}  // namespace node::service
