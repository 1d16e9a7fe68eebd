// The test run's redis-server (tests/fixtures/redis.sh): its port, a pool on
// it, keys private to one test process, and a raw hiredis connection for
// checks that the client's own commands do not offer.
#pragma once

#include <hiredis/hiredis.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "utils/redis/redis.h"

namespace utils::redis::test {

inline int FixturePort() {
  std::ifstream in(PALUN_BINARY_DIR "/fixtures/redis/port");
  int port = 0;
  in >> port;
  return port;
}

inline std::shared_ptr<Pool> FixturePool() {
  Options o;
  o.port = FixturePort();
  return Pool::New(o);
}

// A key of this test process: test cases run in parallel on one server.
inline std::string Key(const std::string& name) {
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  return "test:" + std::to_string(::getpid()) + ":" + (info ? info->name() : "") + ":" + name;
}

// A plain hiredis connection running any command; replies as the client converts them.
class Raw {
 public:
  explicit Raw(int port = FixturePort()) : ctx_(redisConnect("127.0.0.1", port)) {}
  ~Raw() {
    if (last_) freeReplyObject(last_);
    if (ctx_) redisFree(ctx_);
  }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  redisReply* Command(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    if (last_) freeReplyObject(last_);
    last_ = static_cast<redisReply*>(redisCommandArgv(ctx_, static_cast<int>(argv.size()), argv.data(), lens.data()));
    return last_;
  }
  long long Int(const std::vector<std::string>& args) {
    auto* r = Command(args);
    return r && r->type == REDIS_REPLY_INTEGER ? r->integer : -999;
  }
  std::string Str(const std::vector<std::string>& args) {
    auto* r = Command(args);
    return r && r->type == REDIS_REPLY_STRING ? std::string(r->str, r->len) : "<none>";
  }
  std::vector<std::string> List(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    auto* r = Command(args);
    if (r && r->type == REDIS_REPLY_ARRAY)
      for (size_t i = 0; i < r->elements; ++i) out.emplace_back(r->element[i]->str, r->element[i]->len);
    return out;
  }

 private:
  redisContext* ctx_;
  redisReply* last_ = nullptr;
};

}  // namespace utils::redis::test
