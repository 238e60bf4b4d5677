// A range with an end bound stops crossing leaves once a branch key shows that every key after
// the position lies above the bound: the leaf after its last entry is not fetched. That leaf may
// be the run of one huge value, which a prefix scan over the keys before it must not read. The
// entries a range yields are those of the ordered model, whatever its bounds.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kelb/tree_store/btree_iters.hpp"
#include "support/btree_fixture.hpp"

namespace kelb {
namespace {

using testing::b;
using testing::str;
using testing::TreeBed;
using Kind = OwnedBound::Kind;

constexpr uint32_t PS = 512;

// Passes every call on to the tree's store and remembers the size of each page fetched.
class FetchLog final : public PageSource {
 public:
  explicit FetchLog(std::shared_ptr<PageSource> inner) : inner_(std::move(inner)) {}
  uint32_t page_size() const override { return inner_->page_size(); }
  Result<ReadOnlyPage> get_page(PageNumber number, uint8_t hint) override {
    auto page = inner_->get_page(number, hint);
    if (page) sizes.push_back(page->size());
    return page;
  }
  Result<MutablePage> get_page_mut(PageNumber number) override { return inner_->get_page_mut(number); }
  Result<MutablePage> allocate(uint64_t bytes) override { return inner_->allocate(bytes); }
  bool uncommitted(PageNumber number) const override { return inner_->uncommitted(number); }
  void free(PageNumber number) override { inner_->free(number); }

  bool fetched_larger_than_a_page() const {
    for (uint64_t size : sizes) {
      if (size > PS) return true;
    }
    return false;
  }
  std::vector<uint64_t> sizes;

 private:
  std::shared_ptr<PageSource> inner_;
};

OwnedBound bound(Kind kind, const std::string& key) {
  if (kind == Kind::Included) return OwnedBound::included(b(key));
  if (kind == Kind::Excluded) return OwnedBound::excluded(b(key));
  return OwnedBound::unbounded();
}

TEST(RangeEndFetch, AScanEndingAtABoundDoesNotReadTheLargeLeafAfterIt) {
  // Small records under "a/" and "c/" around one record of many pages, "b/huge", which takes a
  // leaf of its own: the branch keys around it are short cuts such as "b" and "c".
  TreeBed bed(PS);
  std::map<std::string, std::string> model;
  for (int i = 0; i < 40; ++i) {
    const std::string key = (i < 20 ? "a/" : "c/") + std::to_string(100 + i);
    model[key] = std::string(30, char('A' + i % 26));
  }
  model["b/huge"] = std::string(6 * PS, 'h');
  for (const auto& [key, value] : model) bed.put(key, value);
  auto root = bed.commit();
  ASSERT_TRUE(root.has_value());

  struct Case {
    const char* name;
    Kind start_kind;
    std::string start;
    Kind end_kind;
    std::string end;
    bool reads_large_leaf;
  };
  const std::vector<Case> cases = {
      {"the keys of a prefix before it", Kind::Included, "a/", Kind::Excluded, "a0", false},
      {"up to a key just before it", Kind::Included, "a/", Kind::Included, "a/119", false},
      {"up to the branch key itself, included", Kind::Included, "a/", Kind::Included, "b", false},
      {"up to a key that is its own, excluded", Kind::Included, "a/", Kind::Excluded, "b/huge", true},
      {"up to its key, included", Kind::Included, "a/", Kind::Included, "b/huge", true},
      {"a prefix of it", Kind::Included, "b/", Kind::Excluded, "b0", true},
      {"the keys after it", Kind::Included, "c/", Kind::Excluded, "c0", false},
      {"the whole tree", Kind::Unbounded, "", Kind::Unbounded, "", true},
      {"from the start up to a bound before it", Kind::Unbounded, "", Kind::Excluded, "a0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<FetchLog>(bed.store);
    auto view = Btree::open(root, TreeFormat{}, 0, log);
    ASSERT_TRUE(view.has_value());
    RangeIter iter = range(*view, bound(c.start_kind, c.start), bound(c.end_kind, c.end));
    std::vector<std::string> got;
    for (;;) {
      auto next = iter.next();
      ASSERT_TRUE(next.has_value()) << next.error().to_string();
      if (!*next) break;
      got.push_back(str((*next)->key.value()));
    }
    std::vector<std::string> want;
    for (const auto& [key, value] : model) {
      const bool after_start = c.start_kind == Kind::Unbounded || key >= c.start;
      const bool before_end = c.end_kind == Kind::Unbounded || (c.end_kind == Kind::Included ? key <= c.end : key < c.end);
      if (after_start && before_end) want.push_back(key);
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(log->fetched_larger_than_a_page(), c.reads_large_leaf);
  }
}

}  // namespace
}  // namespace kelb
