// A tree over the in-memory page store with a write transaction that can be committed and
// begun again, for the tree tests.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "kelb/tree_store/btree.hpp"
#include "kelb/tree_store/btree_mutator.hpp"
#include "support/memory_page_store.hpp"
#include "support/tree_checker.hpp"

namespace kelb::testing {

inline Bytes b(std::string_view s) { return as_bytes(s); }
inline std::string str(Bytes bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// A key of the trees ordered by transaction id, then page: both numbers as the tree stores them.
inline std::string transaction_page_key(uint64_t transaction, uint64_t page) {
  std::string k(16, '\0');
  store_u64(reinterpret_cast<uint8_t*>(k.data()), transaction);
  store_u64(reinterpret_cast<uint8_t*>(k.data()) + 8, page);
  return k;
}

class TreeBed {
 public:
  explicit TreeBed(uint32_t page_size, TreeFormat format = {})
      : store(std::make_shared<MemoryPageStore>(page_size)), format(format) {
    begin(std::nullopt);
  }

  void begin(std::optional<BtreeHeader> root) {
    txn = std::make_shared<WriteTransactionState>();
    tree.emplace(root, format, store, txn);
  }

  // Finalises the tree's checksums, commits, and begins the next transaction on the result.
  std::optional<BtreeHeader> commit() {
    auto header = tree->finalize_root();
    EXPECT_TRUE(header.has_value()) << (header ? "" : header.error().to_string());
    auto root = header ? *header : tree->root();
    store->commit(txn->take_freed_pages());
    begin(root);
    return root;
  }

  void rollback(std::optional<BtreeHeader> committed_root) {
    store->rollback();
    begin(committed_root);
  }

  std::optional<AccessGuard> put(std::string_view key, std::string_view value) {
    auto r = tree->insert(b(key), b(value));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    return r ? std::move(*r) : std::nullopt;
  }

  std::optional<std::string> get(std::string_view key) {
    auto r = tree->get(b(key));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    if (!r || !*r) return std::nullopt;
    return str((*r)->value());
  }

  CheckedTree check(bool finalized = false) {
    TreeChecker checker(*store, format.widths.key, format.widths.value);
    return checker.check(tree->root(), finalized);
  }

  std::shared_ptr<MemoryPageStore> store;
  std::shared_ptr<WriteTransactionState> txn;
  TreeFormat format;
  std::optional<MutableBtree> tree;
};

}  // namespace kelb::testing
