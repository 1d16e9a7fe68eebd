// Paging request of the package services' list queries.
#pragma once

#include <cstdint>

#include "utils/json/json.h"

namespace transfer::service {

// Rows per page, page number (the first page is 1) and the total row count
// that the query fills in.
struct Pagination {
  int PerSize = 0;
  int No = 0;
  std::int64_t TotalNum = 0;

  // True when both the page size and the page number are positive.
  bool Verify() const { return PerSize > 0 && No > 0; }

  static utils::json::Fields<Pagination> JsonFields();
};

}  // namespace transfer::service
