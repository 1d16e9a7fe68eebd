/*
 * Binds Pagination's three fields to JSON keys with the same names for the JSON utilities.
 */
#include "transfer/service/pagination.h"

namespace transfer::service {

utils::json::Fields<Pagination> Pagination::JsonFields() {
  return {{"PerSize", &Pagination::PerSize},
          {"No", &Pagination::No},
          {"TotalNum", &Pagination::TotalNum}};
}

}  // namespace transfer::service
