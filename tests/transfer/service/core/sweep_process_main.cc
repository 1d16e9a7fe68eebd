// One package deletion sweep as a process of its own, for the test of two
// sweeps at once: it takes due ids from the set at the given clock values
// (then at the last one until the set is empty), archives and removes each
// package, and writes the ids it took to a file, one per line.
//
//   sweep_process MYSQL_SOURCE REDIS_PORT KEY OUT_FILE FIRST_NOW LAST_NOW
#include <cstdlib>
#include <fstream>
#include <string>

#include "transfer/models/models.h"
#include "transfer/service/core/package_deletion.h"
#include "transfer/service/redsync.h"

int main(int argc, char** argv) {
  if (argc != 7) return 2;
  auto engine = utils::db::Engine::Open("mysql", argv[1]);
  if (!engine) return 3;
  transfer::models::SetDBEngine(*engine);
  utils::redis::Options o;
  o.port = std::atoi(argv[2]);
  transfer::service::RedisPool = utils::redis::Pool::New(o);
  transfer::service::Redsync = std::make_shared<transfer::service::MutexFactory>(
      std::vector<std::shared_ptr<utils::redis::Pool>>{transfer::service::RedisPool});
  std::ofstream out(argv[4]);
  const int64_t first = std::atoll(argv[5]), last = std::atoll(argv[6]);
  transfer::service::core::PackageDeletion sweep(std::chrono::seconds(1), argv[3]);
  int rc = 0;
  auto tick = [&](int64_t now) {
    auto ids = sweep.check(now);
    if (!ids) {
      rc = 4;
      return;
    }
    for (const auto& id : *ids) out << id << '\n';
    sweep.realArchive(*ids);
  };
  for (int64_t now = first; now <= last; ++now) tick(now);
  for (int i = 0; i < 10000 && rc == 0; ++i) {
    auto conn = transfer::service::RedisPool->Get();
    if (!conn) return 5;
    auto left = utils::redis::Int64(conn->Do(utils::redis::ZCard(argv[3])));
    if (!left) return 5;
    if (*left == 0) break;
    tick(last);
  }
  out.flush();
  return out ? rc : 6;
}
