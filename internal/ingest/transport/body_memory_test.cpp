#include "internal/ingest/transport/body_memory.h"

#include <gtest/gtest.h>

namespace vek::ingest {
namespace {

using Grant = BodyMemory::Grant;

TEST(BodyMemory, CountsArrivedBytesNotDeclaredOnes) {
  BodyMemory memory(100);
  // Thousands of bodies begun from many addresses hold nothing until their bytes come.
  std::vector<BodyMemory::Hold> holds(2000);
  for (size_t i = 0; i < holds.size(); ++i) {
    memory.Begin(holds[i], "127.0.1." + std::to_string(i % 40));
  }
  BodyMemory::Hold legit;
  memory.Begin(legit, "127.0.0.1");
  EXPECT_EQ(memory.Grow(legit, 2), Grant::kGranted);
  EXPECT_EQ(memory.Held(), 2u);
  memory.Release(legit);
  for (auto& h : holds) memory.Release(h);
  EXPECT_EQ(memory.Held(), 0u);
}

TEST(BodyMemory, AnAddressWithinItsShareTakesMemoryBackFromOnesAboveTheirs) {
  BodyMemory memory(100);
  BodyMemory::Hold a1, a2, b, c;
  memory.Begin(a1, "198.51.100.1");
  memory.Begin(a2, "198.51.100.1");
  // Alone, an address may use the whole limit.
  EXPECT_EQ(memory.Grow(a1, 60), Grant::kGranted);
  EXPECT_EQ(memory.Grow(a2, 40), Grant::kGranted);
  EXPECT_EQ(memory.Grow(a2, 1), Grant::kRefused);

  memory.Begin(b, "198.51.100.2");
  // A second address has half: the first, above its half, loses every body it was reading.
  EXPECT_EQ(memory.Grow(b, 10), Grant::kGrantedRevoking);
  EXPECT_TRUE(memory.Revoked(a1));
  EXPECT_TRUE(memory.Revoked(a2));
  EXPECT_FALSE(memory.Revoked(b));
  EXPECT_EQ(memory.Grow(a1, 1), Grant::kRefused);
  EXPECT_EQ(memory.Held(), 10u);
  memory.Release(a1);  // its bytes were given back already
  EXPECT_EQ(memory.Held(), 10u);

  // Never beyond its own share, even with room left.
  EXPECT_EQ(memory.Grow(b, 40), Grant::kGranted);
  EXPECT_EQ(memory.Grow(b, 1), Grant::kRefused);

  // Three addresses (the first still has a body open): a third each.
  memory.Begin(c, "198.51.100.3");
  EXPECT_EQ(memory.Grow(c, 33), Grant::kGranted);
  EXPECT_EQ(memory.Grow(c, 1), Grant::kRefused);
  EXPECT_EQ(memory.Grow(a2, 1), Grant::kRefused);  // revoked for good
  memory.Release(a2);
  EXPECT_EQ(memory.Grow(c, 1), Grant::kGranted);  // two addresses left: a half each
  memory.Release(b);
  EXPECT_EQ(memory.Held(), 34u);
  EXPECT_EQ(memory.Grow(c, 66), Grant::kGranted);  // alone again
  memory.Release(c);
  EXPECT_EQ(memory.Held(), 0u);
}

}  // namespace
}  // namespace vek::ingest
