// The removal iterator: hands out, in ascending key order, the entries of a tree from its first
// key up to (not including) an end key, and removes them. Removals are batched per leaf: the
// cursor records what it handed out and rewrites a leaf only when it leaves it (or when the
// iteration ends), and consecutive small or emptied leaves of one parent are rebuilt together.
// The tree's root record reflects every removal once `next` answered none or the iterator was
// released. After an error every further `next` answers PreviousIo and the write transaction is
// poisoned; releasing never fails (an error while settling poisons the transaction).
#pragma once

#include <functional>
#include <optional>
#include <variant>
#include <vector>

#include "kelb/tree_store/btree.hpp"
#include "kelb/tree_store/btree_cursor.hpp"
#include "kelb/tree_store/btree_cursor_range.hpp"
#include "kelb/tree_store/leaf_runs.hpp"

namespace kelb {

// What applying the pending removals of a finished leaf did.
struct ApplyRunsOutcome {
  enum class Kind : uint8_t {
    Unchanged,  // nothing was pending and no run was open
    JoinedRun,  // the leaf's survivors went into the open run, which continues at the next child
    Rewritten,  // the tree was rewritten; the cursor lost its position
  };
  Kind kind = Kind::Unchanged;
  // Rewritten: a copy of the last key of the leaf just processed.
  std::vector<uint8_t> boundary;
};

// The live end of a removal iterator: a forward cursor that records the entries handed out from
// its current leaf and applies them when it leaves the leaf.
class RemovalCursor {
 public:
  struct Position {
    RunPath path;
    ReadOnlyPage leaf;
    uint64_t entry = 0;  // the current entry (just after the gap)
    uint64_t entry_count = 0;
  };

  bool positioned() const { return position_.has_value(); }
  bool failed() const { return failed_; }
  const std::optional<Position>& position() const { return position_; }
  const std::vector<uint32_t>& removed_indexes() const { return removed_indexes_; }
  bool run_open() const { return leaf_run_rewrite_.has_value(); }

  // Positions the cursor from the tree's current root. A failed seek leaves it unpositioned.
  Status reseek(RunRemoval& removal, const SeekTarget& target);
  // The next leaf in key order, at its first entry; false (unchanged) when there is none.
  Result<bool> advance_leaf(PageSource& pages, const TreeFormat& format);
  // Makes sure an entry is current, crossing leaf ends and applying pending removals.
  Result<bool> settle_forward(RunRemoval& removal);
  // Applies the pending removals of the current (finished) leaf.
  Result<ApplyRunsOutcome> apply_runs(RunRemoval& removal);
  // Rewrites the open run, if any; the cursor is unpositioned afterwards.
  Status close_leaf_run(RunRemoval& removal);
  // Records the current entry as removed and steps past it; answers the entry.
  Result<LeafEntry> take_current(const TreeFormat& format);
  // Steps past the current entry without removing it.
  void skip_current();
  // After a failed rewrite: every later operation answers PreviousIo.
  void poison();

 private:
  Result<ApplyRunsOutcome> join_run(RunRemoval& removal, const LeafPageView& view, bool continues);
  Result<ApplyRunsOutcome> rewrite_single(RunRemoval& removal, const LeafPageView& view);
  template <class T>
  Result<T> poisoned(StorageError error) {
    poison();
    return std::unexpected(std::move(error));
  }

  std::optional<Position> position_;
  std::vector<uint32_t> removed_indexes_;
  std::optional<LeafRunRewrite> leaf_run_rewrite_;
  bool failed_ = false;
};

class ExtractIf {
 public:
  enum class Progress : uint8_t { Running, Finished, Failed };
  // Decides whether an entry is removed; an entry it rejects is stepped over and stays.
  using Predicate = std::function<bool(Bytes key, Bytes value)>;

  // Over `tree` (held exclusively from now on) from its first entry up to `end_key`,
  // excluded. Reads no page.
  ExtractIf(MutableBtree& tree, Bytes end_key, Predicate predicate = {});
  ExtractIf(const ExtractIf&) = delete;
  ExtractIf& operator=(const ExtractIf&) = delete;
  ~ExtractIf();

  // The next removed entry; none when nothing is left (the tree is then up to date).
  Result<std::optional<PairGuard>> next();
  // Applies the removals of every entry handed out so far, once; never fails (an error poisons
  // the write transaction). The destructor calls it.
  void release() noexcept;

  Progress progress() const { return progress_; }

 private:
  using End = std::variant<OwnedBound, RemovalCursor>;

  template <class F>
  auto with_removal(F&& f);
  Result<bool> settle_front();
  Result<std::optional<LeafEntry>> peek_front();
  Result<std::optional<PairGuard>> remove_peeked();
  Status settle_ends();
  Status settle_end(End& end);
  Status park_end(End& end);
  Status make_live();
  void after_cursor_operation();
  void flush_freed_pages();
  template <class T>
  Result<T> fail(StorageError error);

  MutableBtree* tree_;
  std::shared_ptr<PageSource> pages_;
  TreeFormat format_;
  std::vector<PageNumber> freed_;
  End front_;
  End back_;
  Predicate predicate_;
  bool failed_ = false;
  bool front_settled_ = false;
  bool predicate_running_ = false;
  Progress progress_ = Progress::Running;
};

// The removal iterator over the entries of `tree` whose keys are below `end_key`.
inline ExtractIf extract_if(MutableBtree& tree, Bytes end_key) { return ExtractIf(tree, end_key); }

}  // namespace kelb
