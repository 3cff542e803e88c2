#include "services/token_buckets.hpp"

#include <gtest/gtest.h>

#include <string>

using ombrix::services::TokenBuckets;

namespace {

TEST(TokenBuckets, ABurstThenTheRefillRate) {
  double now = 50.0;
  TokenBuckets buckets({3, 0.5, 100}, [&] { return now; });
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(buckets.spend("a")) << i;
  EXPECT_FALSE(buckets.spend("a"));
  EXPECT_TRUE(buckets.spend("b"));  // each key its own bucket
  now += 1.0;                       // half a token
  EXPECT_FALSE(buckets.spend("a"));
  now += 1.0;
  EXPECT_TRUE(buckets.spend("a"));
  EXPECT_FALSE(buckets.spend("a"));
  now += 1000.0;  // never more than the burst
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(buckets.spend("a")) << i;
  EXPECT_FALSE(buckets.spend("a"));
  // a clock that goes back gives nothing
  now -= 10.0;
  EXPECT_FALSE(buckets.spend("a"));
  buckets.forget("a");  // a forgotten key starts afresh
  EXPECT_TRUE(buckets.spend("a"));
}

TEST(TokenBuckets, TheTableIsBoundedAndForgetsTheKeysThatOweNothing) {
  double now = 0.0;
  TokenBuckets buckets({2, 1.0, 4}, [&] { return now; });
  for (const char* k : {"a", "b", "c", "d"}) EXPECT_TRUE(buckets.spend(k));
  EXPECT_EQ(buckets.size(), 4u);
  // every key still owes: a fifth is refused, the known ones go on
  EXPECT_FALSE(buckets.spend("e"));
  EXPECT_TRUE(buckets.spend("a"));
  EXPECT_EQ(buckets.size(), 4u);
  now += 1.0;  // b, c and d have refilled, a has not
  EXPECT_TRUE(buckets.spend("e"));
  EXPECT_EQ(buckets.size(), 2u);
  EXPECT_FALSE(buckets.spend("a") && buckets.spend("a"));  // a kept what it owed
}

}  // namespace
