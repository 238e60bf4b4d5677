// A page-list tree (16-byte transaction-id keys, variable values) over the in-memory page
// store, with an ordered model of its entries, for the removal tests.
#pragma once

#include <map>
#include <random>
#include <string>

#include "kelb/types.hpp"
#include "support/btree_fixture.hpp"

namespace kelb::testing {

struct PageListKeyLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return TransactionIdWithPagination::compare(as_bytes(a), as_bytes(b)) < 0;
  }
};
using PageListModel = std::map<std::string, std::string, PageListKeyLess>;

inline std::string page_list_key(uint64_t transaction, uint64_t pagination) {
  auto bytes = TransactionIdWithPagination{transaction, pagination}.to_bytes();
  return {bytes.begin(), bytes.end()};
}

inline TreeFormat page_list_format() {
  return TreeFormat{TreeWidths{16, std::nullopt}, KeyOrder::TransactionIdWithPagination};
}

class PageListBed {
 public:
  explicit PageListBed(uint32_t page_size) : bed(page_size, page_list_format()) {}

  void put(const std::string& key, const std::string& value) {
    bed.put(key, value);
    model[key] = value;
  }

  // `count` entries with random keys; values mostly small, some of a few hundred bytes, and
  // (when `huge` is set) now and then one of more than a page.
  void fill(std::mt19937& rng, int count, bool huge = false) {
    const uint32_t page = bed.store->page_size();
    for (int i = 0; i < count; ++i) {
      std::string key = page_list_key(1 + rng() % 60, rng() % 40);
      size_t length;
      uint32_t pick = rng() % 20;
      if (huge && pick == 0) {
        length = page + rng() % page;
      } else if (pick < 4) {
        length = 100 + rng() % (page / 2);
      } else {
        length = rng() % 40;
      }
      std::string value(length, '\0');
      for (char& c : value) c = char('a' + rng() % 26);
      put(key, value);
    }
  }

  CheckedTree check(bool finalized = false) {
    TreeChecker checker(*bed.store, 16, std::nullopt, [](const std::string& a, const std::string& b) {
      return TransactionIdWithPagination::compare(as_bytes(a), as_bytes(b));
    });
    return checker.check(bed.tree->root(), finalized);
  }

  // Every page the store holds is reachable from the root or queued for the commit to free.
  void expect_pages_accounted(const CheckedTree& checked) {
    EXPECT_EQ(bed.store->page_count(), checked.pages.size() + bed.txn->freed_pages().size());
    EXPECT_TRUE(bed.store->bad_frees().empty());
  }

  void expect_matches_model() {
    CheckedTree checked = check();
    ASSERT_TRUE(checked.ok()) << checked.report();
    std::vector<std::pair<std::string, std::string>> want(model.begin(), model.end());
    EXPECT_TRUE(checked.entries == want) << "tree holds " << checked.entries.size()
                                         << " entries, model " << want.size();
    expect_pages_accounted(checked);
  }

  TreeBed bed;
  PageListModel model;
};

}  // namespace kelb::testing
