// A system catalogue for the system-table tests: a catalogue tree (table names to stored
// definitions) over any page source, with staged root updates, a flush and a finish. Overwrites
// that are meant to happen in place are checked against an allocation counter, when one is
// given: a page allocated or freed during one is recorded as a fault.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelb/system_tables.hpp"
#include "kelb/tree_store/btree_finalize.hpp"

namespace kelb::testing {

class CatalogueBed : public SystemCatalogue {
 public:
  CatalogueBed(std::optional<BtreeHeader> root, std::shared_ptr<PageSource> pages,
               std::shared_ptr<WriteTransactionState> freed)
      : pages_(std::move(pages)), freed_(std::move(freed)), tree_(root, TreeFormat::program_table(), pages_, freed_) {}

  bool has_pending_table_updates() const override { return !pending_.empty(); }

  Result<std::optional<StoredTableDefinition>> table_definition(std::string_view name) override {
    KELB_TRY(std::optional<AccessGuard> record, tree_.get(as_bytes(name)));
    if (!record) return std::optional<StoredTableDefinition>();
    KELB_TRY(StoredTableDefinition definition, StoredTableDefinition::from_bytes(record->value()));
    if (auto it = pending_.find(std::string(name)); it != pending_.end()) {
      definition.table_root = it->second.root;
      definition.table_length = it->second.length;
    }
    return definition;
  }

  Status insert_table_definition(std::string_view name, const StoredTableDefinition& definition) override {
    ++inserts;
    auto r = tree_.insert(as_bytes(name), definition.to_bytes());
    tree_.flush_freed_pages();
    if (!r) return std::unexpected(r.error());
    return {};
  }

  Status overwrite_table_definition(std::string_view name, const StoredTableDefinition& definition) override {
    ++overwrites;
    uint64_t before = allocation_counter ? allocation_counter() : 0;
    auto root = tree_.root();
    KELB_TRY_VOID(tree_.insert_inplace(as_bytes(name), definition.to_bytes()));
    if (allocation_counter && allocation_counter() != before) faults.push_back("in-place overwrite allocated");
    if (!root || tree_.root()->root != root->root) faults.push_back("in-place overwrite moved the root");
    return {};
  }

  void stage_table_update(std::string_view name, std::optional<BtreeHeader> root, uint64_t length,
                          bool uncommitted) override {
    pending_[std::string(name)] = Staged{root, length, uncommitted};
  }

  std::shared_ptr<PageSource> page_source() const override { return pages_; }
  std::shared_ptr<WriteTransactionState> freed_pages() const override { return freed_; }

  // Writes the staged roots into the catalogue (finalising trees this transaction wrote).
  Status flush() {
    auto staged = std::exchange(pending_, {});
    for (auto& [name, update] : staged) {
      KELB_TRY(std::optional<StoredTableDefinition> definition, table_definition(name));
      KELB_ASSERT(definition.has_value());
      std::optional<BtreeHeader> root = update.root;
      if (root && pages_->uncommitted(root->root)) {
        RawMutableBtree raw(root, TreeWidths{16, std::nullopt}, pages_);
        KELB_TRY(root, raw.finalize_root());
      }
      definition->table_root = root;
      definition->table_length = update.length;
      KELB_TRY_VOID(insert_table_definition(name, *definition));
    }
    return {};
  }

  // The catalogue's final root.
  Result<std::optional<BtreeHeader>> finish() {
    KELB_TRY_VOID(flush());
    return tree_.finalize_root();
  }

  MutableBtree& tree() { return tree_; }

  std::function<uint64_t()> allocation_counter;
  std::vector<std::string> faults;
  int inserts = 0;
  int overwrites = 0;

 private:
  struct Staged {
    std::optional<BtreeHeader> root;
    uint64_t length = 0;
    bool uncommitted = false;
  };

  std::shared_ptr<PageSource> pages_;
  std::shared_ptr<WriteTransactionState> freed_;
  MutableBtree tree_;
  std::map<std::string, Staged> pending_;
};

}  // namespace kelb::testing
