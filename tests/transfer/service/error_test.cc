/*
 * Checks the service's error values, pagination and settings. An Error prints as its HTTP status,
 * code and reason. Its JSON body holds only errno and errmsg and is read back whatever the key
 * case. InternalError turns a message or another error into a 500 with code 100. A page is valid
 * only with positive size and number. Operations 1 and 2 have letters.
 */
#include "transfer/service/error.h"

#include <gtest/gtest.h>

#include "transfer/service/pagination.h"
#include "transfer/service/settings.h"
#include "utils/json/json.h"

namespace transfer::service {
namespace {

TEST(ServiceError, TextForm) {
  EXPECT_EQ(ErrResourceNotFound.Text(), "<Error(http:404 code:108 reason:resouece not found)>");
}

// The HTTP status travels beside the body, never inside it.
TEST(ServiceError, BodyCarriesCodeAndReasonOnly) {
  EXPECT_EQ(utils::json::Marshal(ErrInvalidParam).value(), R"({"errno":107,"errmsg":"invalid param"})");

  const char* bodies[] = {
      R"({"errno":106,"errmsg":"not allowed"})",
      R"({"HttpCode":200,"errno":106,"errmsg":"not allowed"})",
      R"({"httpcode":200,"ERRNO":106,"ErrMsg":"not allowed"})",
  };
  for (const char* body : bodies) {
    // The status starts at 403 and code and reason start empty. Equality with ErrNotAllowed
    // afterwards shows that decoding filled code and reason and left the status untouched, even
    // where a body names HttpCode 200.
    Error e{403, 0, ""};
    ASSERT_TRUE(utils::json::Unmarshal(body, e).has_value()) << body;
    EXPECT_EQ(e, ErrNotAllowed) << body;
  }
}

TEST(ServiceError, InternalError) {
  EXPECT_EQ(InternalError("invalid storage url"), (Error{500, 100, "invalid storage url"}));
  // An Error argument goes in by its text form, so its 403 and 106 survive only inside the new
  // reason.
  EXPECT_EQ(InternalError(ErrNotAllowed), (Error{500, 100, "<Error(http:403 code:106 reason:not allowed)>"}));
}

TEST(ServicePagination, Verify) {
  struct Case {
    int per_size, no;
    bool want;
  } cases[] = {{10, 1, true}, {1, 7, true}, {0, 1, false}, {10, 0, false}, {-1, 1, false}, {1, -1, false}};
  for (const auto& c : cases) {
    EXPECT_EQ((Pagination{c.per_size, c.no, 0}.Verify()), c.want) << c.per_size << " " << c.no;
  }
  // 1LL << 40 is 1099511627776, beyond 32 bits, so TotalNum must be written in full as a 64-bit
  // number.
  EXPECT_EQ(utils::json::Marshal(Pagination{20, 2, 1LL << 40}).value(), R"({"PerSize":20,"No":2,"TotalNum":1099511627776})");
}

TEST(ServiceSettings, OperationString) {
  EXPECT_EQ(OperationString(1), "u");
  EXPECT_EQ(OperationString(2), "d");
  // Every value other than 1 and 2, zero and negatives included, gives "?".
  for (int op : {0, 3, -1}) EXPECT_EQ(OperationString(op), "?") << op;
  EXPECT_TRUE(UseManageRPC);
  EXPECT_EQ(Mode, 0);
}

}  // namespace
}  // namespace transfer::service
