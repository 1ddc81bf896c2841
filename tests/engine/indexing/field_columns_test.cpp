// The by-document form of a loaded index: keys in byte order, every entry's
// document, values in insertion order, files whose values the file lost,
// and the read-only index's lookup positions against the mutable index's.
#include <gtest/gtest.h>

#include "tests/engine/indexing/indexing_fixture.h"
#include "zarndb-lib/engine/indexing/field_columns.h"

namespace zarndb::indexing::testing {
namespace {

constexpr std::size_t H = 32;

core::Bytes be64(std::uint64_t v) {
  core::Bytes out(8);
  for (int i = 0; i < 8; ++i) out[std::size_t(i)] = std::uint8_t(v >> (56 - 8 * i));
  return out;
}
core::Bytes key(std::uint8_t first, std::uint8_t last) {
  core::Bytes k(H, 0);
  k[0] = first;
  k[H - 1] = last;
  return k;
}

TEST(FieldColumns, LaysOutALoadedIndexByDocument) {
  FieldIndex written("n", kv::ValueConverter::u64(0, 100));
  // Keys that tie on their first eight bytes, and one file with two values.
  written.insert(be64(40), key(9, 1));
  written.insert(be64(10), key(3, 2));
  written.insert(be64(10), key(3, 1));
  written.insert(be64(70), key(3, 1));
  written.insert(be64(99), key(200, 0));
  written.rebuild_buckets();
  core::Bytes bytes = must(written.to_bytes(H));
  // Cut the value table's last three items (hash, length, 8 bytes each):
  // some files keep their entries, not their values.
  bytes.resize(bytes.size() - 3 * (H + 4 + 8));
  const FieldIndex index = must(FieldIndex::from_bytes(bytes, H));
  ASSERT_LT(index.raw_values().size(), 4u);
  const FrozenIndex frozen = must(FrozenIndex::from_bytes(bytes, H));
  const auto columns = FieldColumns::build(frozen);
  ASSERT_TRUE(columns);

  ASSERT_EQ(columns->size(), 4u);
  for (std::uint32_t d = 1; d < columns->size(); ++d) EXPECT_LT(compare_keys(columns->key(d - 1), columns->key(d)), 0);
  for (std::size_t p = 0; p < index.entries().size(); ++p) {
    EXPECT_EQ(core::Bytes(columns->key(columns->document_of_entry(p)).begin(),
                          columns->key(columns->document_of_entry(p)).end()),
              index.entries()[p].hash);
  }
  std::size_t without = 0;
  for (std::uint32_t d = 0; d < columns->size(); ++d) {
    const core::Bytes k(columns->key(d).begin(), columns->key(d).end());
    EXPECT_EQ(columns->find(k), d);
    const auto it = index.raw_values().find(k);
    if (it == index.raw_values().end()) {
      ++without;
      EXPECT_TRUE(columns->values(d).empty());
      EXPECT_EQ(columns->first_value_id(d), FieldColumns::kNoValue);
      continue;
    }
    ASSERT_EQ(columns->values(d).size(), it->second.size());
    for (std::size_t v = 0; v < it->second.size(); ++v) {
      EXPECT_TRUE(std::ranges::equal(columns->values(d)[v], it->second[v]));
    }
    EXPECT_TRUE(std::ranges::equal(columns->first_value(columns->first_value_id(d)), it->second.front()));
  }
  EXPECT_EQ(without, 4 - index.raw_values().size());
  EXPECT_FALSE(columns->find(key(1, 1)));
  // Equal first values share an id.
  const FrozenIndex whole = must(FrozenIndex::from_bytes(must(written.to_bytes(H)), H));
  const auto fresh = FieldColumns::build(whole);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->first_value_id(*fresh->find(key(3, 1))), fresh->first_value_id(*fresh->find(key(3, 2))));
  EXPECT_NE(fresh->first_value_id(*fresh->find(key(3, 1))), fresh->first_value_id(*fresh->find(key(9, 1))));

  FieldIndex copy = index;
  for (std::uint64_t v : {0, 10, 40, 70, 99, 100}) {
    EXPECT_EQ(frozen.positions_exact(be64(v)), copy.lookup_exact(be64(v))) << v;
    EXPECT_EQ(must(frozen.positions_gt(be64(v))), must(copy.lookup_gt(be64(v)))) << v;
    EXPECT_EQ(must(frozen.positions_lt(be64(v))), must(copy.lookup_lt(be64(v)))) << v;
    EXPECT_EQ(must(frozen.positions_range(be64(v), be64(v + 30))),
              must(copy.lookup_range(be64(v), be64(v + 30))))
        << v;
  }
}

TEST(FieldColumns, AnEmptyIndexHasAnEmptyForm) {
  const FieldIndex empty("n", kv::ValueConverter::u64(0, 100));
  const FrozenIndex frozen = must(FrozenIndex::from_bytes(must(empty.to_bytes(H)), H));
  const auto none = FieldColumns::build(frozen);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->size(), 0u);
  EXPECT_FALSE(none->find(key(1, 1)));
}

}  // namespace
}  // namespace zarndb::indexing::testing
