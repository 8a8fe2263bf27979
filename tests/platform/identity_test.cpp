// Identities are non-zero, below 2^53 and never repeat, also when taken from several threads.
#include "platform/identity.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

namespace tarnwell {
namespace {

TEST(Identity, UniqueNonZeroBelowLimitAcrossThreads) {
  std::unordered_set<uint64_t> seen;
  std::mutex mutex;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each of four threads takes 50,000 identities without the lock, so new_identity runs
    // concurrently; only the checks against the shared set are serialized.
    threads.emplace_back([&] {
      std::vector<uint64_t> mine;
      for (int i = 0; i < 50000; ++i) mine.push_back(platform::new_identity());
      std::lock_guard lock(mutex);
      for (uint64_t id : mine) {
        EXPECT_NE(id, 0u);
        EXPECT_LT(id, platform::kIdentityLimit);
        EXPECT_TRUE(seen.insert(id).second) << "repeated identity " << id;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Any repeat fails insert, leaving fewer than 4 × 50,000 = 200,000.
  EXPECT_EQ(seen.size(), 200000u);
}

TEST(Identity, ConsecutiveValuesAreNotSequential) {
  uint64_t a = platform::new_identity();
  uint64_t b = platform::new_identity();
  // The difference is taken larger-minus-smaller to avoid unsigned wraparound; above 1000 rules
  // out a plain counter.
  EXPECT_GT(a > b ? a - b : b - a, 1000u);
}

}  // namespace
}  // namespace tarnwell
