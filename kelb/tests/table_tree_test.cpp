/*
 * Exercises the table catalogue, a btree that maps each table name to an encoded
 * StoredTableDefinition, from the first open of a table to the rebuilt allocator state. A table's
 * root and length are first staged on a MutableTableTree, and finish writes them into the
 * catalogue records, closes the page tracker and answers the new root with the allocated and freed
 * pages. Most tests run through Txn, whose catalogue and table trees share one page source and one
 * transaction state, so pages freed by either land in the same list. The order is fill or open,
 * finish, return of lent pages, then the page manager's commit; a catalogue that was finished or
 * cleared cannot be finished or cleared again. Committed results are read back through read-only
 * TableTree views and compared page by page with what the transaction reported.
 */
#include "kelb/tree_store/table_tree.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstring>
#include <set>
#include <string>

#include "kelb/tree_store/btree_builders.hpp"
#include "kelb/tree_store/btree_finalize.hpp"
#include "kelb/tree_store/multimap_btree.hpp"
#include "kelb/tree_store/page_store/page_manager.hpp"
#include "kelb/tree_store/page_store/tree_page_source.hpp"
#include "support/btree_fixture.hpp"
#include "support/memory_backend.hpp"
#include "support/memory_page_manager.hpp"
#include "support/memory_page_store.hpp"

namespace kelb {
namespace {

using testing::MemoryBackend;
using testing::MemoryFile;

constexpr uint64_t PS = 4096;

using testing::b;

std::shared_ptr<PageManager> open_pm(std::shared_ptr<MemoryFile> file) {
  return testing::open_memory_page_manager(std::move(file), PS, uint64_t{1} << 24);
}

// The classification takes part in the comparison of type names: "&str" built here and a
// UserDefined "&str" do not match, which the user-defined key case below depends on.
TypeName internal(std::string name) { return TypeName{TypeClassification::Internal, std::move(name), std::nullopt}; }

// One write transaction on a data catalogue, as the transaction layer runs it.
struct Txn {
  // Members are initialised in declaration order, so pm and tracker must stay above source, whose
  // initialiser reads both. It reads the member pm, because the constructor's argument has been
  // moved from by then.
  std::shared_ptr<PageManager> pm;
  std::shared_ptr<PageTracker> tracker = PageTracker::tracking();
  std::shared_ptr<WritePageSource> source;
  std::shared_ptr<WriteTransactionState> state = std::make_shared<WriteTransactionState>();
  // Optional so that it can be built in the constructor body, once the source, state and tracker
  // it shares exist.
  std::optional<MutableTableTree> catalogue;

  // A root of nullopt starts an empty catalogue; the root of an earlier commit continues from that
  // commit.
  Txn(std::shared_ptr<PageManager> manager, std::optional<BtreeHeader> root)
      : pm(std::move(manager)), source(std::make_shared<WritePageSource>(pm, PageAllocator(pm, false), tracker)) {
    catalogue.emplace(root, source, state, tracker);
  }

  // Writes entries into a table as its handle would, then stages its root and length.
  void fill(const std::string& name, int from, int to) {
    // Answers the staged root and length when the table was already filled in this transaction, so
    // a second fill continues the first: 0 to 300 and then 300 to 400 stages a length of 400. An
    // ASSERT that fails here leaves fill alone, and the calling test goes on.
    auto definition = catalogue->get_or_create_table(name, TableType::Normal);
    ASSERT_TRUE(definition.has_value()) << definition.error().to_string();
    MutableBtree table(definition->table_root, TreeFormat{}, source, state);
    uint64_t length = definition->table_length;
    for (int i = from; i < to; ++i) {
      // The value size depends on the index, so a reader can check it without storing it: entry 37
      // has 77 bytes, entry 49 has 89 and entry 50 is back at 40.
      auto r = table.insert(b(fmt::format("{}-{:05}", name, i)), b(std::string(40 + i % 50, 'v')));
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      // insert answers the value it replaced, so an overwritten key leaves the length as it was.
      if (!r->has_value()) ++length;
    }
    table.flush_freed_pages();
    catalogue->stage_table_update(name, table.root(), length);
  }

  // finish + durable commit; answers the catalogue's root.
  std::optional<BtreeHeader> commit(TransactionId id, FinishedCatalogue* finished = nullptr) {
    auto done = catalogue->finish();
    EXPECT_TRUE(done.has_value()) << (done ? "" : done.error().to_string());
    source->return_lent_pages();
    EXPECT_TRUE(pm->commit(done->root, std::nullopt, id, true, ShrinkPolicy::Never).has_value());
    if (finished) *finished = *done;
    return done->root;
  }
};

// Spells the record out by hand instead of calling to_bytes, so a change of the stored format
// shows up as a difference. The fixed part is 1 + 8 + 1 + 32 + 5 + 5 + 12 = 64 bytes and the two
// type names add 5 + 6, which gives 75.
std::vector<uint8_t> golden_new_program_table() {
  std::vector<uint8_t> out{0x03};
  out.insert(out.end(), 8, 0);   // length
  out.push_back(0);              // no root
  out.insert(out.end(), 32, 0);  // root bytes
  out.push_back(0);
  out.insert(out.end(), 4, 0);  // no fixed key width
  out.push_back(0);
  out.insert(out.end(), 4, 0);  // no fixed value width
  // Three little-endian 32-bit numbers: key alignment 1, value alignment 1, and the key type's
  // length of 5, which is one classification byte plus the four characters of "&str".
  for (uint8_t v : {1, 0, 0, 0, 1, 0, 0, 0, 5, 0, 0, 0}) out.push_back(v);
  // The value type has no length of its own in front of it: it is what remains after the key type,
  // here one classification byte and five characters.
  for (char c : std::string("\x01&str\x01&[u8]")) out.push_back(static_cast<uint8_t>(c));
  return out;
}

// Looking up a missing name succeeds with an empty answer, while get_or_create_table writes the
// record at once, before the table has a root. The stored bytes are read from the underlying tree,
// not through the decoder, so that they can be compared with the golden ones.
TEST(TableCatalogue, NewProgramTableIsStoredOnceWithItsDefinitionBytes) {
  Txn txn(open_pm(std::make_shared<MemoryFile>()), std::nullopt);
  txn.pm->init_empty_allocator_state();
  auto absent = txn.catalogue->get_table("records_v1", TableType::Normal);
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());

  auto created = txn.catalogue->get_or_create_table("records_v1", TableType::Normal);
  ASSERT_TRUE(created.has_value()) << created.error().to_string();
  EXPECT_EQ(*created, StoredTableDefinition::new_program_table(TableType::Normal, std::nullopt, 0));
  auto stored = txn.catalogue->tree().get(b("records_v1"));
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  const std::vector<uint8_t> golden = golden_new_program_table();
  ASSERT_EQ(golden.size(), 75u);
  EXPECT_EQ(std::vector<uint8_t>((*stored)->value().begin(), (*stored)->value().end()), golden);

  // A second open finds it and inserts nothing.
  auto again = txn.catalogue->get_or_create_table("records_v1", TableType::Normal);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *created);
  // The length counts catalogue entries, so 1 shows that the second open did not add a record.
  EXPECT_EQ(txn.catalogue->tree().root()->length, 1u);
}

// Records stored under names, then opened as a program table of a type.
struct OpenCase {
  const char* what;
  // Put into the catalogue tree as raw bytes, so a case can hold a record that get_or_create_table
  // would not write itself.
  StoredTableDefinition stored;
  TableType open_as;
  std::optional<TableError> expected;  // none: the open succeeds
};

StoredTableDefinition program(TableType type = TableType::Normal) {
  return StoredTableDefinition::new_program_table(type, std::nullopt, 0);
}
// Takes the definition by value, so the change applies to a private copy and each case starts from
// an unmodified record.
StoredTableDefinition with(StoredTableDefinition d, auto&& change) {
  change(d);
  return d;
}

// Each record goes through get_table, get_or_create_table and the lookup on a read-only view,
// which must agree. The expected errors carry the stored alignment and width, as in {"&str", 1,
// 16} for a key width of 16, and a type mismatch names both stored types even when one of them is
// right.
TEST(TableCatalogue, OpenOutcomesReportTheFirstConflictInOrder) {
  const std::string T = "records_v1";
  const TypeName user_str{TypeClassification::UserDefined, "&str", std::nullopt};
  const std::vector<OpenCase> cases = {
      {"plain", program(), TableType::Normal, std::nullopt},
      {"stored multimap opened as normal", program(TableType::Multimap), TableType::Normal,
       TableError(TableError::TableIsMultimap{T})},
      {"stored normal opened as multimap", program(), TableType::Multimap,
       TableError(TableError::TableIsNotMultimap{T})},
      {"user-defined &str key", with(program(), [&](auto& d) { d.key_type = user_str; }), TableType::Normal,
       TableError(TableError::TableTypeMismatch{T, user_str, internal("&[u8]")})},
      {"wrong value type name", with(program(), [](auto& d) { d.value_type = internal("kelb::PageList"); }),
       TableType::Normal, TableError(TableError::TableTypeMismatch{T, internal("&str"), internal("kelb::PageList")})},
      {"fixed key width", with(program(), [](auto& d) { d.fixed_key_width = 16; }), TableType::Normal,
       TableError(TableError::TypeDefinitionChanged{internal("&str"), 1, 16})},
      {"fixed value width", with(program(), [](auto& d) { d.fixed_value_width = 8; }), TableType::Normal,
       TableError(TableError::TypeDefinitionChanged{internal("&[u8]"), 1, 8})},
      // The alignment is checked before any name: the stored key type and width are named.
      {"key alignment 2 with a wrong name",
       with(program(),
            [](auto& d) {
              // Three differences at once: alignment, width and type name. An error of the
              // mismatch kind would show that the names were compared first.
              d.key_alignment = 2;
              d.fixed_key_width = 4;
              d.key_type = internal("u32");
            }),
       TableType::Normal, TableError(TableError::TypeDefinitionChanged{internal("u32"), 2, 4})},
      {"value alignment 8", with(program(), [](auto& d) { d.value_alignment = 8; }), TableType::Normal,
       TableError(TableError::TypeDefinitionChanged{internal("&[u8]"), 8, std::nullopt})},
      // The table type comes before the alignments.
      {"multimap with key alignment 2", with(program(TableType::Multimap), [](auto& d) { d.key_alignment = 2; }),
       TableType::Normal, TableError(TableError::TableIsMultimap{T})},
  };
  // One page manager serves every case, so each case has to undo its own allocations at the end of
  // the loop body.
  auto pm = open_pm(std::make_shared<MemoryFile>());
  pm->init_empty_allocator_state();
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.what);
    Txn txn(pm, std::nullopt);
    ASSERT_TRUE(txn.catalogue->tree().insert(b(T), c.stored.to_bytes()).has_value());
    // Taken after the insert, so that a later difference can come only from the two open calls.
    auto root_before = txn.catalogue->tree().root();
    auto opened = txn.catalogue->get_table(T, c.open_as);
    auto created = txn.catalogue->get_or_create_table(T, c.open_as);
    if (!c.expected) {
      ASSERT_TRUE(opened.has_value() && opened->has_value());
      EXPECT_EQ(**opened, c.stored);
      ASSERT_TRUE(created.has_value());
      EXPECT_EQ(*created, c.stored);
    } else {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error(), *c.expected) << opened.error().to_string();
      ASSERT_FALSE(created.has_value());
      EXPECT_EQ(created.error(), *c.expected);
    }
    // Nothing changed in the catalogue either way.
    EXPECT_EQ(txn.catalogue->tree().root(), root_before);
    // The same answers through a read-only catalogue view.
    auto view = txn.catalogue->tree().view();
    ASSERT_TRUE(view.has_value());
    // The static lookup takes the view of the tree in its present, uncommitted state, so the
    // record inserted above is visible to it.
    auto read = TableTree::get_table(*view, T, c.open_as);
    EXPECT_EQ(read.has_value(), !c.expected.has_value());
    if (!read) {
      EXPECT_EQ(read.error(), *c.expected);
    }
    // Nothing of the case is committed. The catalogue is closed, lent pages are returned, and then
    // the allocator takes back the pages the insert used, before the next case starts with an
    // empty catalogue.
    txn.catalogue->clear_root_updates_and_close();
    txn.source->return_lent_pages();
    txn.source->allocator().rollback_uncommitted();
  }
}

// A record that cannot be decoded must come back as an error even from get_or_create_table, which
// could otherwise take it for a missing table and write a new record over it. The storage error
// arrives wrapped inside a TableError, so the test unwraps it before it looks at the kind.
TEST(TableCatalogue, DamagedRecordsAreCorruptedStorageErrors) {
  auto pm = open_pm(std::make_shared<MemoryFile>());
  pm->init_empty_allocator_state();
  Txn txn(pm, std::nullopt);
  std::vector<uint8_t> good = program().to_bytes();
  // The 40-byte record in the list below ends inside the 32 root bytes, which occupy offsets 10 to
  // 41, so it is two bytes short of even that field.
  std::vector<uint8_t> legacy = good;
  legacy[0] = 1;  // a table type of an earlier format
  std::vector<uint8_t> bad_class = good;
  // Offset 64 is the first byte after the fixed part of the record, where the key type begins.
  bad_class[64] = 9;  // key type classification
  const std::vector<std::pair<std::string, std::vector<uint8_t>>> records = {
      {"short", std::vector<uint8_t>(good.begin(), good.begin() + 40)},
      {"legacy", legacy},
      {"class", bad_class},
  };
  for (const auto& [name, bytes] : records) {
    ASSERT_TRUE(txn.catalogue->tree().insert(b(name), bytes).has_value());
    auto opened = txn.catalogue->get_or_create_table(name, TableType::Normal);
    ASSERT_FALSE(opened.has_value()) << name;
    const auto* storage = opened.error().get_if<TableError::Storage>();
    ASSERT_NE(storage, nullptr) << opened.error().to_string();
    EXPECT_TRUE(storage->error.is<StorageError::Corrupted>()) << storage->error.to_string();
  }
}

// Follows staged roots through a commit, a reopening of the file, a transaction that changes
// nothing and one that changes a single table. The later blocks build on root1, so the order of
// the blocks matters.
TEST(TableCatalogue, StagedRootsAreFinalisedAndWrittenAtCommit) {
  auto file = std::make_shared<MemoryFile>();
  auto pm = open_pm(file);
  pm->init_empty_allocator_state();
  std::optional<BtreeHeader> root1;
  FinishedCatalogue finished;
  {
    Txn txn(pm, std::nullopt);
    // 300 entries hold about 22 KB of keys and values, which spreads the table over several pages,
    // while beta stays small.
    txn.fill("alpha", 0, 300);
    txn.fill("beta", 0, 5);
    // Reopened in the same transaction: the staged root and length are seen.
    auto alpha = txn.catalogue->get_or_create_table("alpha", TableType::Normal);
    ASSERT_TRUE(alpha.has_value());
    EXPECT_EQ(alpha->table_length, 300u);
    // The record in the catalogue has no root yet; the root seen here comes from the pending
    // update, which get_or_create_table lays over the stored definition.
    EXPECT_EQ(alpha->table_root, txn.catalogue->pending_table_updates().at("alpha").root);
    // True because this transaction allocated the root page itself. The block that reopens alpha
    // after the commit sees false for the same table.
    EXPECT_TRUE(txn.catalogue->pending_table_updates().at("alpha").uncommitted);
    txn.fill("alpha", 300, 400);  // a later staging replaces the earlier
    root1 = txn.commit(1, &finished);
    EXPECT_TRUE(txn.catalogue->pending_table_updates().empty());
    // The tracker was closed by the finish and handed over exactly the pages in use.
    EXPECT_FALSE(finished.allocated_pages.empty());
    // Shared by the walks over the catalogue and both tables, so the check on insert also fails
    // when two trees claim the same page.
    std::set<PageNumber> reached;
    // The path leads from the root down to the visited page, so its last element is the page
    // itself.
    PageVisitor collect = [&](std::span<const PageNumber> path) {
      EXPECT_TRUE(reached.insert(path.back()).second);
      return Status{};
    };
    // This walk covers the catalogue's own pages only; the table trees hang off the definitions
    // inside the records and are walked one by one below.
    ASSERT_TRUE(visit_tree_pages(*txn.source, 0, {}, root1->root, {}, collect).has_value());
    for (const char* name : {"alpha", "beta"}) {
      auto d = txn.catalogue->get_table(name, TableType::Normal);
      ASSERT_TRUE(d.has_value() && d->has_value());
      ASSERT_TRUE(visit_table_pages(**d, txn.source, 0, collect).has_value());
    }
    // Equality checks both directions: an allocated page that no tree reaches would be a leak, and
    // a reached page missing from the list would go untracked.
    EXPECT_EQ(std::set<PageNumber>(finished.allocated_pages.begin(), finished.allocated_pages.end()), reached);
  }

  // Read back from the committed file through a read-only catalogue.
  auto copy = std::make_shared<MemoryFile>();
  // A copy of the bytes is opened, because the first page manager stays in use on the original
  // file for the transactions further down.
  copy->bytes = file->snapshot();
  auto again = open_pm(copy);
  ASSERT_EQ(again->latest_data_root(), root1);
  auto source = std::make_shared<ReadPageSource>(again);
  auto catalogue = TableTree::open(root1, source, 1);
  ASSERT_TRUE(catalogue.has_value());
  for (auto [name, count] : {std::pair{"alpha", 400}, std::pair{"beta", 5}}) {
    auto d = catalogue->get_table(name, TableType::Normal);
    ASSERT_TRUE(d.has_value() && d->has_value()) << name;
    EXPECT_EQ((*d)->table_length, uint64_t(count));
    ASSERT_TRUE((*d)->table_root.has_value());
    // Two separate counters: table_length is a field of the catalogue record, while this one is
    // kept in the header of the table's tree. For a plain table they must agree.
    EXPECT_EQ((*d)->table_root->length, uint64_t(count));
    // The checksums were computed before the record was written.
    RawBtree raw((*d)->table_root, {}, source, 1);
    auto ok = raw.verify();
    ASSERT_TRUE(ok.has_value());
    EXPECT_TRUE(*ok) << name;
    auto table = Btree::open((*d)->table_root, TreeFormat{}, 1, source);
    ASSERT_TRUE(table.has_value());
    // Samples every 37th entry: alpha is checked at 0, 37, 74 and so on, with value sizes 77 for
    // 37 and 64 for 74, and beta only at 0.
    for (int i = 0; i < count; i += 37) {
      auto got = table->get(b(fmt::format("{}-{:05}", name, i)));
      ASSERT_TRUE(got.has_value() && got->has_value());
      EXPECT_EQ((*got)->value().size(), size_t(40 + i % 50));
    }
  }
  RawBtree raw_catalogue(root1, {}, source, 1);
  EXPECT_TRUE(raw_catalogue.verify().value());

  // A table closed without changes leaves its record, and the catalogue, untouched.
  {
    Txn txn(pm, root1);
    auto alpha = txn.catalogue->get_or_create_table("alpha", TableType::Normal);
    ASSERT_TRUE(alpha.has_value());
    // Stages exactly what was read, as a handle closed without a write does. The root page belongs
    // to an earlier commit, so the update is not marked uncommitted and the finish leaves the
    // record alone.
    txn.catalogue->stage_table_update("alpha", alpha->table_root, alpha->table_length);
    EXPECT_FALSE(txn.catalogue->pending_table_updates().at("alpha").uncommitted);
    // Finished but not committed, so the page manager still stands at commit 1 when the next block
    // opens root1.
    auto done = txn.catalogue->finish();
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->root, root1);
    EXPECT_TRUE(done->allocated_pages.empty());
    EXPECT_TRUE(done->freed_pages.empty());
  }
  // A changed table rewrites its record; the old catalogue and table pages are queued as freed.
  {
    Txn txn(pm, root1);
    // Adds three entries to the five committed ones, which gives the length of 8 checked at the
    // end.
    txn.fill("beta", 5, 8);
    FinishedCatalogue done;
    auto root2 = txn.commit(2, &done);
    EXPECT_NE(root2, root1);
    EXPECT_FALSE(done.freed_pages.empty());
    // Pages of the earlier commit may be queued as freed, but a page must not appear both as newly
    // allocated and as freed in the same commit.
    for (PageNumber p : done.freed_pages) EXPECT_FALSE(done.allocated_pages.contains(p));
    auto view = TableTree::open(root2, txn.source, 0);
    ASSERT_TRUE(view.has_value());
    auto beta = view->get_table("beta", TableType::Normal);
    ASSERT_TRUE(beta.has_value() && beta->has_value());
    EXPECT_EQ((*beta)->table_length, 8u);
  }
}

// Creates each system table with the key and value types of its own schema, passed as a third
// argument. Without that argument the lookup expects the types of a program table.
TEST(TableCatalogue, SystemTypedTablesAreCreatedWithTheirWidths) {
  auto pm = open_pm(std::make_shared<MemoryFile>());
  pm->init_empty_allocator_state();
  Txn txn(pm, std::nullopt);
  for (const SystemTableSchema& schema : system_table_schemas()) {
    SCOPED_TRACE(std::string(schema.name));
    const ExpectedTableTypes types = system_table_types(schema);
    auto created = txn.catalogue->get_or_create_table(schema.name, TableType::Normal, types);
    ASSERT_TRUE(created.has_value()) << created.error().to_string();
    EXPECT_EQ(created->fixed_key_width, schema.fixed_key_width);
    EXPECT_EQ(created->fixed_value_width, schema.fixed_value_width);
    EXPECT_EQ(created->key_type, types.key_type);
    EXPECT_EQ(created->value_type, types.value_type);
    // Found again with its own types; as a program table it is a type mismatch.
    auto found = txn.catalogue->get_table(schema.name, TableType::Normal, types);
    ASSERT_TRUE(found.has_value() && found->has_value());
    EXPECT_EQ(**found, *created);
    // The types are left out here, so the record is compared with the program types. The answer
    // must be the name mismatch, also for a schema that has fixed widths which differ as well.
    auto as_program = txn.catalogue->get_table(schema.name, TableType::Normal);
    ASSERT_FALSE(as_program.has_value());
    EXPECT_TRUE(as_program.error().is<TableError::TableTypeMismatch>()) << as_program.error().to_string();
  }
}

TEST(TableCatalogue, GetOrInsertDefinitionKeepsAStoredRecordInItsReencodedForm) {
  auto pm = open_pm(std::make_shared<MemoryFile>());
  pm->init_empty_allocator_state();
  Txn txn(pm, std::nullopt);
  StoredTableDefinition fresh = program();
  // The width makes this definition differ from program(), so the results below tell whether the
  // given definition or the stored one was answered.
  fresh.fixed_key_width = 16;
  auto first = txn.catalogue->get_or_insert_definition("pages", fresh);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, fresh.to_bytes());

  // A stored record with a non-canonical root flag and junk in its unused root bytes.
  StoredTableDefinition stored = program();
  // A length of 7 marks the stored record in the same way: it must survive the call.
  stored.table_length = 7;
  std::vector<uint8_t> odd = stored.to_bytes();
  // Both changed bytes lie in fields whose flag says absent, so the record decodes to the same
  // definition although its bytes differ.
  odd[StoredTableDefinition::ROOT_OFFSET + 3] = 0xAB;  // ignored: the root is absent
  odd[StoredTableDefinition::KEY_WIDTH_OFFSET] = 0x55;  // ignored: no fixed key width
  ASSERT_TRUE(txn.catalogue->tree().insert(b("other"), odd).has_value());
  auto second = txn.catalogue->get_or_insert_definition("other", fresh);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, stored.to_bytes());  // the given definition is not used
  auto now = txn.catalogue->tree().get(b("other"));
  ASSERT_TRUE(now.has_value() && now->has_value());
  // The call also rewrote the record in the tree, so asking for an existing definition can change
  // the catalogue even though its meaning stays the same.
  EXPECT_EQ(std::vector<uint8_t>((*now)->value().begin(), (*now)->value().end()), stored.to_bytes());

  // A damaged stored record is reported, not replaced.
  std::vector<uint8_t> damaged = stored.to_bytes();
  // The first byte is the table type, and 9 is not accepted as one.
  damaged[0] = 9;
  ASSERT_TRUE(txn.catalogue->tree().insert(b("bad"), damaged).has_value());
  auto third = txn.catalogue->get_or_insert_definition("bad", fresh);
  ASSERT_FALSE(third.has_value());
  EXPECT_TRUE(third.error().is<StorageError::Corrupted>());
}

// A multimap table whose one key names a value tree: the flush finalises the value tree with
// the table, and the page walks reach the value tree's pages.
TEST(TableCatalogue, MultimapValueTreesAreFinalisedAndWalked) {
  auto file = std::make_shared<MemoryFile>();
  auto pm = open_pm(file);
  pm->init_empty_allocator_state();
  std::optional<BtreeHeader> root;
  FinishedCatalogue finished;
  {
    Txn txn(pm, std::nullopt);
    // A table without a root: it has a record in the catalogue but adds no pages to the walks or
    // to the rebuilt allocator state.
    ASSERT_TRUE(txn.catalogue->get_or_create_table("plain", TableType::Normal).has_value());
    auto created = txn.catalogue->get_or_create_table("multi", TableType::Multimap);
    ASSERT_TRUE(created.has_value());
    // The members of the value tree are its keys. A fixed value width of 0 says that the values
    // are empty, matching the empty value passed to each insert.
    MutableBtree values(std::nullopt, TreeFormat{TreeWidths{std::nullopt, 0u}}, txn.source, txn.state);
    for (int i = 0; i < 400; ++i) ASSERT_TRUE(values.insert(b(fmt::format("value-{:05}", i)), {}).has_value());
    MutableBtree outer(std::nullopt, TreeFormat{}, txn.source, txn.state);
    // The outer table stores the value tree's root as the value of its single key. That root is
    // not finalised yet at this point, so the flush has to finalise the inner tree before the
    // outer entry can hold its final form.
    ASSERT_TRUE(outer.insert(b("key"), subtree_value(*values.root())).has_value());
    // The length counts the values, not the keys: the outer tree has one entry, the table has 400.
    txn.catalogue->stage_table_update("multi", outer.root(), 400);
    root = txn.commit(1, &finished);
  }
  const Fingerprint live = pm->allocator_state_hash();
  auto source = std::make_shared<ReadPageSource>(pm);
  auto catalogue = TableTree::open(root, source, 1);
  ASSERT_TRUE(catalogue.has_value());
  auto multi = catalogue->get_table("multi", TableType::Multimap);
  ASSERT_TRUE(multi.has_value() && multi->has_value()) << (multi ? "" : multi.error().to_string());
  EXPECT_EQ((*multi)->table_length, 400u);
  // The widths come from the stored definition, since the reader must interpret the pages with the
  // same layout they were written with.
  MultimapBtree tree((*multi)->table_root, multimap_widths(**multi), source, 1);
  auto verified = tree.verify_checksums();
  ASSERT_TRUE(verified.has_value()) << verified.error().to_string();
  EXPECT_TRUE(*verified);

  // Catalogue pages plus the table's pages, value tree included, are exactly the pages in use.
  std::set<PageNumber> reached;
  PageVisitor collect = [&](std::span<const PageNumber> path) {
    reached.insert(path.back());
    return Status{};
  };
  ASSERT_TRUE(visit_tree_pages(*source, 1, {}, root->root, {}, collect).has_value());
  ASSERT_TRUE(visit_table_pages(**multi, source, 1, collect).has_value());
  // The value tree alone holds 400 keys of 11 bytes, 4400 bytes in all, so a walk that stopped at
  // the outer table's one entry would come out too small.
  EXPECT_GT(reached.size(), 4u);
  EXPECT_EQ(std::set<PageNumber>(finished.allocated_pages.begin(), finished.allocated_pages.end()), reached);

  // Forgets the allocations and rebuilds them from the catalogue alone. An equal hash means that
  // the rebuild reached the value tree's pages too.
  pm->reset_allocator_state();
  ASSERT_TRUE(catalogue->mark_all_pages_allocated(*pm).has_value());
  EXPECT_EQ(pm->allocator_state_hash(), live);
}

// The pages of one table, through its definition in the catalogue.
std::vector<PageNumber> pages_of(Txn& txn, const std::string& name, TableType type = TableType::Normal) {
  auto d = txn.catalogue->get_table_definition(name, type);
  EXPECT_TRUE(d.has_value() && d->has_value());
  std::vector<PageNumber> out;
  if (!d || !*d) return out;
  EXPECT_TRUE(visit_table_pages(**d, txn.source, 0, list_pages_visitor(out)).has_value());
  return out;
}

// The fate of a deleted table's pages depends on who allocated them. Pages of an earlier commit
// are only queued, while pages allocated by this transaction return to the allocator at once and
// must not appear in the queue.
TEST(TableCatalogue, DeleteTable) {
  auto pm = open_pm(std::make_shared<MemoryFile>());
  pm->init_empty_allocator_state();
  std::optional<BtreeHeader> root1;
  {
    Txn txn(pm, std::nullopt);
    txn.fill("kept", 0, 50);
    txn.fill("old", 0, 300);
    root1 = txn.commit(1);
  }
  Txn txn(pm, root1);

  // A missing name: false, nothing changes.
  auto missing = txn.catalogue->delete_table("nothing", TableType::Normal);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(*missing);
  EXPECT_EQ(txn.catalogue->tree().root(), root1);
  // Another table type: its error, nothing changes.
  auto wrong = txn.catalogue->delete_table("old", TableType::Multimap);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(), TableError(TableError::TableIsNotMultimap{"old"}));
  EXPECT_EQ(txn.catalogue->tree().root(), root1);

  // A table of an earlier commit: its pages are queued for the commit, none freed now.
  std::vector<PageNumber> old_pages = pages_of(txn, "old");
  ASSERT_GT(old_pages.size(), 3u);
  uint64_t allocated = pm->count_allocated_pages();
  auto deleted = txn.catalogue->delete_table("old", TableType::Normal);
  ASSERT_TRUE(deleted.has_value()) << deleted.error().to_string();
  EXPECT_TRUE(*deleted);
  std::vector<PageNumber> freed = txn.state->freed_pages();
  for (PageNumber p : old_pages) EXPECT_NE(std::find(freed.begin(), freed.end(), p), freed.end()) << p.to_string();
  // (the catalogue's own rewrite allocated pages: count only what the delete did not free)
  EXPECT_GE(pm->count_allocated_pages(), allocated);
  auto gone = txn.catalogue->get_table("old", TableType::Normal);
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());

  // A table created and filled in this transaction (staged): its pages go straight back.
  txn.fill("fresh", 0, 200);
  std::vector<PageNumber> fresh_pages = pages_of(txn, "fresh");
  ASSERT_GT(fresh_pages.size(), 2u);
  for (PageNumber p : fresh_pages) ASSERT_TRUE(txn.source->uncommitted(p));
  allocated = pm->count_allocated_pages();
  // The list already holds the pages of "old" and replaced catalogue pages, so only the entries
  // after this position belong to the second delete.
  const size_t freed_before = txn.state->freed_pages().size();
  deleted = txn.catalogue->delete_table("fresh", TableType::Normal);
  ASSERT_TRUE(deleted.has_value() && *deleted);
  for (PageNumber p : fresh_pages) EXPECT_FALSE(txn.source->uncommitted(p));
  freed = txn.state->freed_pages();
  for (size_t i = freed_before; i < freed.size(); ++i) {
    EXPECT_EQ(std::find(fresh_pages.begin(), fresh_pages.end(), freed[i]), fresh_pages.end());
  }
  // The one page of slack allows for the catalogue's own rewrite during the delete. With 30 pages
  // allocated and 5 of them in the table, at most 26 may remain.
  EXPECT_LE(pm->count_allocated_pages() + fresh_pages.size(), allocated + 1);
  // The staged update must go with the record, or the finish would try to write a root for a table
  // that no longer exists.
  EXPECT_FALSE(txn.catalogue->pending_table_updates().contains("fresh"));
  EXPECT_EQ(txn.catalogue->list_table_names(TableType::Normal).collect().value(), std::vector<std::string>{"kept"});

  // Committed: the deleted tables are gone, the kept one intact.
  FinishedCatalogue done;
  auto root2 = txn.commit(2, &done);
  auto view = TableTree::open(root2, std::make_shared<ReadPageSource>(pm), 1);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->list_table_names(TableType::Normal).collect().value(), std::vector<std::string>{"kept"});
  auto kept = view->get_table("kept", TableType::Normal);
  ASSERT_TRUE(kept.has_value() && kept->has_value());
  EXPECT_EQ((*kept)->table_length, 50u);
  for (PageNumber p : fresh_pages) EXPECT_FALSE(done.allocated_pages.contains(p));
}

// Clearing discards what was staged but not the record itself, since get_or_create_table had
// already inserted that into the tree.
TEST(TableCatalogue, ClearDropsStagedUpdatesAndClosesTheTrackerOnce) {
  auto pm = open_pm(std::make_shared<MemoryFile>());
  pm->init_empty_allocator_state();
  Txn txn(pm, std::nullopt);
  txn.fill("gamma", 0, 10);
  EXPECT_EQ(txn.catalogue->pending_table_updates().size(), 1u);
  txn.catalogue->clear_root_updates_and_close();
  EXPECT_TRUE(txn.catalogue->pending_table_updates().empty());
  // The staged root is gone: the record still has none.
  auto gamma = txn.catalogue->get_table("gamma", TableType::Normal);
  ASSERT_TRUE(gamma.has_value() && gamma->has_value());
  EXPECT_FALSE((*gamma)->table_root.has_value());
  // A death test runs its statement in a child process, so the catalogue here is unchanged and the
  // next check can use it again.
  EXPECT_DEATH(txn.catalogue->clear_root_updates_and_close(), "Page tracker is closed");
  // A finish after the close reports the closed tracker instead of committing.
  EXPECT_DEATH((void)txn.catalogue->finish(), "Page tracker is closed");
}

// A fetch failing inside the flush: the error comes back, the tracker is closed all the same (so
// the transaction cannot commit), and every later close is a program fault.
TEST(TableCatalogue, FailedFinishStillClosesTheTracker) {
  auto store = std::make_shared<testing::MemoryPageStore>(4096);
  auto state = std::make_shared<WriteTransactionState>();
  auto tracker = PageTracker::tracking();
  MutableTableTree catalogue(std::nullopt, store, state, tracker);
  ASSERT_TRUE(catalogue.get_or_create_table("t", TableType::Normal).has_value());
  MutableBtree table(std::nullopt, TreeFormat{}, store, state);
  ASSERT_TRUE(table.insert(b("k"), b("v")).has_value());
  catalogue.stage_table_update("t", table.root(), 1);
  // Makes the very next fetch fail. It is set after all the preparation, so the failure falls
  // inside the finish.
  store->fail_fetch_at(store->fetches() + 1);
  auto done = catalogue.finish();
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(done.error().is<StorageError::Io>()) << done.error().to_string();
  // The same tracker object is shared with the catalogue, so closing it from outside shows that
  // the failed finish had already closed it.
  EXPECT_DEATH((void)tracker->close(), "Page tracker is closed");
  EXPECT_DEATH(catalogue.clear_root_updates_and_close(), "Page tracker is closed");
}

TEST(TableCatalogue, ListsNamesOfOneTypeInByteOrder) {
  auto pm = open_pm(std::make_shared<MemoryFile>());
  pm->init_empty_allocator_state();
  Txn txn(pm, std::nullopt);
  // Created out of order, with names picked for the edges of byte order: upper case, a name that
  // is a prefix of another, and one that starts with a byte above the ASCII range.
  for (const char* name : {"records_v1", "a", "B", "ab", "git_objects_v1", "\xc3\xa9t\xc3\xa9"}) {
    ASSERT_TRUE(txn.catalogue->get_or_create_table(name, TableType::Normal).has_value());
  }
  // In the shared tree "aa" lies between "a" and "ab", so the listing of normal tables has to step
  // over it instead of stopping there.
  for (const char* name : {"multi", "aa"}) {
    ASSERT_TRUE(txn.catalogue->get_or_create_table(name, TableType::Multimap).has_value());
  }
  auto normal = txn.catalogue->list_table_names(TableType::Normal).collect();
  ASSERT_TRUE(normal.has_value());
  // "B" (0x42) comes before "a" (0x61), "a" before its extension "ab", and the name starting with
  // 0xC3 comes last, which holds only if bytes are compared as unsigned.
  EXPECT_EQ(*normal, (std::vector<std::string>{"B", "a", "ab", "git_objects_v1", "records_v1", "\xc3\xa9t\xc3\xa9"}));
  auto multi = txn.catalogue->list_table_names(TableType::Multimap).collect();
  ASSERT_TRUE(multi.has_value());
  EXPECT_EQ(*multi, (std::vector<std::string>{"aa", "multi"}));

  auto done = txn.commit(1);
  auto view = TableTree::open(done, std::make_shared<ReadPageSource>(pm), 1);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->list_table_names(TableType::Normal).collect().value(), *normal);

  // An empty catalogue lists nothing.
  auto empty = TableTree::open(std::nullopt, std::make_shared<ReadPageSource>(pm), 1);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->list_table_names(TableType::Normal).collect().value().empty());
}

// The damaged record sits between two good ones. The listing reports the damage when it reaches
// "b", and from then on answers PreviousIo without going on to "c".
TEST(TableCatalogue, ListingAfterAFailedStepAnswersPreviousIo) {
  auto pm = open_pm(std::make_shared<MemoryFile>());
  pm->init_empty_allocator_state();
  Txn txn(pm, std::nullopt);
  ASSERT_TRUE(txn.catalogue->get_or_create_table("a", TableType::Normal).has_value());
  std::vector<uint8_t> damaged = program().to_bytes();
  damaged[0] = 7;
  // Written straight into the tree, because get_or_create_table writes well-formed records.
  ASSERT_TRUE(txn.catalogue->tree().insert(b("b"), damaged).has_value());
  ASSERT_TRUE(txn.catalogue->get_or_create_table("c", TableType::Normal).has_value());
  auto names = txn.catalogue->list_table_names(TableType::Normal);
  auto first = names.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, std::optional<std::string>("a"));
  auto second = names.next();
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().is<StorageError::Corrupted>());
  for (int i = 0; i < 2; ++i) {
    auto later = names.next();
    ASSERT_FALSE(later.has_value());
    EXPECT_TRUE(later.error().is<StorageError::PreviousIo>()) << later.error().to_string();
  }
}

// Compares the allocator state left by a commit with one rebuilt from the catalogue and its
// tables, first by page count and then by hash, as equal counts could still hide different pages.
TEST(TableCatalogue, MarkAllPagesAllocatedRebuildsTheAllocatorState) {
  auto file = std::make_shared<MemoryFile>();
  auto pm = open_pm(file);
  pm->init_empty_allocator_state();
  Txn txn(pm, std::nullopt);
  txn.fill("alpha", 0, 500);
  txn.fill("beta", 0, 3);
  ASSERT_TRUE(txn.catalogue->get_or_create_table("empty", TableType::Normal).has_value());
  auto root = txn.commit(1);
  const Fingerprint live = pm->allocator_state_hash();
  const uint64_t allocated = pm->count_allocated_pages();

  pm->reset_allocator_state();
  // Makes sure the reset had an effect; otherwise the equal count after marking would prove
  // nothing.
  EXPECT_NE(pm->count_allocated_pages(), allocated);
  auto catalogue = TableTree::open(root, std::make_shared<ReadPageSource>(pm), 1);
  ASSERT_TRUE(catalogue.has_value());
  auto marked = catalogue->mark_all_pages_allocated(*pm);
  ASSERT_TRUE(marked.has_value()) << marked.error().to_string();
  EXPECT_EQ(pm->count_allocated_pages(), allocated);
  EXPECT_EQ(pm->allocator_state_hash(), live);
  // Marking again finds every page taken.
  auto twice = catalogue->mark_all_pages_allocated(*pm);
  ASSERT_FALSE(twice.has_value());
  EXPECT_NE(twice.error().to_string().find("overlaps a page that is already allocated"), std::string::npos);
}

TEST(TableCatalogue, PageWalkRefusesCyclesAndUnknownPages) {
  testing::MemoryPageStore store(512);
  // The deleter does nothing because the store lives on the stack. The store is declared first and
  // therefore destroyed last, after everything that holds this pointer.
  auto shared = std::shared_ptr<testing::MemoryPageStore>(&store, [](auto*) {});
  auto state = std::make_shared<WriteTransactionState>();
  MutableBtree tree(std::nullopt, TreeFormat{}, shared, state);
  // 200 entries of 10 bytes are 2000 bytes, which do not fit in one of the small pages, so the
  // root becomes a branch that the damage below can act on.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(tree.insert(b(fmt::format("k{:04}", i)), b("value")).has_value());
  auto root = tree.finalize_root();
  ASSERT_TRUE(root.has_value() && root->has_value());
  StoredTableDefinition d = program();
  d.table_root = *root;
  size_t count = 0;
  ASSERT_TRUE(visit_table_pages(d, shared, 0, [&](std::span<const PageNumber>) {
                count++;
                return Status{};
              }).has_value());
  EXPECT_GT(count, 3u);
  // The visitor's error ends the walk.
  size_t seen = 0;
  auto stopped = visit_table_pages(d, shared, 0, [&](std::span<const PageNumber>) -> Status {
    // The error comes on the second page, and seen must stay at 2: the walk may not visit another
    // page after the visitor has refused.
    if (++seen == 2) return std::unexpected(StorageError::corrupted("visitor says no"));
    return {};
  });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(seen, 2u);

  // The root's last child pointed back at the root.
  PageNumber top = (*root)->root;
  // The first byte of a page tells its kind. The edits below treat the root as a branch, so the
  // test stops here if it is anything else.
  ASSERT_EQ(store.raw(top)[0], BRANCH_PAGE);
  auto view = BranchPageView::make(store.raw(top), std::nullopt);
  ASSERT_TRUE(view.has_value());
  // A branch with n keys has n + 1 children, numbered 0 to n, so the key count is also the index
  // of the last child: with 3 keys that is child 3.
  uint32_t last = view->num_keys();
  // Remembered so that the link can be put back before the second kind of damage is tried.
  PageNumber old_child = *view->child_page(last);
  BranchPageEditor(store.raw(top)).set_child(last, top, 0);
  auto cycle = visit_table_pages(d, shared, 0, [](std::span<const PageNumber>) { return Status{}; });
  ASSERT_FALSE(cycle.has_value());
  EXPECT_EQ(cycle.error(), StorageError::corrupted("Cycle detected in Btree pages"));
  // A child that is neither leaf nor branch.
  BranchPageEditor(store.raw(top)).set_child(last, old_child, 0);
  // The link was restored first, because a remaining cycle could be reported in place of the
  // unknown page kind. The byte 9 stands for neither a leaf nor a branch.
  store.raw(old_child)[0] = 9;
  auto unknown = visit_table_pages(d, shared, 0, [](std::span<const PageNumber>) { return Status{}; });
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().is<StorageError::Corrupted>());
}

}  // namespace
}  // namespace kelb
