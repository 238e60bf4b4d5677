// The handles through which a program reads and writes one of its tables: `Table` inside a write
// transaction (sees that transaction's own changes, reports its final root back when released)
// and `ReadOnlyTable` inside a read transaction (an immutable view of one commit). Keys are text
// ("&str"), values bytes ("&[u8]"); both order keys by their bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelb/tree_store/btree.hpp"
#include "kelb/tree_store/btree_iters.hpp"

namespace kelb {

// Whoever opened a write table and wants its final state: the write transaction stages the
// root and length it is told here for its commit.
class TableCloser {
 public:
  virtual ~TableCloser() = default;
  virtual void close_table(std::string_view name, const std::optional<BtreeHeader>& root, uint64_t length) = 0;
};

// A program table opened in a write transaction. Releasing the handle reports the table's
// current root and length to its closer (also after a failed operation); a moved-from handle
// reports nothing.
class Table {
 public:
  Table(std::string name, std::optional<BtreeHeader> root, std::shared_ptr<PageSource> pages,
        std::shared_ptr<WriteTransactionState> transaction, std::shared_ptr<const void> transaction_guard,
        std::shared_ptr<TableCloser> closer);
  Table(Table&& other) noexcept;
  Table& operator=(Table&&) = delete;
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;
  ~Table();

  const std::string& name() const { return name_; }

  // The value stored under `key`, as this transaction left it.
  Result<std::optional<AccessGuard>> get(std::string_view key) const;
  // Inserts or replaces; answers the previous value. ValueTooLarge (with the offending length)
  // for a key or value above 3 GiB or both together above 3.75 GiB.
  Result<std::optional<AccessGuard>> insert(std::string_view key, Bytes value);
  Result<std::optional<AccessGuard>> insert(std::string_view key, std::string_view value) {
    return insert(key, as_bytes(value));
  }
  // Removes the entry; answers its value, or none when the key was not stored.
  Result<std::optional<AccessGuard>> remove(std::string_view key);
  // Number of entries.
  uint64_t len() const;
  bool is_empty() const { return len() == 0; }
  // Entries between the bounds in key order; the range keeps the transaction alive. Once the
  // table is changed (through any handle of it in this transaction) every further step of the
  // range fails with InvalidInput: it never reads the table half old, half new.
  Result<TableRange> range(OwnedBound start, OwnedBound end) const;
  // From `key` (included) to the last entry.
  Result<TableRange> range_from(std::string_view key) const;

  const std::optional<BtreeHeader>& root() const { return tree_.root(); }

 private:
  Result<TableRange> watched(Result<TableRange> range) const;

  std::string name_;
  MutableBtree tree_;
  std::shared_ptr<TableCloser> closer_;
  WriteTransactionState::ChangeCounter changes_;
};

// A program table opened in a read transaction: the table as of the transaction's commit. The
// handle and every guard or range made from it keep that commit's pages readable.
class ReadOnlyTable {
 public:
  // Loads the root page (the only storage access); its error is answered.
  static Result<ReadOnlyTable> open(std::string name, std::optional<BtreeHeader> root,
                                    std::shared_ptr<PageSource> pages, std::shared_ptr<const void> transaction_guard);

  const std::string& name() const { return name_; }
  Result<std::optional<AccessGuard>> get(std::string_view key) const;
  uint64_t len() const;
  bool is_empty() const { return len() == 0; }
  TableRange range(OwnedBound start, OwnedBound end) const;
  TableRange range_from(std::string_view key) const;
  const std::optional<BtreeHeader>& root() const { return tree_.root(); }

 private:
  ReadOnlyTable(std::string name, Btree tree) : name_(std::move(name)), tree_(std::move(tree)) {}

  std::string name_;
  Btree tree_;
};

// Read transactions fetch pages without the write buffer.
inline constexpr uint8_t READ_TRANSACTION_HINT = 1;

}  // namespace kelb
