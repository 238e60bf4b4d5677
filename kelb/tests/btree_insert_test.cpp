// Lookup, insert and finalisation of whole trees over the in-memory page store.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>

#include <fmt/format.h>

#include "kelb/tree_store/btree_builders.hpp"
#include "kelb/tree_store/btree_finalize.hpp"
#include "support/btree_fixture.hpp"

namespace kelb {
namespace {

using testing::b;
using testing::MemoryPageStore;
using testing::str;
using testing::TreeBed;

// ---- lookup ----

TEST(BtreeLookup, EmptyTreeHasNothing) {
  TreeBed bed(4096);
  EXPECT_EQ(bed.get("a"), std::nullopt);
  auto last = bed.tree->last();
  ASSERT_TRUE(last.has_value());
  EXPECT_FALSE(last->has_value());
  auto view = bed.tree->view();
  EXPECT_EQ(view->verify_checksums(), true);
}

// Two leaves under one branch whose separator is "b".
struct TwoLeaves {
  TwoLeaves() : store(std::make_shared<MemoryPageStore>(4096)) {
    auto leaf = [&](std::vector<std::pair<std::string, std::string>> pairs) {
      LeafPageBuilder builder(*store, pairs.size(), TreeWidths{});
      for (auto& [k, v] : pairs) builder.push(b(k), b(v));
      return std::move(*std::move(builder).build());
    };
    owned = {"a", "1", "ab", "2", "abc", "3", "b", "4", "c", "5", "d", ""};
    auto left = leaf({{"a", "1"}, {"ab", "2"}, {"abc", "3"}, {"b", "4"}});
    auto right = leaf({{"c", "5"}, {"d", ""}});
    BranchPageBuilder branch(*store, 2, std::nullopt);
    branch.push_child(left.number(), DEFERRED_CHECKSUM);
    branch.push_key(b("b"));
    branch.push_child(right.number(), DEFERRED_CHECKSUM);
    auto root = std::move(*std::move(branch).build());
    header = BtreeHeader{root.number(), DEFERRED_CHECKSUM, 6};
  }
  std::shared_ptr<MemoryPageStore> store;
  std::vector<std::string> owned;
  BtreeHeader header;
};

TEST(BtreeLookup, SeparatorsRouteKeysToTheirChild) {
  TwoLeaves t;
  auto tree = Btree::open(t.header, TreeFormat{}, 0, t.store);
  ASSERT_TRUE(tree.has_value());
  struct Case {
    const char* key;
    std::optional<std::string> value;
  } cases[] = {{"b", "4"},      {"a", "1"},         {"ab", "2"},        {"abc", "3"},
               {"c", "5"},      {"d", ""},          {"A", std::nullopt}, {"B", std::nullopt},
               {"bb", std::nullopt}, {"e", std::nullopt}, {"", std::nullopt}, {"abcd", std::nullopt}};
  for (auto& c : cases) {
    auto r = tree->get(b(c.key));
    ASSERT_TRUE(r.has_value()) << c.key;
    if (!c.value) {
      EXPECT_FALSE(r->has_value()) << c.key;
    } else {
      ASSERT_TRUE(r->has_value()) << c.key;
      EXPECT_EQ(str((*r)->value()), *c.value) << c.key;
      EXPECT_EQ((*r)->backing(), AccessGuard::Backing::ReadOnlyPage);
    }
  }
  auto last = tree->last();
  ASSERT_TRUE(last.has_value() && last->has_value());
  EXPECT_EQ(str((*last)->key.value()), "d");
  EXPECT_EQ(str((*last)->value.value()), "");
}

TEST(BtreeLookup, ByteOrderPutsUpperCaseAndPrefixesFirst) {
  BytesOrder order;
  EXPECT_TRUE(order(b("ab"), b("abc")) < 0);
  EXPECT_TRUE(order(b("B"), b("a")) < 0);
  EXPECT_TRUE(order(b("a"), b("\xC3\xA9")) < 0);
  EXPECT_TRUE(order(b("same"), b("same")) == 0);
  U64Order numeric;
  uint8_t one[8] = {1}, two_hundred_fifty_six[8] = {0, 1};
  EXPECT_TRUE(numeric(Bytes(one), Bytes(two_hundred_fifty_six)) < 0);
  AllocatorStateKeyOrder alloc;
  uint8_t legacy0[5] = {0}, legacy2[5] = {2, 9}, region1[5] = {3, 1}, region256[5] = {3, 0, 1}, tracker[5] = {4, 7};
  EXPECT_TRUE(alloc(Bytes(legacy0), Bytes(legacy2)) == 0);
  EXPECT_TRUE(alloc(Bytes(legacy2), Bytes(region1)) < 0);
  EXPECT_TRUE(alloc(Bytes(region1), Bytes(region256)) < 0);
  EXPECT_TRUE(alloc(Bytes(region256), Bytes(tracker)) < 0);
  TransactionIdOrder txn;
  uint8_t t1p9[16] = {1, 0, 0, 0, 0, 0, 0, 0, 9}, t2p0[16] = {2};
  EXPECT_TRUE(txn(Bytes(t1p9), Bytes(t2p0)) < 0);
}

// A copy of a key in a heap allocation of its own that ends where the key ends and starts one
// byte before it: AddressSanitizer sees a compare read a byte past the key, and the words of the
// key are loaded from an address that is not a multiple of eight.
class TightKey {
 public:
  explicit TightKey(const std::string& key)
      : memory_(std::make_unique<uint8_t[]>(key.size() + 1)), size_(key.size()) {
    std::memcpy(memory_.get() + 1, key.data(), key.size());
  }
  Bytes bytes() const { return {memory_.get() + 1, size_}; }

 private:
  std::unique_ptr<uint8_t[]> memory_;
  size_t size_;
};

std::strong_ordering byte_wise(Bytes x, Bytes y) {
  return std::lexicographical_compare_three_way(x.begin(), x.end(), y.begin(), y.end());
}

// The order compares keys shorter than eight bytes, the first eight bytes and the rest up to
// sixteen as words: every length around those words and beyond them, bytes above 0x7F, pairs
// where one key is a prefix of the other or the two differ after a shared prefix, and keys of one
// length that differ in a single byte at any position agree with a byte-wise compare, each key
// read from memory that ends where it ends.
TEST(BtreeLookup, ByteOrderAgreesWithByteWiseCompareAtEveryLength) {
  BytesOrder order;
  std::mt19937 rng(11);
  const std::string alphabet("\x00\x01\x7F\x80\xFF" "ab", 7);
  for (int round = 0; round < 40000; ++round) {
    std::string x(rng() % 27, 'a'), y;
    for (char& c : x) c = alphabet[rng() % alphabet.size()];
    if (round % 2 == 0 || x.empty()) {
      // y shares a prefix of x of any length, then differs or ends.
      y = x.substr(0, rng() % (x.size() + 1));
      for (size_t extra = rng() % 4; extra > 0; --extra) y.push_back(alphabet[rng() % alphabet.size()]);
    } else {
      // y is x with one byte replaced (or kept) at any position.
      y = x;
      y[rng() % y.size()] = alphabet[rng() % alphabet.size()];
    }
    const TightKey tx(x), ty(y);
    const auto expect = byte_wise(tx.bytes(), ty.bytes());
    ASSERT_EQ(order(tx.bytes(), ty.bytes()), expect) << round;
    ASSERT_EQ(order(ty.bytes(), tx.bytes()), 0 <=> expect) << round;
  }
  // The word's first byte is its most significant on any machine.
  const uint8_t word[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x80};
  EXPECT_EQ(load_big_endian_u64(word), 0x0102030405060780ull);
}

// A full leaf's last key (its value empty) ends at the page's last byte: at every length around
// the words, lookups of it and of keys beside it find what the leaf holds, and compares of it
// read from the page agree with a byte-wise compare, without a read past the page.
TEST(BtreeLookup, LastKeyOfAFullLeafIsComparedWithinThePage) {
  constexpr uint32_t PAGE = 256;
  BytesOrder order;
  for (size_t length = 1; length <= 20; ++length) {
    SCOPED_TRACE(length);
    auto store = std::make_shared<MemoryPageStore>(PAGE);
    // A header of four bytes and eight of offsets per entry: keys of twelve bytes fill what the
    // last key leaves, the first of them taking the rest, so the entries end at the page's end.
    const size_t room = PAGE - 4 - (8 + length);
    std::vector<std::string> keys;
    for (size_t i = 0; i < room / 20; ++i) keys.push_back(std::string(12, char('b' + i)));
    keys.front().append(room % 20, 'b');
    const std::string last = std::string(length, 'z');
    keys.push_back(last);
    LeafPageBuilder builder(*store, keys.size(), TreeWidths{});
    for (const auto& k : keys) builder.push(b(k), b(""));
    auto leaf = std::move(*std::move(builder).build());
    ASSERT_EQ(leaf.bytes().size(), PAGE);
    const BtreeHeader header{leaf.number(), DEFERRED_CHECKSUM, keys.size()};
    auto tree = Btree::open(header, TreeFormat{}, 0, store);
    ASSERT_TRUE(tree.has_value());
    auto page = store->get_page(leaf.number(), 0);
    ASSERT_TRUE(page.has_value());
    auto view = LeafPageView::make(Bytes(page->bytes()), TreeWidths{});
    ASSERT_TRUE(view.has_value());
    auto stored = view->key(view->num_pairs() - 1);
    ASSERT_TRUE(stored.has_value());
    ASSERT_EQ(str(*stored), last);
    ASSERT_EQ(stored->data() + stored->size(), page->bytes().data() + PAGE);
    std::vector<std::string> probes{last, last.substr(0, length - 1), last + "z", last + std::string(1, '\0'),
                                    std::string(length, 'y'), std::string(length + 1, 'y')};
    for (size_t k = 0; k < length; ++k) {
      std::string other = last;
      other[k] = 'y';
      probes.push_back(other);
      other[k] = '\xFF';
      probes.push_back(other);
    }
    for (const auto& probe : probes) {
      const TightKey tight(probe);
      ASSERT_EQ(order(*stored, tight.bytes()), byte_wise(*stored, tight.bytes())) << probe;
      ASSERT_EQ(order(tight.bytes(), *stored), byte_wise(tight.bytes(), *stored)) << probe;
      auto got = tree->get(tight.bytes());
      ASSERT_TRUE(got.has_value()) << probe;
      EXPECT_EQ(got->has_value(), probe == last) << probe;
    }
  }
}

// A chain of single-key branches, each naming the next page as both children.
std::optional<BtreeHeader> chain(MemoryPageStore& store, int branches) {
  LeafPageBuilder leaf_builder(store, 1, TreeWidths{});
  leaf_builder.push(b("k"), b("deep"));
  auto page = std::move(*std::move(leaf_builder).build());
  PageNumber below = page.number();
  for (int i = 0; i < branches; ++i) {
    BranchPageBuilder builder(store, 2, std::nullopt);
    builder.push_child(below, DEFERRED_CHECKSUM);
    builder.push_key(b("m"));
    builder.push_child(below, DEFERRED_CHECKSUM);
    below = std::move(*std::move(builder).build()).number();
  }
  return BtreeHeader{below, DEFERRED_CHECKSUM, 1};
}

TEST(BtreeLookup, DepthLimitOfOneHundredTwentyEightPages) {
  auto store = std::make_shared<MemoryPageStore>(256);
  auto ok = Btree::open(chain(*store, 127), TreeFormat{}, 0, store);
  auto found = ok->get(b("k"));
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ(str((*found)->value()), "deep");

  auto deeper = Btree::open(chain(*store, 128), TreeFormat{}, 0, store);
  auto refused = deeper->get(b("k"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "DB corrupted: Btree exceeded maximum depth");
  auto last = deeper->last();
  ASSERT_TRUE(last.has_value() && last->has_value());
  EXPECT_EQ(str((*last)->value.value()), "deep");

  auto deepest = Btree::open(chain(*store, 129), TreeFormat{}, 0, store);
  EXPECT_FALSE(deepest->last().has_value());
}

TEST(BtreeLookup, ZeroWidthKeysTakeTheMiddleEntry) {
  TreeFormat format{TreeWidths{0, 8}, KeyOrder::AllEqual};
  TreeBed bed(4096, format);
  uint8_t value[8] = {0x2A};
  ASSERT_TRUE(bed.tree->insert({}, Bytes(value)).has_value());
  auto got = bed.tree->get({});
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->value_u64(), 42u);
  // A second insert replaces the only entry.
  uint8_t next[8] = {0x2B};
  auto previous = bed.tree->insert({}, Bytes(next));
  ASSERT_TRUE(previous.has_value() && previous->has_value());
  EXPECT_EQ((*previous)->value_u64(), 42u);
  EXPECT_EQ(bed.tree->root()->length, 1u);
}

TEST(BtreeLookup, GuardAccessorsOnTextAndNumbers) {
  auto empty = AccessGuard::owned({});
  EXPECT_EQ(empty.value().size(), 0u);
  EXPECT_EQ(empty.value_str(), std::string_view());
  auto text = AccessGuard::owned({0xC3, 0xA9});
  EXPECT_EQ(text.value_str(), std::string_view("\xC3\xA9"));
  EXPECT_FALSE(AccessGuard::owned({0xC3}).value_str().has_value());
  EXPECT_FALSE(AccessGuard::owned({0xED, 0xA0, 0x80}).value_str().has_value());  // a surrogate
  EXPECT_EQ(AccessGuard::owned({0x2A, 0, 0, 0, 0, 0, 0, 0}).value_u64(), 42u);
  EXPECT_FALSE(AccessGuard::owned({0x2A}).value_u64().has_value());
}

// ---- insert ----

TEST(BtreeInsert, ProgramTableSizeLimits) {
  struct Case {
    uint64_t key, value;
    std::optional<uint64_t> refused;
  } cases[] = {
      {10, 0xC0000000ull, std::nullopt},
      {10, 0xC0000001ull, 0xC0000001ull},
      {0xC0000000ull, 0x30000000ull, std::nullopt},
      {0xC0000000ull, 0x30000001ull, 0xF0000001ull},
      {0xC0000001ull, 5, 0xC0000001ull},
      {0xC0000005ull, 0xC0000009ull, 0xC0000009ull},
  };
  for (auto& c : cases) {
    auto r = check_program_table_sizes(c.key, c.value);
    if (!c.refused) {
      EXPECT_TRUE(r.has_value()) << c.key << " " << c.value;
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), StorageError::value_too_large(*c.refused));
  }
  EXPECT_EQ(StorageError::value_too_large(0xC0000001ull).to_string(),
            "The value (length=3221225473) being inserted exceeds the maximum of 3GiB");
}

TEST(BtreeInsert, FirstInsertMakesOneLeafWithAPlaceholderChecksum) {
  TreeBed bed(4096);
  auto previous = bed.put("k", "v");
  EXPECT_FALSE(previous.has_value());
  auto root = bed.tree->root();
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->length, 1u);
  EXPECT_EQ(root->checksum, DEFERRED_CHECKSUM);
  EXPECT_EQ(bed.store->raw(root->root)[0], LEAF_PAGE);
  EXPECT_EQ(bed.get("k"), "v");
}

// The old value stays readable through the returned guard whichever way the leaf changed.
TEST(BtreeInsert, ReplacingReturnsThePreviousValue) {
  struct Case {
    const char* name;
    bool committed;
    std::string new_value;
    AccessGuard::Backing backing;
  } cases[] = {
      {"edited in place", false, "other value", AccessGuard::Backing::OwnedBytes},
      {"rebuilt, this transaction", false, std::string(5000, 'x'), AccessGuard::Backing::SharedMemory},
      {"rebuilt, committed", true, "longer than before", AccessGuard::Backing::ReadOnlyPage},
      {"same length, committed", true, "OLD", AccessGuard::Backing::ReadOnlyPage},
  };
  for (auto& c : cases) {
    TreeBed bed(4096);
    bed.put("a", "first");
    bed.put("k", "old");
    if (c.committed) bed.commit();
    auto previous = bed.put("k", c.new_value);
    ASSERT_TRUE(previous.has_value()) << c.name;
    EXPECT_EQ(previous->backing(), c.backing) << c.name;
    // Churn that reuses freed pages must not touch the guarded bytes.
    for (int i = 0; i < 20; ++i) bed.put(fmt::format("z{}", i), std::string(300, 'q'));
    EXPECT_EQ(str(previous->value()), "old") << c.name;
    EXPECT_EQ(bed.get("k"), c.new_value) << c.name;
    EXPECT_EQ(bed.tree->root()->length, 22u) << c.name;
    EXPECT_TRUE(bed.check().ok()) << c.name << bed.check().report();
  }
}

// A page this transaction wrote is edited in place only while nobody else reads it; a live
// guard over it makes the insert write a new page and leaves the guarded bytes alone.
TEST(BtreeInsert, LiveGuardForcesCopyInsteadOfInPlaceEdit) {
  TreeBed bed(4096);
  bed.put("a", "1");
  bed.put("b", "2");
  PageNumber leaf = bed.tree->root()->root;
  bed.put("c", "3");
  EXPECT_EQ(bed.tree->root()->root, leaf);  // edited in place
  auto guard = bed.tree->get(b("b"));
  ASSERT_TRUE(guard.has_value() && guard->has_value());
  std::vector<uint8_t> before(bed.store->raw(leaf).begin(), bed.store->raw(leaf).end());
  auto previous = bed.put("b", "22");
  EXPECT_NE(bed.tree->root()->root, leaf);
  EXPECT_EQ(str((*guard)->value()), "2");
  EXPECT_EQ(str(previous->value()), "2");
  EXPECT_EQ(bed.get("b"), "22");
  EXPECT_TRUE(bed.check().ok()) << bed.check().report();
  // The guarded leaf was given up, not edited: its bytes are as they were.
  auto offset = LeafPageView::make(before, TreeWidths{})->value_range(1)->first;
  const uint8_t* old_page = (*guard)->value().data() - offset;
  EXPECT_TRUE(std::equal(before.begin(), before.end(), old_page));
}

TEST(BtreeInsert, AscendingKeysFillLeavesAndNeverSplitThemInHalf) {
  TreeBed bed(256);
  for (int i = 0; i < 300; ++i) bed.put(fmt::format("key{:05}", i), "0123456789");
  auto checked = bed.check();
  ASSERT_TRUE(checked.ok()) << checked.report();
  // Each entry takes 8 + 8 + 10 bytes: a full 256-byte leaf holds 9 of them.
  size_t full = 0, leaves = 0;
  for (PageNumber p : checked.pages) {
    auto bytes = bed.store->raw(p);
    if (bytes[0] != LEAF_PAGE) continue;
    ++leaves;
    if (load_u16(bytes.data() + 2) == 9) ++full;
  }
  EXPECT_EQ(leaves, 34u);
  EXPECT_EQ(full, 33u);  // all but the last leaf
}

TEST(BtreeInsert, AppendAfterAFullCommittedLeafKeepsItsPageAndChecksum) {
  TreeBed bed(256);
  for (int i = 0; i < 9; ++i) bed.put(fmt::format("key{:05}", i), "0123456789");
  auto committed = bed.commit();
  bed.put("key00009", "0123456789");
  auto root = bed.tree->root();
  auto branch = BranchPageView::make(bed.store->raw(root->root), std::nullopt);
  ASSERT_TRUE(branch.has_value());
  ASSERT_EQ(branch->num_keys(), 1u);
  EXPECT_EQ(branch->child_page(0), committed->root);
  EXPECT_EQ(branch->child_checksum(0), committed->checksum);
  EXPECT_EQ(branch->child_checksum(1), DEFERRED_CHECKSUM);
  EXPECT_EQ(str(*branch->key(0)), "key00008");
  EXPECT_EQ(bed.txn->freed_pages().size(), 0u);  // the committed leaf is still used
}

TEST(BtreeInsert, LoneBigEntryKeepsItsLeaf) {
  for (const char* other : {"a", "z"}) {
    TreeBed bed(4096);
    bed.put("mango", std::string(5000, 'm'));
    auto committed = bed.commit();
    ASSERT_EQ(committed->root.page_order, 1);
    bed.put(other, "small");
    auto root = bed.tree->root();
    auto branch = BranchPageView::make(bed.store->raw(root->root), std::nullopt);
    ASSERT_EQ(branch->num_keys(), 1u);
    uint32_t big = other[0] == 'a' ? 1 : 0;
    EXPECT_EQ(branch->child_page(big), committed->root);
    EXPECT_EQ(branch->child_checksum(big), committed->checksum);
    EXPECT_EQ(str(*branch->key(0)), other[0] == 'a' ? "a" : "mango");
    EXPECT_EQ(bed.get("mango"), std::string(5000, 'm'));
    EXPECT_TRUE(bed.check().ok()) << bed.check().report();
  }
}

TEST(BtreeInsert, MultiPageLeafTakesInPlaceInsertsOnlyAtItsEnd) {
  TreeBed bed(256);
  bed.put("m", std::string(300, 'x'));      // order 1 leaf of this transaction
  bed.put("m", "short");                    // shrinks in place, keeps the run
  PageNumber leaf = bed.tree->root()->root;
  ASSERT_EQ(leaf.page_order, 1);
  bed.put("n", "end");
  EXPECT_EQ(bed.tree->root()->root, leaf);  // at the end: in place
  bed.put("c", "middle");
  EXPECT_NE(bed.tree->root()->root, leaf);  // in the middle: rebuilt
  EXPECT_EQ(bed.tree->root()->root.page_order, 0);
  EXPECT_EQ(bed.get("n"), "end");
  EXPECT_TRUE(bed.check().ok()) << bed.check().report();
}

TEST(BtreeInsert, RootSplitMakesABranchWithOneKey) {
  TreeBed bed(256);
  bed.put("b", std::string(150, 'b'));
  bed.put("a", std::string(150, 'a'));
  auto root = bed.tree->root();
  auto branch = BranchPageView::make(bed.store->raw(root->root), std::nullopt);
  ASSERT_TRUE(branch.has_value());
  EXPECT_EQ(bed.store->raw(root->root)[0], BRANCH_PAGE);
  EXPECT_EQ(branch->num_keys(), 1u);
  EXPECT_EQ(root->length, 2u);
  EXPECT_EQ(root->checksum, DEFERRED_CHECKSUM);
}

TEST(BtreeInsert, FixedWidthKeysSplitAtTheLeftsLastKey) {
  TreeFormat format{TreeWidths{16, std::nullopt}, KeyOrder::TransactionIdWithPagination};
  TreeBed bed(256, format);
  const auto key = &testing::transaction_page_key;
  std::map<std::string, std::string, std::function<bool(const std::string&, const std::string&)>> model(
      [](const std::string& x, const std::string& y) { return TransactionIdOrder{}(b(x), b(y)) < 0; });
  std::mt19937 rng(5);
  for (int i = 0; i < 200; ++i) {
    std::string k = key(rng() % 7, rng() % 300), v(rng() % 40, char('a' + i % 26));
    ASSERT_TRUE(bed.tree->insert(b(k), b(v)).has_value());
    model[k] = v;
  }
  testing::TreeChecker checker(*bed.store, 16, std::nullopt, [](const std::string& x, const std::string& y) {
    auto c = TransactionIdOrder{}(b(x), b(y));
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  });
  auto checked = checker.check(bed.tree->root(), false);
  ASSERT_TRUE(checked.ok()) << checked.report();
  ASSERT_EQ(checked.entries.size(), model.size());
  size_t i = 0;
  for (auto& [k, v] : model) {
    EXPECT_EQ(checked.entries[i].first, k);
    EXPECT_EQ(checked.entries[i].second, v);
    ++i;
  }
  // Every separator is a whole stored key.
  for (PageNumber p : checked.pages) {
    auto bytes = bed.store->raw(p);
    if (bytes[0] != BRANCH_PAGE) continue;
    auto view = BranchPageView::make(bytes, 16);
    for (uint32_t k = 0; k < view->num_keys(); ++k) EXPECT_TRUE(model.contains(str(*view->key(k))));
  }
}

// ---- finalisation ----

TEST(BtreeFinalize, HashesExactlyThePagesThisTransactionWrote) {
  TreeBed bed(256);
  for (int i = 0; i < 400; ++i) bed.put(fmt::format("{:08}", (i * 7919) % 400), std::string(20, 'v'));
  auto committed = bed.commit();
  auto checked = bed.check(true);
  ASSERT_TRUE(checked.ok()) << checked.report();
  ASSERT_GE(checked.pages.size(), 40u);  // three levels

  // Untouched tree: the header comes back as it was, nothing fetched.
  bed.store->reset_counters();
  EXPECT_EQ(*bed.tree->finalize_root(), committed);
  EXPECT_EQ(bed.store->fetches(), 0u);

  // One change deep in the tree: exactly the pages on its path are read and hashed, and only
  // its branches, which take their children's checksums, are taken writable; the leaf is not.
  bed.put("00000123", "changed");
  size_t dirty = bed.store->uncommitted_pages().size();
  EXPECT_GE(dirty, 3u);
  bed.store->reset_counters();
  auto header = bed.tree->finalize_root();
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(bed.store->writable_fetches(), dirty - 1);
  EXPECT_EQ(bed.store->fetches(), dirty + (dirty - 1));
  EXPECT_EQ((*header)->length, committed->length);

  // Finalised again with nothing changed since: each page is read once and none taken writable.
  bed.store->reset_counters();
  EXPECT_EQ(bed.tree->finalize_root(), header);
  EXPECT_EQ(bed.store->writable_fetches(), 0u);
  EXPECT_EQ(bed.store->fetches(), dirty);
  // The same leaf changed again: its path takes the new checksums.
  bed.put("00000123", "changed again");
  ASSERT_EQ(bed.store->uncommitted_pages().size(), dirty);
  bed.store->reset_counters();
  header = bed.tree->finalize_root();
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(bed.store->writable_fetches(), dirty - 1);
  EXPECT_EQ(bed.store->fetches(), dirty + (dirty - 1));
  EXPECT_NE((*header)->checksum, DEFERRED_CHECKSUM);
  auto view = bed.tree->view();
  EXPECT_EQ(view->verify_checksums(), true);
  EXPECT_TRUE(bed.check(true).ok()) << bed.check(true).report();
}

TEST(BtreeFinalize, RootLeafGetsItsOwnChecksum) {
  TreeBed bed(4096);
  bed.put("a", "1");
  PageNumber leaf = bed.tree->root()->root;
  auto header = bed.tree->finalize_root();
  ASSERT_TRUE(header.has_value() && header->has_value());
  EXPECT_EQ((*header)->root, leaf);
  EXPECT_EQ((*header)->length, 1u);
  auto expect = leaf_checksum(bed.store->raw(leaf), leaf, TreeWidths{});
  EXPECT_EQ((*header)->checksum, *expect);
  TreeBed empty(4096);
  EXPECT_EQ(*empty.tree->finalize_root(), std::optional<BtreeHeader>{});
}

TEST(BtreeFinalize, OnlyRewrittenChildSlotsChange) {
  TreeBed bed(256);
  for (int i = 0; i < 30; ++i) bed.put(fmt::format("{:04}", i), std::string(30, 'v'));
  auto committed = bed.commit();
  auto root_before = std::vector<uint8_t>(bed.store->raw(committed->root).begin(), bed.store->raw(committed->root).end());
  bed.put("0000", "x");
  auto header = bed.tree->finalize_root();
  auto after = bed.store->raw((*header)->root);
  auto old_view = BranchPageView::make(root_before, std::nullopt);
  auto new_view = BranchPageView::make(after, std::nullopt);
  ASSERT_EQ(old_view->num_keys(), new_view->num_keys());
  EXPECT_NE(new_view->child_checksum(0), old_view->child_checksum(0));
  for (uint32_t i = 1; i <= old_view->num_keys(); ++i) {
    EXPECT_EQ(new_view->child_checksum(i), old_view->child_checksum(i));
    EXPECT_EQ(new_view->child_page(i), old_view->child_page(i));
  }
}

// A reader holding a branch of this transaction: finalisation writes a copy, not under it.
TEST(BtreeFinalize, SharedBranchIsCopiedNotWrittenUnderItsReader) {
  TreeBed bed(256);
  for (int i = 0; i < 30; ++i) bed.put(fmt::format("{:04}", i), std::string(30, 'v'));
  auto reader = bed.tree->view();  // holds the root branch page
  ASSERT_TRUE(reader.has_value());
  PageNumber old_root = bed.tree->root()->root;
  std::vector<uint8_t> before(bed.store->raw(old_root).begin(), bed.store->raw(old_root).end());
  auto header = bed.tree->finalize_root();
  ASSERT_TRUE(header.has_value());
  EXPECT_NE((*header)->root, old_root);
  auto still = reader->get(b("0007"));
  ASSERT_TRUE(still.has_value() && still->has_value());
  EXPECT_TRUE(bed.check(true).ok()) << bed.check(true).report();
  EXPECT_EQ(bed.store->bad_frees().size(), 0u);
}

TEST(BtreeVerify, DamageAnswersFalseAndUnreadablePagesAnError) {
  TreeBed bed(256);
  for (int i = 0; i < 60; ++i) bed.put(fmt::format("{:04}", i), std::string(30, 'v'));
  auto committed = bed.commit();
  auto verify = [&] { return Btree::open(committed, TreeFormat{}, 1, bed.store)->verify_checksums(); };
  EXPECT_EQ(verify(), true);

  auto root_bytes = bed.store->raw(committed->root);
  auto view = BranchPageView::make(root_bytes, std::nullopt);
  PageNumber child = *view->child_page(1);
  // A changed byte in a child page.
  bed.store->raw(child)[10] ^= 1;
  EXPECT_EQ(verify(), false);
  bed.store->raw(child)[10] ^= 1;
  EXPECT_EQ(verify(), true);
  // A wrong checksum in a child slot.
  root_bytes[8 + 16] ^= 1;
  EXPECT_EQ(verify(), false);
  root_bytes[8 + 16] ^= 1;
  // A branch naming itself: its slot and header checksum made to match, still false.
  RawBtree raw(committed, TreeWidths{}, bed.store, 1);
  std::vector<PageNumber> path{child};
  auto self = raw.verify_checksum(child, *view->child_checksum(1), path);
  EXPECT_EQ(self, false);
  // A 129-level chain fails verification.
  std::vector<PageNumber> long_path(128, PageNumber{5, 5, 0});
  EXPECT_EQ(raw.verify_checksum(child, *view->child_checksum(1), long_path), false);
  // A page that cannot be read is an error.
  bed.store->reset_counters();
  bed.store->fail_fetch_at(2);
  auto r = verify();
  EXPECT_FALSE(r.has_value());
}

// ---- randomized against a model ----

enum class KeyMix { RandomHex, Ascending, SharedUtf8Prefixes, LargeValues, EmptyValues };

std::string make_key(KeyMix mix, std::mt19937& rng, int i) {
  switch (mix) {
    case KeyMix::Ascending: return fmt::format("k{:08}", i);
    case KeyMix::SharedUtf8Prefixes: {
      static const char* prefixes[] = {"caf\xC3\xA9/", "caf\xC3\xA9s/", "\xE6\x97\xA5\xE6\x9C\xAC/", "\xE6\x97\xA5/", "na\xC3\xAFve/"};
      std::string k = prefixes[rng() % 5];
      static const char* parts[] = {"\xC3\xA9", "a", "\xF0\x9F\x98\x80", "z", "\xC3\xB1"};
      int n = int(rng() % 6);
      for (int j = 0; j < n; ++j) k += parts[rng() % 5];
      return k;
    }
    default: return fmt::format("{:x}", rng() % 4096);
  }
}

std::string make_value(KeyMix mix, std::mt19937& rng, uint32_t page_size) {
  switch (mix) {
    case KeyMix::EmptyValues: return rng() % 3 == 0 ? std::string(rng() % 10, 'v') : std::string();
    case KeyMix::LargeValues: return std::string(rng() % 3 == 0 ? page_size + rng() % (2 * page_size) : rng() % 64, char('a' + rng() % 26));
    default: return std::string(rng() % (page_size / 8), char('a' + rng() % 26));
  }
}

TEST(BtreeRandomized, InsertAndReplaceAgreeWithAMap) {
  const KeyMix mixes[] = {KeyMix::RandomHex, KeyMix::Ascending, KeyMix::SharedUtf8Prefixes,
                          KeyMix::LargeValues, KeyMix::EmptyValues};
  for (uint32_t page_size : {256u, 1024u, 4096u}) {
    for (KeyMix mix : mixes) {
      SCOPED_TRACE(fmt::format("page size {} mix {}", page_size, int(mix)));
      std::mt19937 rng(page_size * 31 + uint32_t(mix));
      TreeBed bed(page_size);
      std::map<std::string, std::string> model;
      std::map<PageNumber, uint64_t> committed_hashes;
      std::vector<std::pair<AccessGuard, std::string>> held;
      const int ops = mix == KeyMix::LargeValues ? 120 : 260;
      for (int i = 0; i < ops; ++i) {
        std::string key = make_key(mix, rng, i);
        if (rng() % 4 == 0 && !model.empty()) key = std::next(model.begin(), rng() % model.size())->first;
        std::string value = make_value(mix, rng, page_size);
        auto previous = bed.tree->insert(b(key), b(value));
        ASSERT_TRUE(previous.has_value()) << previous.error().to_string();
        auto it = model.find(key);
        ASSERT_EQ(previous->has_value(), it != model.end());
        if (it != model.end()) {
          ASSERT_EQ(str((*previous)->value()), it->second);
          if (rng() % 3 == 0) held.emplace_back(std::move(**previous), it->second);
        }
        model[key] = value;
        if (rng() % 5 == 0) {
          auto guard = bed.tree->get(b(key));
          ASSERT_TRUE(guard.has_value() && guard->has_value());
          held.emplace_back(std::move(**guard), value);
        }
        auto checked = bed.check();
        ASSERT_TRUE(checked.ok()) << "after op " << i << "\n" << checked.report();
        ASSERT_EQ(checked.entries.size(), model.size());
        if (i % 40 == 39 || i == ops - 1) {
          ASSERT_TRUE(std::equal(model.begin(), model.end(), checked.entries.begin(),
                                 [](auto& m, auto& e) { return m.first == e.first && m.second == e.second; }));
          for (auto& [guard, expect] : held) ASSERT_EQ(str(guard.value()), expect);
          if (rng() % 2) held.clear();
          // Pages of the last commit never change while this transaction works.
          for (auto& [page, hash] : committed_hashes) {
            ASSERT_TRUE(bed.store->exists(page));
            ASSERT_EQ(XXH3_64bits(bed.store->raw(page).data(), bed.store->raw(page).size()), hash);
          }
          bed.commit();
          auto final_check = bed.check(true);
          ASSERT_TRUE(final_check.ok()) << final_check.report();
          ASSERT_EQ(final_check.pages.size(), bed.store->page_count()) << "leaked or lost pages";
          ASSERT_TRUE(bed.store->bad_frees().empty());
          ASSERT_EQ(Btree::open(bed.tree->root(), TreeFormat{}, 1, bed.store)->verify_checksums(), true);
          auto hashes = bed.store->committed_hashes();
          committed_hashes.clear();
          for (auto& [page, hash] : hashes) committed_hashes[page] = hash;
        }
      }
    }
  }
}

}  // namespace
}  // namespace kelb
