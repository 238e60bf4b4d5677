// What one level of a delete reports to the level above it. A delete descends to the leaf that
// holds the key, takes the entry out, and on the way back up every branch repairs itself from
// its child's outcome: a new child page, a child that vanished, or a child whose content fell
// under a third of a page and must be merged with a sibling (and split again when the merge
// no longer fits one page).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "kelb/tree_store/btree_base.hpp"

namespace kelb {

struct DeleteOutcome {
  enum class Kind : uint8_t {
    // The subtree is now the page `page`; its parent records DEFERRED_CHECKSUM for it.
    Balanced,
    // The subtree is gone; its page was released.
    EmptiedLeaf,
    // The entries of `leaf` other than `removed` (ascending indexes) need less than a third of
    // a page. The old page was released; `leaf` keeps its bytes readable for the merge.
    UnderfullLeaf,
    // A branch whose content (`children`, `keys`) needs less than a third of a page; no page
    // was written for it.
    UnderfullBranch,
    // A branch left with the single child (`page`, `checksum`); no page was written for it.
    CollapsedBranch,
  };

  Kind kind = Kind::Balanced;
  PageNumber page{};
  Checksum checksum = DEFERRED_CHECKSUM;
  ReadOnlyPage leaf;
  std::vector<uint32_t> removed;
  std::vector<std::pair<PageNumber, Checksum>> children;
  std::vector<std::vector<uint8_t>> keys;

  static DeleteOutcome balanced(PageNumber page) {
    DeleteOutcome out;
    out.kind = Kind::Balanced;
    out.page = page;
    return out;
  }
  static DeleteOutcome emptied_leaf() {
    DeleteOutcome out;
    out.kind = Kind::EmptiedLeaf;
    return out;
  }
  static DeleteOutcome underfull_leaf(ReadOnlyPage leaf, std::vector<uint32_t> removed) {
    DeleteOutcome out;
    out.kind = Kind::UnderfullLeaf;
    out.page = leaf.number();
    out.leaf = std::move(leaf);
    out.removed = std::move(removed);
    return out;
  }
  static DeleteOutcome underfull_branch(std::vector<std::pair<PageNumber, Checksum>> children,
                                        std::vector<std::vector<uint8_t>> keys) {
    DeleteOutcome out;
    out.kind = Kind::UnderfullBranch;
    out.children = std::move(children);
    out.keys = std::move(keys);
    return out;
  }
  static DeleteOutcome collapsed_branch(PageNumber page, Checksum checksum) {
    DeleteOutcome out;
    out.kind = Kind::CollapsedBranch;
    out.page = page;
    out.checksum = checksum;
    return out;
  }
};

// The result of a delete step: the subtree's outcome and the removed value, none when the key
// was not in the subtree (the outcome is then `Balanced` with the page itself: nothing changed).
struct DeleteStep {
  DeleteOutcome outcome;
  std::optional<AccessGuard> removed_value;
};

// Size in bytes of a leaf of `entries` entries holding `bytes` key and value bytes.
inline uint64_t leaf_content_size(TreeWidths widths, uint64_t entries, uint64_t bytes) {
  return 4 + widths.per_entry() * entries + bytes;
}

}  // namespace kelb
