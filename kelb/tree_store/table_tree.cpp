/*
 * Maps table names to encoded definition records in one tree and walks the pages of the tables
 * those records point to. A lookup decodes the record, then checks table type and alignments and,
 * for an open, the key and value types. In a write transaction a new definition enters the tree at
 * once, while the roots and lengths that tables reach wait in a pending map, which lookups lay
 * over the stored record. Finishing must write that map into the tree before it finalises the
 * tree's root; the page tracker is closed after that and the freed pages are taken last.
 */
#include "kelb/tree_store/table_tree.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "kelb/tree_store/btree_finalize.hpp"
#include "kelb/tree_store/page_store/page_manager.hpp"

namespace kelb {

namespace {

Bytes name_bytes(std::string_view name) { return as_bytes(name); }

// Looks the name up in a catalogue view and decodes its record; the page reference of the lookup
// is released before returning.
TableResult<std::optional<StoredTableDefinition>> lookup(const Btree& catalogue, std::string_view name) {
  auto found = catalogue.get(name_bytes(name));
  if (!found) return std::unexpected(TableError(found.error()));
  // An absent name is a success that holds an empty optional, so callers test twice: first for the
  // error, then for the value.
  if (!found->has_value()) return std::optional<StoredTableDefinition>{};
  auto definition = StoredTableDefinition::from_bytes((*found)->value());
  if (!definition) return std::unexpected(TableError(definition.error()));
  return std::optional<StoredTableDefinition>(std::move(*definition));
}

}  // namespace

// The casts lose nothing for a decoded definition, because `from_bytes` reads both widths from
// 32-bit fields. An absent width stays unset, which is different from a width of 0.
TreeWidths table_widths(const StoredTableDefinition& definition) {
  TreeWidths widths;
  if (definition.fixed_key_width) widths.key = static_cast<uint32_t>(*definition.fixed_key_width);
  if (definition.fixed_value_width) widths.value = static_cast<uint32_t>(*definition.fixed_value_width);
  return widths;
}

MultimapWidths multimap_widths(const StoredTableDefinition& definition) {
  TreeWidths widths = table_widths(definition);
  return MultimapWidths{widths.key, widths.value};
}

Status visit_table_pages(const StoredTableDefinition& definition, const std::shared_ptr<PageSource>& pages,
                         uint8_t hint, const PageVisitor& visitor) {
  if (!definition.table_root) return {};
  if (definition.table_type == TableType::Multimap) {
    return MultimapBtree(definition.table_root, multimap_widths(definition), pages, hint).visit_all_pages(visitor);
  }
  return visit_tree_pages(*pages, hint, table_widths(definition), definition.table_root->root, {}, visitor);
}

// ---- TableNameIter ----

Result<std::optional<std::string>> TableNameIter::next() {
  if (failed_) return std::unexpected(StorageError::previous_io());
  // Tables of both types share one catalogue, so a single call may read past several entries of
  // the other type before it has a name to return.
  while (true) {
    auto step = iter_.next();
    if (!step) {
      failed_ = true;
      return std::unexpected(step.error());
    }
    if (!step->has_value()) return std::optional<std::string>{};
    auto definition = StoredTableDefinition::from_bytes((*step)->value.value());
    // The type is known only after decoding, so a damaged record ends the listing even when its
    // table is of the other type.
    if (!definition) {
      failed_ = true;
      return std::unexpected(definition.error());
    }
    // The filter comes before the UTF-8 test, so a malformed name on a table of the other type is
    // passed over without an error.
    if (definition->table_type != type_) continue;
    Bytes key = (*step)->key.value();
    if (!valid_utf8(key)) {
      failed_ = true;
      return std::unexpected(StorageError::corrupted("Table name in the catalogue is not valid UTF-8"));
    }
    // Copies the key bytes, so the name stays valid after the step that holds the entry is gone.
    return std::optional<std::string>(std::string(reinterpret_cast<const char*>(key.data()), key.size()));
  }
}

Result<std::vector<std::string>> TableNameIter::collect() {
  std::vector<std::string> out;
  while (true) {
    // An error returns from here at once, and the names gathered so far are dropped with `out`.
    KELB_TRY(std::optional<std::string> name, next());
    if (!name) return out;
    out.push_back(std::move(*name));
  }
}

// ---- TableTree ----

Result<TableTree> TableTree::open(std::optional<BtreeHeader> root, std::shared_ptr<PageSource> pages, uint8_t hint,
                                  std::shared_ptr<const void> transaction_guard) {
  KELB_TRY(Btree tree, Btree::open(root, catalogue_format(), hint, std::move(pages), std::move(transaction_guard)));
  return TableTree(std::move(tree));
}

TableResult<std::optional<StoredTableDefinition>> TableTree::get_table_definition(const Btree& catalogue,
                                                                                  std::string_view name,
                                                                                  TableType type) {
  auto definition = lookup(catalogue, name);
  // Hands back both an error and an absent name as they are; the check below needs a real
  // definition.
  if (!definition || !*definition) return definition;
  auto checked = check_table_definition(**definition, type, name);
  if (!checked) return std::unexpected(checked.error());
  return definition;
}

TableResult<std::optional<StoredTableDefinition>> TableTree::get_table(const Btree& catalogue, std::string_view name,
                                                                       TableType type,
                                                                       const ExpectedTableTypes& expected) {
  auto definition = get_table_definition(catalogue, name, type);
  if (!definition || !*definition) return definition;
  auto checked = check_table_for_open(**definition, type, expected, name);
  if (!checked) return std::unexpected(checked.error());
  return definition;
}

TableResult<void> TableTree::check_program_table_types(const StoredTableDefinition& definition, TableType type,
                                                       std::string_view name) {
  return check_table_for_open(definition, type, program_table_types(), name);
}

TableNameIter TableTree::list_table_names(TableType type) const {
  std::optional<PageNumber> root;
  if (tree_.root()) root = tree_.root()->root;
  return TableNameIter(RangeIter::new_full(root, catalogue_format(), tree_.page_source(), tree_.hint()), type);
}

Status TableTree::mark_all_pages_allocated(PageManager& manager) const {
  const std::shared_ptr<PageSource>& pages = tree_.page_source();
  auto mark_page = [&manager](PageNumber page) { return manager.mark_page_allocated(page); };
  // The catalogue's own pages are marked here, apart from the loop below, which reaches only pages
  // under each table's root.
  KELB_TRY_VOID(mark_pages_allocated(tree_, mark_page));
  const PageVisitor mark = mark_allocated_visitor(mark_page);
  // A name listing yields one table type, so it takes one pass for each type to cover the whole
  // catalogue.
  for (TableType type : {TableType::Normal, TableType::Multimap}) {
    KELB_TRY(std::vector<std::string> names, list_table_names(type).collect());
    for (const std::string& name : names) {
      auto definition = get_table_definition(name, type);
      if (!definition) {
        // Status can carry only a storage error. One inside the TableError is passed on unchanged;
        // any other refusal, such as a stored key alignment of 2, is turned into corruption with
        // its text kept.
        if (const auto* storage = definition.error().get_if<TableError::Storage>()) {
          return std::unexpected(storage->error);
        }
        return std::unexpected(
            StorageError::corrupted(fmt::format("Internal corruption: {}", definition.error().to_string())));
      }
      // The listing just found it in this same catalogue.
      KELB_ASSERT(definition->has_value());
      KELB_TRY_VOID(visit_table_pages(**definition, pages, tree_.hint(), mark));
    }
  }
  return {};
}

// ---- MutableTableTree ----

MutableTableTree::MutableTableTree(std::optional<BtreeHeader> root, std::shared_ptr<PageSource> pages,
                                   std::shared_ptr<WriteTransactionState> freed,
                                   std::shared_ptr<PageTracker> allocated_pages,
                                   std::shared_ptr<const void> transaction_guard)
    : tree_(root, catalogue_format(), std::move(pages), freed, std::move(transaction_guard)),
      freed_(std::move(freed)),
      allocated_pages_(std::move(allocated_pages)) {
  // `freed` is copied into the tree and only then moved into the member, so both hold the same
  // list. That order comes from `tree_` being declared before `freed_` in the class.
  KELB_ASSERT(freed_ != nullptr && allocated_pages_ != nullptr);
}

// Only the root and length are replaced; types, widths and alignments stay as stored. With a
// stored length of 0 and a staged length of 5 the answer says 5, while the catalogue record says 0
// until the flush. A staged entry cannot bring back a name the catalogue lacks, because an empty
// definition returns first.
std::optional<StoredTableDefinition> MutableTableTree::apply_pending(std::optional<StoredTableDefinition> definition,
                                                                     std::string_view name) const {
  if (!definition) return definition;
  if (auto it = pending_.find(name); it != pending_.end()) {
    definition->table_root = it->second.root;
    definition->table_length = it->second.length;
  }
  return definition;
}

TableResult<std::optional<StoredTableDefinition>> MutableTableTree::get_table_definition(std::string_view name,
                                                                                         TableType type) const {
  auto view = tree_.view();
  if (!view) return std::unexpected(TableError(view.error()));
  auto definition = TableTree::get_table_definition(*view, name, type);
  if (!definition) return definition;
  // The checks ran on the stored record, and they still hold after this step because it changes no
  // field that they look at.
  return apply_pending(std::move(*definition), name);
}

TableResult<std::optional<StoredTableDefinition>> MutableTableTree::get_table(std::string_view name, TableType type,
                                                                              const ExpectedTableTypes& expected) const {
  auto view = tree_.view();
  if (!view) return std::unexpected(TableError(view.error()));
  auto definition = TableTree::get_table(*view, name, type, expected);
  if (!definition) return definition;
  return apply_pending(std::move(*definition), name);
}

TableResult<StoredTableDefinition> MutableTableTree::get_or_create_table(std::string_view name, TableType type,
                                                                         const ExpectedTableTypes& expected) {
  {
    auto found = get_table(name, type, expected);
    if (!found) return std::unexpected(found.error());
    if (*found) return std::move(**found);
  }
  StoredTableDefinition definition;
  definition.table_type = type;
  definition.table_length = 0;
  definition.fixed_key_width = expected.fixed_key_width;
  definition.fixed_value_width = expected.fixed_value_width;
  // `check_table_definition` refuses any alignment other than 1, so a different value here would
  // make the new table impossible to open again.
  definition.key_alignment = 1;
  definition.value_alignment = 1;
  definition.key_type = expected.key_type;
  definition.value_type = expected.value_type;
  // The record goes in now and not at commit, because `flush_table_root_updates` treats a staged
  // name without a definition as corruption.
  auto inserted = tree_.insert(name_bytes(name), definition.to_bytes());
  // Pages the insert stopped using are queued whether it succeeded or not.
  tree_.flush_freed_pages();
  if (!inserted) return std::unexpected(TableError(inserted.error()));
  return definition;
}

// Works on the catalogue record directly, so a root or length staged for the name is not part of
// the bytes it writes and returns.
Result<std::vector<uint8_t>> MutableTableTree::get_or_insert_definition(std::string_view name,
                                                                        const StoredTableDefinition& fresh) {
  std::vector<uint8_t> bytes;
  {
    // The enclosing block ends the life of `found` before the insert below changes the tree it was
    // read from; only the copied bytes leave the block.
    KELB_TRY(auto found, tree_.get(name_bytes(name)));
    if (found) {
      KELB_TRY(StoredTableDefinition stored, StoredTableDefinition::from_bytes(found->value()));
      // Decoding and encoding again brings the record to one form. A width flag stored as 7, for
      // example, is read as present and written back as 1.
      bytes = stored.to_bytes();
    } else {
      bytes = fresh.to_bytes();
    }
  }
  auto inserted = tree_.insert(name_bytes(name), bytes);
  tree_.flush_freed_pages();
  if (!inserted) return std::unexpected(inserted.error());
  return bytes;
}

TableResult<bool> MutableTableTree::delete_table(std::string_view name, TableType type) {
  std::optional<StoredTableDefinition> definition;
  {
    auto found = get_table_definition(name, type);
    // The lookup lays staged updates over the record, so the pages listed below belong to the
    // newest root of the table and not to the one last written to the catalogue.
    if (!found) return std::unexpected(found.error());
    if (!*found) return false;
    definition = std::move(*found);
  }
  std::vector<PageNumber> pages;
  {
    // The walk runs before the catalogue entry is removed: it needs the tree intact, and if it
    // fails on an unreadable page the table is still in place.
    auto listed = visit_table_pages(*definition, tree_.page_source(), 0, list_pages_visitor(pages));
    if (!listed) return std::unexpected(TableError(listed.error()));
  }
  auto removed = tree_.remove(name_bytes(name));
  tree_.flush_freed_pages();
  if (!removed) return std::unexpected(TableError(removed.error()));
  // Lets go of the removed value before the table's pages are given back.
  removed->reset();
  // A staged update left behind would make the next flush look for a name that is gone and report
  // corruption.
  if (auto it = pending_.find(name); it != pending_.end()) pending_.erase(it);
  std::vector<PageNumber> committed;
  for (PageNumber page : pages) tree_.pages().free_if_uncommitted(page, committed);
  freed_->append_freed(committed);
  return true;
}

void MutableTableTree::stage_table_update(std::string_view name, std::optional<BtreeHeader> root, uint64_t length) {
  // The flag is fixed at staging time and is false when there is no root. When true, it makes the
  // flush process the table even if the root header equals the stored one.
  PendingTableUpdate update{root, length, root && tree_.pages().uncommitted(root->root)};
  if (auto it = pending_.find(name); it != pending_.end()) {
    it->second = update;
  } else {
    pending_.emplace(std::string(name), update);
  }
}

Status MutableTableTree::flush_table_root_updates() {
  // Empties `pending_` before any work, so lookups from here on answer from the catalogue alone.
  // After an error the updates not yet written are gone, and a second call would not write them.
  auto updates = std::exchange(pending_, {});
  for (auto& [name, update] : updates) {
    StoredTableDefinition definition;
    {
      KELB_TRY(auto found, tree_.get(name_bytes(name)));
      // The definition was read or written by this transaction; a catalogue that no longer
      // finds it has keys out of order, which only a damaged file gives.
      if (!found) {
        return std::unexpected(StorageError::corrupted(
            fmt::format("Staged table {} has no definition in the catalogue", name)));
      }
      KELB_TRY(definition, StoredTableDefinition::from_bytes(found->value()));
    }
    // Skips a table only if its root equals the stored one and its root page is not of this
    // transaction. A table emptied to no root differs from a stored root and is therefore written.
    // The length is not compared, so a changed length alone does not cause a rewrite.
    if (!update.uncommitted && update.root == definition.table_root) continue;
    std::optional<BtreeHeader> root = update.root;
    if (definition.table_type == TableType::Multimap) {
      // The value trees this transaction wrote are finalised with the table's own tree.
      if (root) {
        // Called whenever the table has a root, without the test of the root page that the other
        // branch makes, because value trees have to be covered too.
        KELB_TRY(root, MultimapBtree::finalize_dirty_checksums(root, multimap_widths(definition), tree_.page_source()));
      }
    } else if (root && tree_.pages().uncommitted(root->root)) {
      RawMutableBtree raw(root, table_widths(definition), tree_.page_source());
      // The header returned here replaces the staged one, so the record below stores the root as
      // it is after finalising.
      KELB_TRY(root, raw.finalize_root());
    }
    definition.table_root = root;
    definition.table_length = update.length;
    auto inserted = tree_.insert(name_bytes(name), definition.to_bytes());
    tree_.flush_freed_pages();
    if (!inserted) return std::unexpected(inserted.error());
  }
  return {};
}

Result<FinishedCatalogue> MutableTableTree::finish() {
  // The error is kept instead of returned, because the tracker has to be closed on the failing
  // path as well.
  Status flushed = flush_table_root_updates();
  std::optional<BtreeHeader> root;
  std::optional<StorageError> failed;
  if (!flushed) {
    failed = flushed.error();
  } else {
    auto finalized = tree_.finalize_root();
    if (finalized) {
      root = *finalized;
    } else {
      failed = finalized.error();
    }
  }
  // Closes the tracker on success and on failure alike. After any return from here
  // `clear_root_updates_and_close` must not be called, since it would close the tracker a second
  // time.
  auto allocated = allocated_pages_->close();
  // The flush or finalise error came first and wins over an error from the close.
  if (failed) return std::unexpected(*failed);
  if (!allocated) return std::unexpected(allocated.error());
  FinishedCatalogue out;
  out.root = root;
  out.allocated_pages = std::move(*allocated);
  // Taken last and only on success, because the flush above queues more pages as its inserts
  // replace catalogue pages.
  out.freed_pages = freed_->take_freed_pages();
  return out;
}

void MutableTableTree::clear_root_updates_and_close() {
  pending_.clear();
  // A second close stops the process inside the tracker.
  (void)allocated_pages_->close();
}

// Tables created in this transaction are listed too, since their definitions are already in the
// tree. Staged updates do not matter here, as they change no name.
TableNameIter MutableTableTree::list_table_names(TableType type) const {
  std::optional<PageNumber> root;
  if (tree_.root()) root = tree_.root()->root;
  return TableNameIter(RangeIter::new_full(root, catalogue_format(), tree_.page_source(), 0), type);
}

}  // namespace kelb
