#include "kelb/repair.hpp"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "kelb/tree_store/btree.hpp"
#include "kelb/tree_store/btree_finalize.hpp"
#include "kelb/tree_store/btree_iters.hpp"
#include "kelb/tree_store/page_damage.hpp"
#include "kelb/tree_store/page_store/page_manager.hpp"

namespace kelb {

namespace {

// Committed pages are read through the read cache; nothing of a write transaction is involved.
constexpr uint8_t CLEAN_HINT = static_cast<uint8_t>(ReadHint::Clean);

// What one read-ahead loads at most: the children of a branch of small pages, a part of those of
// a branch of large ones.
constexpr uint64_t READ_AHEAD_MAX_BYTES = uint64_t{8} << 20;

// The committed pages a check walks. A walk tells it which pages it reads next (the children of
// a branch); those that would come from the file are read together, in file order and one
// system call per run of adjacent pages, into a block of this source's own, and each is then
// handed out once from there. That keeps the walk at the speed of reading the file instead of
// one read, one buffer and one cache entry per page. Every other page, and a page asked for
// again, comes from the page store as before.
class CommittedPages final : public PageSource {
 public:
  explicit CommittedPages(std::shared_ptr<PageManager> page_manager) : page_manager_(std::move(page_manager)) {}

  uint32_t page_size() const override { return page_manager_->page_size(); }

  Result<ReadOnlyPage> get_page(PageNumber number, uint8_t hint) override {
    if (auto ahead = ahead_.find(number); ahead != ahead_.end()) {
      ReadOnlyPage page = std::move(ahead->second);
      ahead_.erase(ahead);
      return page;
    }
    KELB_TRY(auto page, page_manager_->get_page(number, static_cast<ReadHint>(hint)));
    const auto& buffer = page.buffer;
    std::shared_ptr<const uint8_t> memory(buffer, buffer->data());
    return ReadOnlyPage(number, std::move(memory), buffer->size());
  }

  void read_ahead(std::span<const PageNumber> pages) override {
    auto reads = page_manager_->file_reads_of(pages, READ_AHEAD_MAX_BYTES);
    if (reads.empty()) return;
    // Stable: of two runs at one offset (only a damaged tree names such), the one the walk
    // meets first is kept; a run overlapping one kept is left to the page store.
    std::stable_sort(reads.begin(), reads.end(),
                     [](const auto& a, const auto& b) { return a.second.offset < b.second.offset; });
    uint64_t total = 0;
    for (const auto& read : reads) total += read.second.length;
    std::shared_ptr<std::vector<uint8_t>> block = free_block(total);
    const StorageBackend& file = page_manager_->storage().storage().backend();
    size_t at = 0;
    uint64_t placed = 0;
    while (at < reads.size()) {
      size_t end = at + 1;
      uint64_t run = reads[at].second.length;
      while (end < reads.size() &&
             reads[end].second.offset == reads[end - 1].second.offset + reads[end - 1].second.length) {
        run += reads[end].second.length;
        ++end;
      }
      // A failed read is only a missed chance: the walk's own read of the page meets the fault.
      std::span<uint8_t> into(block->data() + placed, run);
      if (file.read(reads[at].second.offset, into)) {
        for (size_t i = at; i < end; ++i) {
          std::shared_ptr<const uint8_t> memory(block, block->data() + placed);
          ahead_.insert_or_assign(reads[i].first, ReadOnlyPage(reads[i].first, std::move(memory),
                                                               reads[i].second.length));
          placed += reads[i].second.length;
        }
      } else {
        placed += run;
      }
      const uint64_t run_end = reads[end - 1].second.offset + reads[end - 1].second.length;
      at = end;
      while (at < reads.size() && reads[at].second.offset < run_end) ++at;
    }
  }

  // The page, or of a run of several pages only its first page when the run would be read from
  // the file: enough for a walk that looks at a leaf's type and not at its contents.
  Result<ReadOnlyPage> get_page_start(PageNumber number) {
    if (number.page_order == 0 || ahead_.contains(number)) return get_page(number, CLEAN_HINT);
    const PageNumber one[] = {number};
    auto reads = page_manager_->file_reads_of(one, UINT64_MAX);
    if (reads.empty()) return get_page(number, CLEAN_HINT);
    std::shared_ptr<std::vector<uint8_t>> block = free_block(page_size());
    const StorageBackend& file = page_manager_->storage().storage().backend();
    if (!file.read(reads.front().second.offset, std::span<uint8_t>(block->data(), page_size()))) {
      return get_page(number, CLEAN_HINT);
    }
    return ReadOnlyPage(number, std::shared_ptr<const uint8_t>(block, block->data()), page_size());
  }

  Result<MutablePage> get_page_mut(PageNumber) override {
    invariant_failed("a committed page was asked for writing");
  }
  Result<MutablePage> allocate(uint64_t) override { invariant_failed("a read-only page source was asked to allocate"); }
  bool uncommitted(PageNumber) const override { return false; }
  void free(PageNumber) override { invariant_failed("a read-only page source was asked to free a page"); }

 private:
  // A block of at least `bytes` that no handed-out page uses any more, reused when one is.
  std::shared_ptr<std::vector<uint8_t>> free_block(uint64_t bytes) {
    for (auto& block : blocks_) {
      if (block.use_count() == 1) {
        if (block->size() < bytes) block->resize(bytes);
        return block;
      }
    }
    blocks_.push_back(std::make_shared<std::vector<uint8_t>>(bytes));
    return blocks_.back();
  }

  std::shared_ptr<PageManager> page_manager_;
  std::unordered_map<PageNumber, ReadOnlyPage, PageNumberHash> ahead_;
  std::vector<std::shared_ptr<std::vector<uint8_t>>> blocks_;
};

// Stored widths are 64-bit; a tree page addresses 32-bit widths only.
Result<std::optional<uint32_t>> narrow_width(std::optional<uint64_t> width) {
  if (!width) return std::optional<uint32_t>{};
  if (*width > UINT32_MAX) {
    return std::unexpected(StorageError::corrupted("Table definition has a fixed width of " +
                                                   std::to_string(*width) + " bytes"));
  }
  return std::optional<uint32_t>{static_cast<uint32_t>(*width)};
}

struct TableShape {
  TreeWidths main;    // the table's own tree
  TreeWidths values;  // a multimap table's value trees
  bool multimap = false;
};

Result<TableShape> table_shape(const StoredTableDefinition& definition) {
  KELB_TRY(auto key, narrow_width(definition.fixed_key_width));
  KELB_TRY(auto value, narrow_width(definition.fixed_value_width));
  TableShape shape;
  shape.multimap = definition.table_type == TableType::Multimap;
  if (shape.multimap) {
    shape.main = TreeWidths{key, std::nullopt};
    shape.values = TreeWidths{value, 0};
  } else {
    shape.main = TreeWidths{key, value};
  }
  return shape;
}

struct CatalogueEntry {
  std::string name;
  StoredTableDefinition definition;
};

// Every definition of a catalogue tree, in key order.
Result<std::vector<CatalogueEntry>> read_catalogue(const std::shared_ptr<PageSource>& pages,
                                                   std::optional<BtreeHeader> root) {
  std::vector<CatalogueEntry> entries;
  if (!root) return entries;
  auto iter = RangeIter::new_full(root->root, TreeFormat{}, pages, CLEAN_HINT);
  for (;;) {
    KELB_TRY(auto pair, iter.next());
    if (!pair) break;
    KELB_TRY(auto definition, StoredTableDefinition::from_bytes(pair->value.value()));
    auto key = pair->key.value();
    entries.push_back({std::string(key.begin(), key.end()), std::move(definition)});
  }
  return entries;
}

// Damage that an unreadable page number reveals (it points outside the file or its region)
// counts as a failed check; other read failures are real errors.
Result<bool> damage_as_false(Result<bool> answer) {
  if (!answer && answer.error().is<StorageError::Corrupted>()) return false;
  return answer;
}

Result<bool> verify_tree(const std::shared_ptr<PageSource>& pages, const BtreeHeader& root, TreeWidths widths) {
  RawBtree tree(root, widths, pages, CLEAN_HINT);
  return damage_as_false(tree.verify());
}

// The value-tree roots held by a leaf of a multimap table's own tree.
Result<std::vector<BtreeHeader>> value_tree_roots(Bytes page, PageNumber number, TreeWidths main) {
  std::vector<BtreeHeader> roots;
  auto view = LeafPageView::make(page, main);
  if (!view) return std::unexpected(corrupted("Leaf page " + page_number_text(number) + " is shorter than its header"));
  for (uint32_t i = 0; i < view->num_pairs(); ++i) {
    auto entry = view->entry(i);
    if (!entry) {
      return std::unexpected(corrupted("Leaf page " + page_number_text(number) + " corrupted. Couldn't read pair " +
                                       std::to_string(i)));
    }
    Bytes value = entry->second;
    if (!value.empty() && value[0] == MULTIMAP_INLINE) continue;
    auto subtree = multimap_subtree(value);
    if (!subtree) {
      return std::unexpected(corrupted("Multimap entry " + std::to_string(i) + " of page " + page_number_text(number) +
                                       " holds an invalid collection value"));
    }
    roots.push_back(*subtree);
  }
  return roots;
}

// Whether a walk hands its visitor whole leaves or, of the committed pages that a check walks,
// only what tells a leaf from a branch.
enum class Leaves : uint8_t { Whole, TypeOnly };

// The page as the walk needs it; a branch is always read whole.
Result<ReadOnlyPage> walked_page(PageSource& pages, PageNumber number, Leaves leaves) {
  auto* committed = leaves == Leaves::TypeOnly ? dynamic_cast<CommittedPages*>(&pages) : nullptr;
  if (!committed) return pages.get_page(number, CLEAN_HINT);
  KELB_TRY(auto page, committed->get_page_start(number));
  if (page.size() != number.byte_length(pages.page_size()) && !page.bytes().empty() && page.bytes()[0] == BRANCH_PAGE) {
    return pages.get_page(number, CLEAN_HINT);
  }
  return page;
}

// Depth-first, pre-order walk over every page of a tree, keeping the path from the root.
template <class Visitor>
Status walk_tree(PageSource& pages, PageNumber number, TreeWidths widths, std::vector<PageNumber>& path,
                 Visitor& visitor, Leaves leaves = Leaves::Whole) {
  if (path.size() >= MAX_TREE_DEPTH) return std::unexpected(depth_exceeded());
  if (std::find(path.begin(), path.end(), number) != path.end()) {
    return std::unexpected(corrupted("Cycle detected in Btree pages"));
  }
  KELB_TRY(auto page, walked_page(pages, number, leaves));
  KELB_TRY_VOID(visitor(page));
  Bytes bytes = page.bytes();
  if (bytes.empty()) return std::unexpected(corrupted("Page " + page_number_text(number) + " is empty"));
  if (bytes[0] == LEAF_PAGE) return {};
  if (bytes[0] != BRANCH_PAGE) return std::unexpected(unknown_page_type(page));
  auto view = BranchPageView::make(bytes, widths.key);
  if (!view) return std::unexpected(page_shorter_than_header(number));
  path.push_back(number);
  // Runs of several pages are not read ahead where only their first page is wanted.
  read_ahead_children(pages, *view, leaves == Leaves::TypeOnly);
  for (uint32_t i = 0; i < view->count_children(); ++i) {
    auto child = view->child_page(i);
    if (!child) {
      return std::unexpected(branch_child_missing(number, i));
    }
    KELB_TRY_VOID(walk_tree(pages, *child, widths, path, visitor, leaves));
  }
  path.pop_back();
  return {};
}

// Marking follows a check of the same trees that read every page whole; a leaf's contents do
// not matter to it.
Status mark_tree(PageManager& page_manager, PageSource& pages, const BtreeHeader& root, TreeWidths widths) {
  auto mark = [&](const ReadOnlyPage& page) -> Status { return page_manager.mark_page_allocated(page.number()); };
  std::vector<PageNumber> path;
  return walk_tree(pages, root.root, widths, path, mark, Leaves::TypeOnly);
}

Status mark_table(PageManager& page_manager, PageSource& pages, const StoredTableDefinition& definition) {
  if (!definition.table_root) return {};
  KELB_TRY(auto shape, table_shape(definition));
  if (!shape.multimap) return mark_tree(page_manager, pages, *definition.table_root, shape.main);
  auto mark = [&](const ReadOnlyPage& page) -> Status {
    KELB_TRY_VOID(page_manager.mark_page_allocated(page.number()));
    if (page.bytes().empty() || page.bytes()[0] != LEAF_PAGE) return {};
    KELB_TRY(auto roots, value_tree_roots(page.bytes(), page.number(), shape.main));
    for (const auto& root : roots) KELB_TRY_VOID(mark_tree(page_manager, pages, root, shape.values));
    return {};
  };
  std::vector<PageNumber> path;
  return walk_tree(pages, definition.table_root->root, shape.main, path, mark);
}

Result<bool> verify_table(const std::shared_ptr<PageSource>& pages, const StoredTableDefinition& definition) {
  if (!definition.table_root) return true;
  KELB_TRY(auto shape, table_shape(definition));
  KELB_TRY(bool intact, verify_tree(pages, *definition.table_root, shape.main));
  if (!intact || !shape.multimap) return intact;
  // The main tree verified, so its leaves are sound; check each value tree they name.
  bool all_intact = true;
  auto check = [&](const ReadOnlyPage& page) -> Status {
    if (!all_intact || page.bytes().empty() || page.bytes()[0] != LEAF_PAGE) return {};
    KELB_TRY(auto roots, value_tree_roots(page.bytes(), page.number(), shape.main));
    for (const auto& root : roots) {
      KELB_TRY(bool ok, verify_tree(pages, root, shape.values));
      if (!ok) {
        all_intact = false;
        break;
      }
    }
    return {};
  };
  std::vector<PageNumber> path;
  KELB_TRY_VOID(walk_tree(*pages, definition.table_root->root, shape.main, path, check));
  return all_intact;
}

// The catalogue's own pages, then every table in key order.
Result<bool> verify_catalogue(const std::shared_ptr<PageSource>& pages, std::optional<BtreeHeader> root) {
  if (!root) return true;
  KELB_TRY(bool intact, verify_tree(pages, *root, TreeWidths{}));
  if (!intact) return false;
  KELB_TRY(auto entries, read_catalogue(pages, root));
  for (const auto& entry : entries) {
    KELB_TRY(bool ok, verify_table(pages, entry.definition));
    if (!ok) return false;
  }
  return true;
}

// Marks a catalogue and its tables (normal tables first, then multimap tables); answers the
// number of definitions.
Result<uint64_t> mark_catalogue(PageManager& page_manager, PageSource& pages,
                                const std::shared_ptr<PageSource>& shared_pages, std::optional<BtreeHeader> root) {
  if (!root) return uint64_t{0};
  KELB_TRY_VOID(mark_tree(page_manager, pages, *root, TreeWidths{}));
  KELB_TRY(auto entries, read_catalogue(shared_pages, root));
  for (TableType kind : {TableType::Normal, TableType::Multimap}) {
    for (const auto& entry : entries) {
      if (entry.definition.table_type != kind) continue;
      KELB_TRY_VOID(mark_table(page_manager, pages, entry.definition));
    }
  }
  return uint64_t(entries.size());
}

Status mark_unreachable_pages(PageManager& page_manager, const std::shared_ptr<PageSource>& pages,
                              std::optional<BtreeHeader> system_root, std::string_view name) {
  KELB_TRY(auto definition, lookup_table_definition(pages, system_root, name));
  if (!definition) return {};
  auto schema = system_table_schema(name);
  KELB_ASSERT(schema.has_value());
  auto checked = check_table_for_open(*definition, TableType::Normal, system_table_types(*schema), name);
  if (!checked) {
    if (auto storage = checked.error().get_if<TableError::Storage>()) return std::unexpected(storage->error);
    return std::unexpected(StorageError::corrupted("Unable to open " + std::string(name)));
  }
  if (!definition->table_root) return {};
  KELB_TRY(auto shape, table_shape(*definition));
  TreeFormat format{shape.main, KeyOrder::TransactionIdWithPagination};
  auto iter = RangeIter::new_full(definition->table_root->root, format, pages, CLEAN_HINT);
  for (;;) {
    KELB_TRY(auto pair, iter.next());
    if (!pair) break;
    KELB_TRY(auto listed, PageList::from_bytes(pair->value.value()));
    for (PageNumber page : listed) KELB_TRY_VOID(page_manager.mark_page_allocated(page));
  }
  return {};
}

std::optional<BtreeHeader> with_length(std::optional<BtreeHeader> root, uint64_t length) {
  if (root) root->length = length;
  return root;
}

DatabaseError repair_aborted() { return DatabaseError::RepairAborted{}; }

}  // namespace

bool repair_report(const RepairCallback& callback, double progress) {
  RepairSession session{progress, false};
  if (callback) callback(session);
  return session.aborted;
}

std::shared_ptr<PageSource> committed_page_source(std::shared_ptr<PageManager> page_manager) {
  return std::make_shared<CommittedPages>(std::move(page_manager));
}

Result<std::optional<StoredTableDefinition>> lookup_table_definition(const std::shared_ptr<PageSource>& pages,
                                                                     std::optional<BtreeHeader> catalogue_root,
                                                                     std::string_view name) {
  if (!catalogue_root) return std::optional<StoredTableDefinition>{};
  KELB_TRY(auto tree, Btree::open(catalogue_root, TreeFormat{}, CLEAN_HINT, pages));
  KELB_TRY(auto found, tree.get(as_bytes(name)));
  if (!found) return std::optional<StoredTableDefinition>{};
  KELB_TRY(auto definition, StoredTableDefinition::from_bytes(found->value()));
  return std::optional<StoredTableDefinition>{std::move(definition)};
}

Result<bool> verify_commit_trees(const std::shared_ptr<PageManager>& page_manager,
                                 std::optional<BtreeHeader> data_root, std::optional<BtreeHeader> system_root) {
  auto pages = committed_page_source(page_manager);
  KELB_TRY(bool data_intact, verify_catalogue(pages, data_root));
  if (!data_intact) return false;
  return verify_catalogue(pages, system_root);
}

Result<bool> verify_latest_commit_trees(const std::shared_ptr<PageManager>& page_manager) {
  return verify_commit_trees(page_manager, page_manager->latest_data_root(), page_manager->latest_system_root());
}

DatabaseResult<RepairResult> repair_mark_reachable_pages(const std::shared_ptr<PageManager>& page_manager,
                                                         const RepairCallback& callback) {
  page_manager->reset_allocator_state();
  auto pages = committed_page_source(page_manager);
  auto data_root = page_manager->latest_data_root();
  auto system_root = page_manager->latest_system_root();

  KELB_TRY(uint64_t data_tables, mark_catalogue(*page_manager, *pages, pages, data_root));
  if (repair_report(callback, 0.9)) return std::unexpected(repair_aborted());
  KELB_TRY(uint64_t system_tables, mark_catalogue(*page_manager, *pages, pages, system_root));

  for (auto name : {DATA_PAGES_UNREACHABLE_TABLE, SYSTEM_PAGES_UNREACHABLE_TABLE}) {
    KELB_TRY_VOID(mark_unreachable_pages(*page_manager, pages, system_root, name));
  }
  for (PageNumber page : page_manager->pending_frees_snapshot()) {
    KELB_TRY_VOID(page_manager->mark_page_allocated(page));
  }
  return RepairResult{with_length(data_root, data_tables), with_length(system_root, system_tables)};
}

DatabaseResult<RepairResult> repair_database(const std::shared_ptr<PageManager>& page_manager,
                                             const RepairCallback& callback) {
  KELB_TRY(bool intact, verify_latest_commit_trees(page_manager));
  if (!intact) {
    if (page_manager->two_phase_commit()) {
      return std::unexpected(StorageError::corrupted("Primary is corrupted despite 2-phase commit"));
    }
    if (repair_report(callback, 0.3)) return std::unexpected(repair_aborted());
    page_manager->swap_primary_slot();
    // Pages of the abandoned commit may sit in the read cache; some of them are free from now
    // on and may come back at another size at the same offset.
    page_manager->storage().invalidate_all();
    KELB_TRY(bool older_intact, verify_latest_commit_trees(page_manager));
    if (!older_intact) {
      return std::unexpected(StorageError::corrupted("Failed to repair database. All roots are corrupted"));
    }
  }
  if (repair_report(callback, 0.6)) return std::unexpected(repair_aborted());
  KELB_TRY(auto roots, repair_mark_reachable_pages(page_manager, callback));
  KELB_TRY_VOID(page_manager->clear_recovery_required());
  page_manager->storage().invalidate_all();
  return roots;
}

}  // namespace kelb
