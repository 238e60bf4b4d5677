#include "kelb/compaction.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "kelb/database_internals.hpp"
#include "kelb/db.hpp"
#include "kelb/repair.hpp"
#include "kelb/transaction_tracker.hpp"
#include "kelb/transactions.hpp"
#include "kelb/tree_store/btree.hpp"
#include "kelb/tree_store/btree_base.hpp"
#include "kelb/tree_store/btree_visit.hpp"
#include "kelb/tree_store/multimap_btree.hpp"
#include "kelb/tree_store/page_store/page_allocator.hpp"
#include "kelb/tree_store/page_store/page_manager.hpp"
#include "kelb/tree_store/page_store/region_allocators.hpp"
#include "kelb/tree_store/page_store/tree_page_source.hpp"
#include "kelb/tree_store/table_tree.hpp"
#include "kelb/tree_store/table_tree_base.hpp"
#include "kelb/types.hpp"

namespace kelb {

namespace {

StorageError from_transaction_error(TransactionError error) {
  return storage_error_from_transaction_error(std::move(error));
}
StorageError from_commit_error(CommitError error) { return storage_error_from_commit_error(std::move(error)); }

// Whether the latest commit's system table `name` holds any entry. A write transaction that has
// changed nothing sees exactly these tables.
Result<bool> system_table_has_entries(const std::shared_ptr<PageManager>& page_manager, std::string_view name) {
  auto pages = committed_page_source(page_manager);
  KELB_TRY(auto definition, lookup_table_definition(pages, page_manager->latest_system_root(), name));
  return definition && definition->table_root && definition->table_length != 0;
}

StorageError from_table_error(TableError error) {
  return storage_error_from_table_error(std::move(error), "Unexpected TableError");
}

// Reads go to the transaction's own pages first, then to the committed ones.
constexpr uint8_t WRITE_HINT = 0;

// Where a page starts in the file's page order.
bool placed_before(const PageNumber& a, const PageNumber& b) { return PageStartLess{}(a, b); }

// A key that sorts pages as PageStartLess does: region, then first base page, then order.
uint64_t position_key(const PageNumber& page) {
  const uint64_t start = uint64_t(page.page_index) << page.page_order;
  return (uint64_t(page.region) << 40) | (start << 8) | page.page_order;
}

// The first base page after the run.
uint64_t run_end(const PageNumber& page) { return (uint64_t(page.page_index) + 1) << page.page_order; }

constexpr uint32_t NO_PARENT = std::numeric_limits<uint32_t>::max();

// One page met by the walk: its parent is the page above it on its path (for the root of a
// multimap value tree, the leaf that holds it).
struct WalkedPage {
  PageNumber page;
  uint32_t parent = NO_PARENT;
  bool system = false;    // a page of the system namespace
  bool interior = false;  // another walked page lies below it
};

// Every table of the catalogue with its definition as this transaction sees it (staged roots
// applied).
Result<std::vector<std::pair<std::string, StoredTableDefinition>>> catalogue_tables(const MutableTableTree& catalogue) {
  std::vector<std::pair<std::string, StoredTableDefinition>> out;
  for (TableType type : {TableType::Normal, TableType::Multimap}) {
    KELB_TRY(std::vector<std::string> names, catalogue.list_table_names(type).collect());
    for (auto& name : names) {
      auto definition = catalogue.get_table_definition(name, type);
      if (!definition) return std::unexpected(from_table_error(std::move(definition).error()));
      if (!*definition) invariant_failed("a listed table has no definition in its catalogue");
      out.emplace_back(std::move(name), std::move(**definition));
    }
  }
  return out;
}

// The pages of every tree, each once, with a link to its parent instead of a copy of its path.
// Leaves that can no longer be among the `cap` highest pages are dropped as the walk goes, so
// the memory of a pass stays bounded; pages with something below them are kept, since the
// path to a page that moves is rewritten.
class PageWalk {
 public:
  explicit PageWalk(size_t cap) : cap_(std::max<size_t>(cap, 1)), prune_at_(2 * cap_ + 64) {}

  // The pages of every table of the catalogue and of the catalogue tree itself.
  Status collect(const MutableTableTree& catalogue, bool system) {
    KELB_TRY(auto tables, catalogue_tables(catalogue));
    const auto& pages = catalogue.tree().page_source();
    const PageVisitor visitor = [this, system](std::span<const PageNumber> path) -> Status {
      add(path, system);
      return {};
    };
    for (const auto& [name, definition] : tables) {
      if (!definition.table_root) continue;
      if (definition.table_type == TableType::Multimap) {
        // Its leaves hold the roots of value trees: every page is read.
        KELB_TRY_VOID(visit_table_pages(definition, pages, WRITE_HINT, visitor));
      } else {
        KELB_TRY_VOID(add_tree(*pages, definition.table_root->root, system));
      }
    }
    auto view = catalogue.tree().view();
    if (!view) return std::unexpected(view.error());
    if (!view->root()) return {};
    return add_tree(*pages, view->root()->root, system);
  }

  std::vector<WalkedPage>& pages() { return pages_; }

  // Indices of every walked page in page order, lowest first. Corrupted when a page was met twice
  // (two trees or two branches name it) or two pages overlap.
  Result<std::vector<uint32_t>> in_page_order() const {
    std::vector<std::pair<uint64_t, uint32_t>> keyed;
    keyed.reserve(pages_.size());
    for (uint32_t i = 0; i < pages_.size(); ++i) keyed.emplace_back(position_key(pages_[i].page), i);
    std::sort(keyed.begin(), keyed.end());
    std::vector<uint32_t> out;
    out.reserve(keyed.size());
    for (size_t i = 0; i < keyed.size(); ++i) {
      if (i > 0) {
        const PageNumber& a = pages_[keyed[i - 1].second].page;
        const PageNumber& b = pages_[keyed[i].second].page;
        if (a == b) {
          return std::unexpected(StorageError::corrupted(
              fmt::format("Page {} is reachable from two places", page_number_text(a))));
        }
        if (a.region == b.region && run_end(a) > (uint64_t(b.page_index) << b.page_order)) {
          return std::unexpected(StorageError::corrupted(
              fmt::format("{} overlaps {}, but is not equal", page_number_text(a), page_number_text(b))));
        }
      }
      out.push_back(keyed[i].second);
    }
    return out;
  }

 private:
  // A tree without value trees, depth first, reading branch pages only. The leaves of a tree
  // all lie at one depth, learnt on the way down to the first leaf; the children of a branch
  // just above it are taken as leaves without reading them. (On a damaged tree with a branch
  // at that depth, the pages below it are not met: they stay where they are.)
  Status add_tree(PageSource& source, PageNumber root, bool system) {
    std::optional<uint32_t> leaf_depth;
    pending_.clear();
    pending_.push_back(Pending{root, NO_PARENT, 1});
    while (!pending_.empty()) {
      const Pending next = pending_.back();
      pending_.pop_back();
      if (next.depth > MAX_TREE_DEPTH) return std::unexpected(depth_exceeded());
      for (uint32_t up = next.parent; up != NO_PARENT; up = pages_[up].parent) {
        if (pages_[up].page == next.page) return std::unexpected(corrupted("Cycle detected in Btree pages"));
      }
      const uint32_t index = record(next.page, next.parent, system);
      if (leaf_depth && next.depth == *leaf_depth) continue;
      auto page = source.get_page(next.page, WRITE_HINT);
      if (!page) return std::unexpected(page.error());
      Bytes bytes = page->bytes();
      if (!bytes.empty() && bytes[0] == LEAF_PAGE) {
        if (!leaf_depth) leaf_depth = next.depth;
        continue;
      }
      if (bytes.empty() || bytes[0] != BRANCH_PAGE) return std::unexpected(unknown_page_type(*page));
      // Separators are not read, so the key width does not matter for the child slots.
      auto branch = BranchPageView::make(bytes, std::nullopt);
      if (!branch) {
        return std::unexpected(corrupted(
            fmt::format("Page {} is shorter than its header", page_number_text(next.page))));
      }
      // A page with children stays through every prune, so the pending links stay valid.
      pages_[index].interior = true;
      for (uint32_t i = branch->num_keys() + 1; i-- > 0;) {
        auto child = branch->child_page(i);
        if (!child) {
          return std::unexpected(corrupted(fmt::format("Branch page {} corrupted. Can't find child {}",
                                                       page_number_text(next.page), i)));
        }
        pending_.push_back(Pending{*child, index, next.depth + 1});
      }
      if (pages_.size() >= prune_at_) prune();
    }
    return {};
  }

  uint32_t record(PageNumber page, uint32_t parent, bool system) {
    KELB_ASSERT(pages_.size() < NO_PARENT);
    if (parent != NO_PARENT) pages_[parent].interior = true;
    pages_.push_back(WalkedPage{page, parent, system, false});
    return uint32_t(pages_.size() - 1);
  }

  void add(std::span<const PageNumber> path, bool system) {
    const size_t depth = path.size();
    // The walks are depth first: the path is the stack of the pages entered so far.
    if (depth == 0 || depth - 1 > stack_.size()) invariant_failed("page walk path skips a level");
    stack_.resize(depth - 1);
    const uint32_t parent = stack_.empty() ? NO_PARENT : stack_.back();
    if (parent != NO_PARENT) {
      if (pages_[parent].page != path[depth - 2]) invariant_failed("page walk path left its stack");
      pages_[parent].interior = true;
    }
    stack_.push_back(record(path.back(), parent, system));
    if (pages_.size() >= prune_at_) prune();
  }

  // Drops the leaves below the `cap` highest leaves met so far (pages on the current path and
  // pages with children stay).
  void prune() {
    std::vector<uint8_t> keep(pages_.size(), 0);
    for (uint32_t i : stack_) keep[i] = 1;
    std::vector<uint32_t> plain;
    for (uint32_t i = 0; i < pages_.size(); ++i) {
      if (pages_[i].interior) keep[i] = 1;
      if (!keep[i]) plain.push_back(i);
    }
    if (plain.size() > cap_) {
      auto highest = plain.end() - ptrdiff_t(cap_);
      std::nth_element(plain.begin(), highest, plain.end(), [this](uint32_t a, uint32_t b) {
        return position_key(pages_[a].page) < position_key(pages_[b].page);
      });
      for (auto it = highest; it != plain.end(); ++it) keep[*it] = 1;
    } else {
      for (uint32_t i : plain) keep[i] = 1;
    }
    std::vector<uint32_t> renumbered(pages_.size(), NO_PARENT);
    std::vector<WalkedPage> kept;
    for (uint32_t i = 0; i < pages_.size(); ++i) {
      if (!keep[i]) continue;
      renumbered[i] = uint32_t(kept.size());
      WalkedPage page = pages_[i];
      // A parent has a child, so it was kept and numbered before it.
      if (page.parent != NO_PARENT) page.parent = renumbered[page.parent];
      kept.push_back(page);
    }
    for (uint32_t& i : stack_) i = renumbered[i];
    for (Pending& p : pending_) p.parent = p.parent == NO_PARENT ? NO_PARENT : renumbered[p.parent];
    pages_ = std::move(kept);
    prune_at_ = pages_.size() + cap_ + 64;
  }

  // A page still to visit in add_tree, below the walked page `parent`.
  struct Pending {
    PageNumber page;
    uint32_t parent;
    uint32_t depth;
  };

  size_t cap_;
  size_t prune_at_;
  std::vector<WalkedPage> pages_;
  std::vector<uint32_t> stack_;     // the path of the current visit (multimap tables)
  std::vector<Pending> pending_;    // the pages add_tree has still to visit
};

// Rewrites every table of the catalogue and the catalogue tree through the map, staging the
// tables' new roots for the commit.
Status relocate_tables(MutableTableTree& catalogue, const RelocationMap& map) {
  KELB_TRY(auto tables, catalogue_tables(catalogue));
  MutableBtree& tree = catalogue.tree();
  for (const auto& [name, definition] : tables) {
    KELB_TRY(auto moved, relocate_table(definition, tree.page_source(), tree.transaction(), map));
    if (moved) catalogue.stage_table_update(name, moved->table_root, moved->table_length);
  }
  KELB_TRY_VOID(relocate_root(tree, map));
  return {};
}

// Whether some region holds a free run of `order` or larger, so that an allocation of `order`
// is served without growing the file.
Result<bool> free_run_exists(PageManager& manager, uint8_t order) {
  return manager.with_state([order](PageManagerState& state) {
    if (state.allocators.kind != AllocatorState::Kind::Loaded || !state.allocators.allocators) return false;
    const RegionAllocators& regions = *state.allocators.allocators;
    for (uint32_t r = 0; r < regions.region_count(); ++r) {
      const BuddyAllocator& region = regions.region(r);
      for (uint32_t k = order; k <= region.max_order(); ++k) {
        if (region.free_map(uint8_t(k)).any_unset()) return true;
      }
    }
    return false;
  });
}

// Takes the lowest free place of the page's order and writes the page's type byte into it, so
// that the new page reads as what it will become. With `only_downward`, a place that is not
// before `old` (or none without growing the file) answers none, with nothing allocated.
Result<std::optional<PageNumber>> take_place(PageManager& manager, WritePageSource& pages, PageNumber old,
                                             bool only_downward) {
  if (only_downward) {
    KELB_TRY(bool available, free_run_exists(manager, old.page_order));
    if (!available) return std::optional<PageNumber>{};
  }
  KELB_TRY(Page current, manager.get_page(old, ReadHint::Clean));
  const uint64_t bytes = uint64_t{manager.page_size()} << old.page_order;
  PageNumber number;
  bool keep;
  {
    KELB_TRY(AllocatedPage fresh, pages.allocate_lowest_unlent(bytes));
    number = fresh.number;
    keep = !only_downward || placed_before(number, old);
    if (keep) fresh.page.mem()[0] = current.memory()[0];
  }
  if (!keep) {
    pages.free_unlent(number);
    return std::optional<PageNumber>{};
  }
  return std::optional<PageNumber>(number);
}

// What the pass decided for a walked page.
enum PagePlan : uint8_t {
  CLAIMED = 1,  // took a lower free place in the sweep
  ON_PATH = 2,  // lies above a page that moves, so it is rewritten too
  HIGH = 4,     // placed after the sweep, above the pages that stay (see relocate_pass)
};

// One relocation pass. The candidates (the `cap` highest pages) are taken from the highest
// down, each claiming the lowest free place of its order, until one finds no free place before
// it. Every page above a claimed page is rewritten as well. A rewritten page that did not claim
// a place lies below the stop and frees its old place only when the pass commits; if it took
// one of the lower places it would leave a page above the stop without a place, and the next
// pass would have to rewrite it again with the pages above it, pass after pass. So such pages,
// and every page above them, are placed after the sweep in the lowest places left (above the
// pages that stay), and the places those pages had claimed are given back: with the old places
// of the rewritten pages they are the room the next pass needs to bring all of them down in
// one go.
Result<bool> relocate_pass(WriteTransaction::MaintenanceAccess& access, size_t cap) {
  PageManager& manager = access.data_pages.manager();
  // Nothing can move into a file without a free page.
  if (manager.count_free_pages() == 0) return false;

  PageWalk walk(cap);
  KELB_TRY_VOID(walk.collect(access.data, false));
  KELB_TRY_VOID(walk.collect(access.system, true));
  KELB_TRY(std::vector<uint32_t> order, walk.in_page_order());
  std::vector<WalkedPage>& pages = walk.pages();
  auto source = [&](const WalkedPage& page) -> WritePageSource& {
    return page.system ? access.system_pages : access.data_pages;
  };

  std::vector<uint8_t> plan(pages.size(), 0);
  std::vector<PageNumber> claims(pages.size());
  std::vector<uint32_t> claimed;
  // A page without a lower place of its order does not stop the sweep: pages of other orders
  // below it may still have one, and moving them is what frees the aligned room it needs in a
  // later pass. Nothing is given back during the sweep, so once an order finds no lower place,
  // no page of that order or a larger one further down finds one either.
  uint8_t exhausted_from = MAX_MAX_PAGE_ORDER + 1;
  const size_t candidates = std::min(cap, order.size());
  for (size_t n = 0; n < candidates && exhausted_from > 0; ++n) {
    const uint32_t i = order[order.size() - 1 - n];
    if (pages[i].page.page_order >= exhausted_from) continue;
    KELB_TRY(auto place, take_place(manager, source(pages[i]), pages[i].page, true));
    if (!place) {
      exhausted_from = pages[i].page.page_order;
      continue;
    }
    plan[i] |= CLAIMED;
    claims[i] = *place;
    claimed.push_back(i);
  }
  if (claimed.empty()) return false;

  for (uint32_t i : claimed) {
    for (uint32_t up = pages[i].parent; up != NO_PARENT && !(plan[up] & ON_PATH); up = pages[up].parent) {
      plan[up] |= ON_PATH;
    }
  }
  for (uint32_t i = 0; i < pages.size(); ++i) {
    if ((plan[i] & ON_PATH) && !(plan[i] & CLAIMED)) {
      for (uint32_t up = i; up != NO_PARENT && !(plan[up] & HIGH); up = pages[up].parent) plan[up] |= HIGH;
    }
  }

  RelocationMap map;
  map.reserve(claimed.size() * 2);
  for (uint32_t i : claimed) {
    if (!(plan[i] & HIGH)) map.emplace(pages[i].page, claims[i]);
  }
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    if (!(plan[*it] & HIGH)) continue;
    KELB_TRY(auto place, take_place(manager, source(pages[*it]), pages[*it].page, false));
    KELB_ASSERT(place.has_value());
    map.emplace(pages[*it].page, *place);
  }
  for (uint32_t i : claimed) {
    if (plan[i] & HIGH) source(pages[i]).free_unlent(claims[i]);
  }
  claims = {};
  plan = {};

  KELB_TRY_VOID(relocate_tables(access.data, map));
  KELB_TRY_VOID(relocate_tables(access.system, map));
  return true;
}

}  // namespace

Result<bool> compact_relocate_pass(WriteTransaction& transaction, size_t cap) {
  return transaction.with_catalogues(
      [cap](WriteTransaction::MaintenanceAccess& access) { return relocate_pass(access, cap); });
}

uint64_t compaction_pass_limit(uint64_t allocated_pages) {
  const uint64_t slices = (allocated_pages + COMPACTION_CANDIDATE_CAP - 1) / COMPACTION_CANDIDATE_CAP;
  return 32 + 4 * slices;
}

Result<bool> unreachable_tables_not_empty(Database& database) {
  const auto& page_manager = detail::DatabaseInternals::page_manager(database);
  KELB_TRY(bool data, system_table_has_entries(page_manager, DATA_PAGES_UNREACHABLE_TABLE));
  if (data) return true;
  return system_table_has_entries(page_manager, SYSTEM_PAGES_UNREACHABLE_TABLE);
}

Status flush_unreachable_pages(Database& database, ShrinkPolicy shrink) {
  for (bool first = true;; first = false) {
    auto transaction = detail::DatabaseInternals::begin_write(database, nullptr, true);
    if (!transaction) return std::unexpected(from_transaction_error(std::move(transaction).error()));
    // A transaction that has changed nothing sees the latest commit's system tables.
    if (!first) {
      KELB_TRY(bool pending, unreachable_tables_not_empty(database));
      if (!pending) return transaction->abort();
    }
    auto& settings = transaction->settings();
    settings.two_phase = true;
    settings.record_allocator_state = false;
    settings.shrink_policy = shrink;
    auto committed = transaction->commit();
    if (!committed) return std::unexpected(from_commit_error(std::move(committed).error()));
  }
}

CompactionResult<bool> compact(Database& database) {
  const auto& tracker = detail::DatabaseInternals::tracker(database);
  const auto& page_manager = detail::DatabaseInternals::page_manager(database);
  if (!tracker || !page_manager) return std::unexpected(CompactionError(StorageError::database_closed()));
  if (tracker->any_persistent_savepoint()) return std::unexpected(CompactionError::PersistentSavepointExists{});
  if (tracker->any_savepoint()) return std::unexpected(CompactionError::EphemeralSavepointExists{});
  if (tracker->has_live_reads() || tracker->is_write_active()) {
    return std::unexpected(CompactionError::TransactionInProgress{});
  }

  {
    auto transaction = database.begin_write();
    if (!transaction) return std::unexpected(CompactionError(from_transaction_error(std::move(transaction).error())));
    auto stored = system_table_has_entries(page_manager, PERSISTENT_SAVEPOINTS_TABLE);
    if (!stored) return std::unexpected(CompactionError(std::move(stored).error()));
    if (*stored) return std::unexpected(CompactionError::PersistentSavepointExists{});
    if (tracker->any_savepoint()) return std::unexpected(CompactionError::EphemeralSavepointExists{});
    if (tracker->has_live_reads()) return std::unexpected(CompactionError::TransactionInProgress{});
    if (auto aborted = transaction->abort(); !aborted) return std::unexpected(CompactionError(aborted.error()));
  }

  // The file is cut once, after the last pass: the passes fill the lowest places, so the free
  // tail only grows until then, and every cut costs the file system a pass over the extents it
  // drops. Pages that earlier commits listed for release are not flushed first: the commit of
  // the first pass that moves pages releases them like any commit, which saves two durable
  // commits. When the first pass moves nothing, the flush that follows it releases them, and
  // the pass is tried once more if that gave pages back: they may be the room it lacked.
  bool flushed_without_move = false;

  // Every pass commits before the next begins, so stopping at the limit leaves a consistent,
  // partly compacted database; the limit only guards against a run that never settles.
  const uint64_t limit = compaction_pass_limit(page_manager->count_allocated_pages());
  bool moved_any = false;
  for (uint64_t pass = 0;; ++pass) {
    if (pass == limit) {
      return std::unexpected(CompactionError(StorageError::corrupted(
          fmt::format("Compaction stopped after {} passes without settling; the database is intact", limit))));
    }
    // New pages of the pass (the catalogue and system tables it rewrites too) go to the lowest
    // free places.
    auto transaction = detail::DatabaseInternals::begin_write(database, nullptr, true);
    if (!transaction) return std::unexpected(CompactionError(from_transaction_error(std::move(transaction).error())));
    transaction->settings().record_allocator_state = false;
    transaction->settings().shrink_policy = ShrinkPolicy::Never;
    auto moved = compact_relocate_pass(*transaction);
    if (!moved) return std::unexpected(CompactionError(std::move(moved).error()));
    if (*moved) {
      auto committed = transaction->commit();
      if (!committed) return std::unexpected(CompactionError(from_commit_error(std::move(committed).error())));
    } else if (auto aborted = transaction->abort(); !aborted) {
      return std::unexpected(CompactionError(aborted.error()));
    }
    // The commit of a pass hands the old places back at once when nothing else reads them (the
    // release that follows every commit), so the next pass can fill them; only the last pass is
    // followed by the durable commits that write the releases down and cut the file. Without
    // that release (lock mode 1 or 2) every pass is flushed.
    const bool released_by_commit = page_manager->lock_mode() == 0;
    const bool retry_after_flush = !*moved && !moved_any && !flushed_without_move;
    const uint64_t held = page_manager->count_allocated_pages();
    if (!*moved) flushed_without_move = true;
    if (!*moved || !released_by_commit) {
      const ShrinkPolicy shrink = *moved ? ShrinkPolicy::Never : ShrinkPolicy::Maximum;
      if (auto flushed = flush_unreachable_pages(database, shrink); !flushed) {
        return std::unexpected(CompactionError(flushed.error()));
      }
    }
    if (*moved) {
      moved_any = true;
      continue;
    }
    if (retry_after_flush && page_manager->count_allocated_pages() < held) continue;
    if (page_manager->lock_mode() == 2) {
      if (auto recorded = detail::DatabaseInternals::record_allocator_state(database, nullptr); !recorded) {
        return std::unexpected(CompactionError(recorded.error()));
      }
    }
    return moved_any;
  }
}

std::expected<bool, CompactionError> Database::compact() { return kelb::compact(*this); }

}  // namespace kelb
