// The sender's token bucket and the message buffers and queues.
#include <gtest/gtest.h>

#include <vector>

#include "engine/ws/buffer.h"
#include "engine/ws/token_bucket.h"

namespace {

TEST(TokenBucket, AccruesAtTheRateUpToFiveSecondsAndPaysWholeMessages) {
  token_bucket b;
  token_bucket_init(&b);
  token_bucket_set_bitrate(&b, 8000000);
  EXPECT_EQ(b.capacity, 5000000);
  token_bucket_update(&b, 1000);  // starts the clock, adds nothing
  EXPECT_EQ(b.tokens, 0);
  EXPECT_EQ(token_bucket_can_consume(&b, 1), 0);
  token_bucket_update(&b, 1001);
  EXPECT_EQ(b.tokens, 1000);  // 1000 bytes per millisecond
  EXPECT_EQ(token_bucket_consume(&b, 1001), 0);
  EXPECT_EQ(b.tokens, 1000);
  EXPECT_EQ(token_bucket_consume(&b, 600), 600);
  EXPECT_EQ(b.tokens, 400);
  token_bucket_update(&b, 1001 + 60000);  // one update may overshoot the capacity
  EXPECT_GE(b.tokens, 5000000);
  const int64_t held = b.tokens;
  token_bucket_update(&b, 1001 + 70000);  // none added at or above it
  EXPECT_EQ(b.tokens, held);
}

TEST(TokenBucket, SlowRateStillAccruesAndRateZeroLimitsNothing) {
  token_bucket b;
  token_bucket_init(&b);
  token_bucket_set_bitrate(&b, 800);  // 0.1 byte per millisecond
  token_bucket_update(&b, 1);
  for (int t = 2; t <= 101; ++t) token_bucket_update(&b, t);
  EXPECT_EQ(b.tokens, 10);
  token_bucket_set_bitrate(&b, 0);
  EXPECT_EQ(token_bucket_consume(&b, 65540), 65540);
  EXPECT_EQ(token_bucket_can_consume(&b, 65540), 65540);
  EXPECT_EQ(token_bucket_consume(&b, 0), -1);
  EXPECT_EQ(token_bucket_consume(nullptr, 1), -1);
}

TEST(Buffers, HoldOneWholeMessageAndQueuesCountBytes) {
  buffer *b = buffer_new();
  ASSERT_NE(b, nullptr);
  std::vector<uint8_t> big(WS_MSG_MAX_LEN + 1, 1);
  EXPECT_EQ(buffer_input(b, big.data(), WS_MSG_MAX_LEN + 1), DOLV_ERR_NO_MEMORY);
  EXPECT_EQ(b->len, 0);
  EXPECT_EQ(buffer_input(b, big.data(), WS_MSG_MAX_LEN), 0);
  EXPECT_EQ(buffer_space(b), 0);
  EXPECT_EQ(buffer_input(b, big.data(), 1), DOLV_ERR_NO_MEMORY);

  buffer_queue *q = buffer_queue_new();
  buffer *c = buffer_new();
  buffer_input(c, big.data(), 10);
  buffer_queue_push(q, b);
  buffer_queue_push_head(q, c);
  EXPECT_EQ(q->count, 2);
  EXPECT_EQ(q->bytes, WS_MSG_MAX_LEN + 10);
  EXPECT_EQ(buffer_queue_pop(q), c);
  EXPECT_EQ(q->bytes, WS_MSG_MAX_LEN);
  buffer_free(c);
  buffer_queue_free(q);  // frees b still queued (the leak checker sees it)
}

}  // namespace
