/*
 * Passes a program's table calls to the B-tree as byte keys and adds the bookkeeping around them.
 * `Table` raises a change counter that its ranges watch, and its destructor reports the final root
 * through the closer. `ReadOnlyTable` needs neither, since its tree does not change.
 */
#include "kelb/tree_store/table.hpp"

#include "kelb/tree_store/btree_mutator.hpp"

namespace kelb {

// `transaction` is copied into `tree_` because `changes_` still reads it, and `name_` must stay
// declared before `changes_`, which uses it. Without a transaction the handle gets a counter of
// its own.
Table::Table(std::string name, std::optional<BtreeHeader> root, std::shared_ptr<PageSource> pages,
             std::shared_ptr<WriteTransactionState> transaction, std::shared_ptr<const void> transaction_guard,
             std::shared_ptr<TableCloser> closer)
    : name_(std::move(name)),
      tree_(root, TreeFormat::program_table(), std::move(pages), transaction, std::move(transaction_guard)),
      closer_(std::move(closer)),
      changes_(transaction ? transaction->change_counter(name_)
                           : std::make_shared<std::atomic<uint64_t>>(0)) {}

// Leaves `other` with a null `closer_`, which the destructor tests, so one table is not reported
// twice.
Table::Table(Table&& other) noexcept
    : name_(std::move(other.name_)),
      tree_(std::move(other.tree_)),
      closer_(std::move(other.closer_)),
      changes_(other.changes_) {
  other.closer_.reset();
}

Table::~Table() {
  if (closer_) closer_->close_table(name_, tree_.root(), len());
}

Result<std::optional<AccessGuard>> Table::get(std::string_view key) const { return tree_.get(as_bytes(key)); }

Result<std::optional<AccessGuard>> Table::insert(std::string_view key, Bytes value) {
  // An insert refused for its size returns before the counter moves, so open ranges stay usable.
  KELB_TRY_VOID(check_program_table_sizes(key.size(), value.size()));
  // Counted before the tree is touched, so a failed insert also ends open ranges.
  changes_->fetch_add(1, std::memory_order_acq_rel);
  return tree_.insert(as_bytes(key), value);
}

Result<std::optional<AccessGuard>> Table::remove(std::string_view key) {
  // Counted even when the key turns out not to be stored.
  changes_->fetch_add(1, std::memory_order_acq_rel);
  return tree_.remove(as_bytes(key));
}

uint64_t Table::len() const { return tree_.root() ? tree_.root()->length : 0; }

// A range that failed to open passes through with its error.
Result<TableRange> Table::watched(Result<TableRange> range) const {
  if (range) range->watch_changes(name_, changes_);
  return range;
}

Result<TableRange> Table::range(OwnedBound start, OwnedBound end) const {
  return watched(table_range(tree_, std::move(start), std::move(end)));
}

Result<TableRange> Table::range_from(std::string_view key) const { return watched(table_range_from(tree_, key)); }

Result<ReadOnlyTable> ReadOnlyTable::open(std::string name, std::optional<BtreeHeader> root,
                                          std::shared_ptr<PageSource> pages,
                                          std::shared_ptr<const void> transaction_guard) {
  KELB_TRY(Btree tree, Btree::open(root, TreeFormat::program_table(), READ_TRANSACTION_HINT, std::move(pages),
                                   std::move(transaction_guard)));
  return ReadOnlyTable(std::move(name), std::move(tree));
}

Result<std::optional<AccessGuard>> ReadOnlyTable::get(std::string_view key) const { return tree_.get(as_bytes(key)); }

uint64_t ReadOnlyTable::len() const { return tree_.root() ? tree_.root()->length : 0; }

TableRange ReadOnlyTable::range(OwnedBound start, OwnedBound end) const {
  return table_range(tree_, std::move(start), std::move(end));
}

// `key` need not be stored: with "a" and "c" present, starting from "b" gives "c" first.
TableRange ReadOnlyTable::range_from(std::string_view key) const {
  return table_range(tree_, OwnedBound::included(as_bytes(key)), OwnedBound::unbounded());
}

}  // namespace kelb
