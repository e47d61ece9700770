#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/block_cache.h"
#include "common/flat_buffer.h"
#include "dsl/value.h"

namespace tarnwick {
namespace {

using dsl::Value;

Value value_at(size_t i) { return i % 3 == 0 ? Value::str(std::to_string(i)) : Value::i64(static_cast<int64_t>(i)); }

// Values holding shared strings move between blocks by their bytes: every
// one reads back after growth, moves and truncation, and (under the
// sanitizers) none leaks or is released twice.
TEST(FlatBuffer, ValuesSurviveGrowthMovesAndTruncation) {
  constexpr size_t kCount = 40000;  // past BlockCache::kMinBytes
  FlatBuffer<Value> a;
  for (size_t i = 0; i < kCount; ++i) a.push_back(value_at(i));
  FlatBuffer<Value> b;
  b.emplace_back();
  b.append(std::move(a));
  EXPECT_TRUE(a.empty());
  ASSERT_EQ(b.size(), kCount + 1);
  EXPECT_TRUE(b[0].is_null());
  for (size_t i = 0; i < kCount; ++i) ASSERT_EQ(b[i + 1].debug(), value_at(i).debug()) << i;

  FlatBuffer<Value> copy = b;
  b.truncate(10);
  EXPECT_EQ(b.size(), 10u);
  ASSERT_EQ(copy.size(), kCount + 1);
  EXPECT_EQ(copy[kCount].debug(), value_at(kCount - 1).debug());

  FlatBuffer<Value> empty;
  empty.append(std::move(copy));  // takes the buffer whole
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(empty.size(), kCount + 1);
}

TEST(FlatBuffer, ExtendAndAppendOfPlainValues) {
  FlatBuffer<uint32_t> buf{7};
  uint32_t* room = buf.extend(3);
  for (uint32_t i = 0; i < 3; ++i) room[i] = i;
  std::vector<uint32_t> more(100000, 9);
  buf.append(more);
  ASSERT_EQ(buf.size(), 4 + more.size());
  EXPECT_EQ(buf[0], 7u);
  EXPECT_EQ(buf[3], 2u);
  EXPECT_EQ(buf.back(), 9u);
  buf.truncate(2);
  EXPECT_EQ(std::vector<uint32_t>(buf.begin(), buf.end()), (std::vector<uint32_t>{7, 0}));
}

// Appending a buffer's own elements to it, each time it has to grow.
TEST(FlatBuffer, AppendsItsOwnElementsWhileGrowing) {
  FlatBuffer<uint64_t> words{1, 2};
  for (int i = 0; i < 12; ++i) words.append(std::span<const uint64_t>(words));
  ASSERT_EQ(words.size(), size_t{2} << 12);
  for (size_t i = 0; i < words.size(); ++i) ASSERT_EQ(words[i], i % 2 + 1) << i;

  FlatBuffer<Value> values;
  values.push_back(Value::str("first"));
  for (int i = 0; i < 100; ++i) values.push_back(values[0]);
  ASSERT_EQ(values.size(), 101u);
  EXPECT_EQ(values[100].debug(), Value::str("first").debug());
}

// A freed large block is handed out again for the same size; small blocks
// and what passes the cap are not kept.
TEST(BlockCache, ReusesLargeBlocksWithinItsCap) {
  BlockCache::clear();
  const size_t large = BlockCache::kMinBytes * 2;
  BlockCache::Block a = BlockCache::allocate(large);
  void* const where = a.data;
  BlockCache::release(a);
  EXPECT_EQ(BlockCache::held_bytes(), large);
  BlockCache::Block again = BlockCache::allocate(large - 8);
  EXPECT_EQ(again.data, where);
  EXPECT_EQ(again.bytes, large);
  EXPECT_EQ(BlockCache::held_bytes(), 0u);
  // Far larger than asked for: not handed out.
  BlockCache::release(again);
  BlockCache::Block small_ask = BlockCache::allocate(BlockCache::kMinBytes / 2);
  EXPECT_NE(small_ask.data, where);
  BlockCache::release(small_ask);
  EXPECT_EQ(BlockCache::held_bytes(), large);

  std::vector<BlockCache::Block> blocks;
  for (size_t held = 0; held <= BlockCache::kMaxBytes; held += large) blocks.push_back(BlockCache::allocate(large));
  for (auto& block : blocks) BlockCache::release(block);
  EXPECT_LE(BlockCache::held_bytes(), BlockCache::kMaxBytes);
  BlockCache::clear();
  EXPECT_EQ(BlockCache::held_bytes(), 0u);
}

}  // namespace
}  // namespace tarnwick
