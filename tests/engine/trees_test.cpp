// Base manifests and workspace trees: the manifest import (once, whole or not at all), the base
// cache's bound, revision chains checked against a plain ordered map, and the chain limit.
#include "engine/trees.hpp"

#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine.hpp"
#include "engine/record_store.hpp"
#include "kelb/fault_backend.hpp"
#include "store_fixture.hpp"

namespace trelm {
namespace {

using test_support::message_of;
using test_support::StoreFixture;

// The number fixes both the object id and the size, so an expected entry can be told apart by its
// size alone. git_entry(26) gets an oid of 40 hex digits ending in 1a and size 26. The number must
// not be negative, as it is cast to an unsigned size.
Entry git_entry(int n, std::string mode = "100644") {
  return Entry{"git", fmt::format("{:040x}", n), std::move(mode), static_cast<std::uint64_t>(n)};
}

// Differs from git_entry for the same number in source and id length, and in mode too unless the
// caller asks git_entry for 100755. blob_entry(4) has a 64-digit id ending in 4 and size 12.
Entry blob_entry(int n) {
  return Entry{"blob", fmt::format("{:064x}", n), "100755", static_cast<std::uint64_t>(n) * 3};
}

// Writes many records in one commit (fixtures only).
void put_records(kelb::Database& db, const std::vector<std::pair<std::string, std::string>>& records) {
  // The ASSERT macros return from this helper alone. A failed write marks the test as failed, but
  // the caller runs on with the records missing, so later failures may only be its consequence.
  auto txn = db.begin_write();
  ASSERT_TRUE(txn.has_value());
  {
    // The inner block ends the table handle's life before the transaction commits.
    auto table = txn->open_table(RECORDS_TABLE);
    ASSERT_TRUE(table.has_value());
    for (const auto& [key, value] : records) ASSERT_TRUE(table->insert(key, value).has_value());
  }
  ASSERT_TRUE(txn->commit().has_value());
}

// Builds the record that a revision is stored as, for example key "v/n0" for id n0. Writing it
// directly, without the engine's own way of making revisions, lets the tests store ancestries that
// do not fit together.
std::pair<std::string, std::string> revision_record(const Revision& revision) {
  std::string text;
  revision.write_json(text);
  return {record_key("v", revision.id), std::move(text)};
}

// The flag matters: ensure_base_manifest refuses a repository whose stored is false, as
// ConversionFailureWritesNothing checks.
Repository stored_repository(std::string id) {
  Repository repository;
  repository.id = std::move(id);
  repository.stored = true;
  return repository;
}

// Gives a tree a form that compares by content. The map sorts by plain byte order, so the tree's
// own iteration order is lost here and has to be checked separately where it matters.
std::map<std::string, Entry> as_map(const VirtualTree& tree) {
  std::map<std::string, Entry> out;
  for (const auto& [path, entry] : tree) out.emplace(path, entry);
  return out;
}

// On a listing error this returns an empty list, which a caller expecting no keys would accept.
// The EXPECT inside is what makes the test fail in that case.
std::vector<std::string> keys_with(kelb::Database& db, std::string_view prefix) {
  std::vector<std::string> keys;
  auto list = list_records(db, prefix);
  EXPECT_TRUE(list.has_value()) << list.error().to_string();
  if (list) {
    for (auto& record : *list) keys.push_back(record.first);
  }
  return keys;
}

// The paths go in out of order to pin the order of the records. Since '.' (0x2e) sorts before '/'
// (0x2f), they come out as a, a.txt, a/b, sub. So expected[0] is "a", the third one inserted, with
// its symlink mode 120000 and size 3. The four modes also show that symlinks and submodules are
// imported as they are.
TEST(BaseManifest, ImportsOnceWithTheMarkerAndEveryFile) {
  StoreFixture f;
  VirtualTree tree;
  tree.insert("a/b", git_entry(1));
  tree.insert("a.txt", git_entry(2, "100755"));
  tree.insert("a", git_entry(3, "120000"));
  tree.insert("sub", git_entry(4, "160000"));
  f.fake->commits["c1"] = tree;
  const Repository repo = stored_repository("repo");

  ASSERT_TRUE(f.engine->ensure_base_manifest(repo, "c1").has_value());
  EXPECT_EQ(f.fake->tree_calls, 1);
  auto records = list_records(f.db(), "t/repo/c1/");
  ASSERT_TRUE(records.has_value());
  std::vector<std::pair<std::string, std::string>> expected;
  // The expected list follows the tree's iteration order and is compared with the listing as a
  // whole, so an extra record, a missing one or a different order under the prefix fails the test.
  for (const auto& [path, entry] : tree) {
    std::string json;
    entry.write_json(json);
    expected.emplace_back("t/repo/c1/" + path, json);
  }
  EXPECT_EQ(*records, expected);
  EXPECT_EQ(expected[0].first, "t/repo/c1/a");
  EXPECT_EQ(expected[0].second, R"({"source":"git","oid":"0000000000000000000000000000000000000003","mode":"120000","size":3})");
  EXPECT_EQ(load_record_bytes(f.db(), "m/repo/c1").value(), std::optional<std::string>("true"));

  ASSERT_TRUE(f.engine->ensure_base_manifest(repo, "c1").has_value());
  EXPECT_EQ(f.fake->tree_calls, 1) << "a complete manifest is not imported again";
}

// The marker is read as a JSON boolean with optional white space around it, and its value does not
// matter: "false" counts as complete just as "true" does. A quoted "true", a number or trailing
// text does not count and causes a new import, which puts a plain "true" in its place. An accepted
// marker keeps its bytes, white space included.
TEST(BaseManifest, AnyBooleanMarkerCountsAndAnythingElseImportsAgain) {
  StoreFixture f;
  VirtualTree tree;
  tree.insert("f", git_entry(1));
  f.fake->commits["c"] = tree;
  const Repository repo = stored_repository("r");
  struct Case {
    std::string marker;
    bool imports;
  };
  for (const Case& c : std::vector<Case>{{"false", false},
                                         {" true\n", false},
                                         {"\tfalse ", false},
                                         {"yes", true},
                                         {"1", true},
                                         {"\"true\"", true},
                                         {"", true},
                                         {"true x", true}}) {
    SCOPED_TRACE(c.marker);
    ASSERT_TRUE(store_record_bytes(f.db(), "m/r/c", c.marker).has_value());
    // All rows share one fixture and one commit, so the call counter keeps growing. The difference
    // across a single call tells whether this row imported.
    const int before = f.fake->tree_calls;
    ASSERT_TRUE(f.engine->ensure_base_manifest(repo, "c").has_value());
    EXPECT_EQ(f.fake->tree_calls - before, c.imports ? 1 : 0);
    EXPECT_EQ(load_record_bytes(f.db(), "m/r/c").value(), c.imports ? std::string("true") : c.marker);
  }
}

// Two failures before any write: a repository not marked as stored is refused with its own
// message, and a commit the fake services do not know fails in the conversion. The listing at the
// end shows that neither left a file record or a marker.
TEST(BaseManifest, ConversionFailureWritesNothing) {
  StoreFixture f;
  Repository repo = stored_repository("r");
  repo.stored = false;
  EXPECT_EQ(message_of(f.engine->ensure_base_manifest(repo, "c")), "repository has not been imported into kelb");
  repo.stored = true;
  EXPECT_NE(message_of(f.engine->ensure_base_manifest(repo, "nope")), "ok");
  EXPECT_TRUE(keys_with(f.db(), "").empty());
}

TEST(BaseManifest, AFailedCommitLeavesNoFileRecord) {
  test_support::StoreTempDir dir;
  const auto path = dir.path() / "workspaces.kelb";
  test_support::create_store_database(path).reset();  // made and closed cleanly

  // The plan is shared with the backend, which is moved into the database and out of reach.
  // Through this pointer the test can still start the faults later and clear them.
  auto plan = std::make_shared<kelb::testing::FaultPlan>();
  {
    auto file = kelb::FileBackend::open(path, {});
    ASSERT_TRUE(file.has_value());
    auto db = kelb::DatabaseBuilder().open_backend(
        std::make_unique<kelb::testing::FaultBackend>(std::move(*file), plan), false);
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    auto fake = std::make_shared<test_support::FakeServices>();
    VirtualTree tree;
    for (int i = 0; i < 300; ++i) tree.insert(fmt::format("dir/file{:04}", i), git_entry(i));
    fake->commits["c"] = tree;
    // Every write from the conversion on fails: the manifest's transaction cannot commit.
    fake->on_tree = [&] { plan->fail_nth(kelb::testing::FaultPlan::Op::Write, 1, true); };
    // A bare engine is put together by hand because its database must sit on the faulty backend.
    // The faults are armed from on_tree, so opening the database still works, and the count of one
    // tree call shows that the failure came after the conversion had been asked for.
    Engine engine;
    engine.database = std::make_shared<kelb::Database>(std::move(*db));
    engine.services = fake;
    EXPECT_NE(message_of(engine.ensure_base_manifest(stored_repository("r"), "c")), "ok");
    EXPECT_EQ(fake->tree_calls, 1);
  }
  // The block above has ended, so the engine and its database are gone before the file is opened
  // again, this time without the fault backend. Neither file records nor a marker may be there: a
  // marker without its files would make the next call take the manifest for complete.
  plan->clear();
  auto reopened = kelb::DatabaseBuilder().open(path);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().to_string();
  EXPECT_TRUE(keys_with(*reopened, "t/").empty());
  EXPECT_TRUE(keys_with(*reopened, "m/").empty());
}

// Sets up stored history for Engine::workspace_tree. Revisions are written straight into the
// database, while manifests go through the engine's real import, so a test can leave a base
// without its manifest by calling add_revision alone. The defaults place everything in repository
// "r", which is why base keys in these tests read "t/r/<commit>/".
class WorkspaceTreeTest : public ::testing::Test {
 protected:
  StoreFixture f;

  void add_revision(const std::string& id, const std::optional<std::string>& parent, const std::string& base,
                    ChangeMap changes, const std::string& repo = "r") {
    Revision rev{.id = id, .repo = repo, .parent = parent, .base = base, .changes = std::move(changes),
                 .message = "m " + id, .timestamp = 1};
    put_records(f.db(), {revision_record(rev)});
  }
  // The fake must know the commit before the import asks for it. For a commit whose marker is
  // already stored this changes the fake but not the records, so a test that needs other file data
  // writes the records itself.
  void add_manifest(const std::string& commit, const VirtualTree& tree) {
    f.fake->commits[commit] = tree;
    ASSERT_TRUE(f.engine->ensure_base_manifest(stored_repository("r"), commit).has_value());
  }
  Result<WorkspaceTree> resolve(const std::string& head, const std::string& repo = "r") {
    return f.engine->workspace_tree(Workspace{.id = "ws", .repo = repo, .head = head});
  }
};

// The path "ghost" shows the order: v1 removes it, though the base does not have it, and v2 adds
// it, so applying the newest revision first would lose it. "new" goes the other way, added in v1
// and removed in v3. The result holds both "a" and "a/b": resolving a tree does not reject a file
// where a directory is needed.
TEST_F(WorkspaceTreeTest, ChangesApplyOldestFirstOverTheBase) {
  VirtualTree base;
  base.insert("a/b", git_entry(1));
  base.insert("keep", git_entry(2));
  base.insert("gone", git_entry(3));
  add_manifest("c", base);
  add_revision("v1", std::nullopt, "c", {{"gone", std::nullopt}, {"ghost", std::nullopt}, {"new", blob_entry(4)}});
  add_revision("v2", "v1", "c", {{"ghost", blob_entry(5)}, {"a/b", blob_entry(6)}});
  add_revision("v3", "v2", "c", {{"a.txt", blob_entry(7)}, {"a", blob_entry(8)}, {"new", std::nullopt}});

  auto got = resolve("v3");
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(got->head, f.engine->load_revision("v3").value());
  std::vector<std::string> order;
  for (const auto& [path, entry] : got->tree) order.push_back(path);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "a.txt", "a/b", "ghost", "keep"}));
  EXPECT_EQ(*got->tree.get("a/b"), blob_entry(6));
  EXPECT_EQ(*got->tree.get("ghost"), blob_entry(5));
  EXPECT_EQ(*got->tree.get("keep"), git_entry(2));

  // Middle of the chain: the tree of v1.
  auto first = resolve("v1");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(as_map(first->tree), (std::map<std::string, Entry>{
                                      {"a/b", git_entry(1)}, {"keep", git_entry(2)}, {"new", blob_entry(4)}}));
  // The cached base tree is not touched by the edits.
  auto cached = f.engine->base_cache.get("t/r/c/");
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(*cached, base);
}

// Before the import, removing "y" has nothing to act on and the tree is just "x". Had the empty
// base been cached then, the later import would stay hidden. Afterwards the base supplies "y" and
// "z", and the same revision takes "y" out, leaving "x" and "z".
TEST_F(WorkspaceTreeTest, ABaseNeverImportedGivesTheChangesAloneUntilItIsImported) {
  add_revision("v1", std::nullopt, "later", {{"x", blob_entry(1)}, {"y", std::nullopt}});
  auto got = resolve("v1");
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(as_map(got->tree), (std::map<std::string, Entry>{{"x", blob_entry(1)}}));
  EXPECT_EQ(f.engine->base_cache.size(), 0u) << "a base without its marker is not cached";

  // Imported afterwards: the next resolution sees the commit's files.
  VirtualTree base;
  base.insert("y", git_entry(2));
  base.insert("z", git_entry(3));
  add_manifest("later", base);
  auto after = resolve("v1");
  ASSERT_TRUE(after.has_value()) << after.error().to_string();
  EXPECT_EQ(as_map(after->tree), (std::map<std::string, Entry>{{"x", blob_entry(1)}, {"z", git_entry(3)}}));
  EXPECT_EQ(f.engine->base_cache.size(), 1u);
}

// The mismatches sit at different depths. v3 and its parent agree on base "d", and the break comes
// one step further down, where v2 has base "c". w2 belongs to "r" but its parent to "s". The last
// check resolves v2 from the same store, so the errors come from the chains and not from the
// missing manifest of "c".
TEST_F(WorkspaceTreeTest, ChainErrors) {
  add_revision("v1", std::nullopt, "c", {});
  add_revision("v2", "v1", "c", {});
  add_revision("other-base", "v2", "d", {});
  add_revision("v3", "other-base", "d", {});
  add_revision("w1", std::nullopt, "c", {}, "s");
  add_revision("w2", "w1", "c", {});
  add_revision("orphan", "lost", "c", {});
  add_revision("ws-repo", std::nullopt, "c", {}, "s");

  EXPECT_EQ(message_of(resolve("ws-repo")), "revision belongs to another repository");
  EXPECT_EQ(f.engine->base_cache.size(), 0u) << "checked before any base is read";
  EXPECT_EQ(message_of(resolve("v3")), "invalid revision ancestry");
  EXPECT_EQ(message_of(resolve("w2")), "invalid revision ancestry");
  EXPECT_EQ(message_of(resolve("orphan")), "not found: v/lost");
  EXPECT_EQ(message_of(resolve("absent")), "not found: v/absent");
  EXPECT_EQ(message_of(resolve("bad id")), "invalid identifier");
  ASSERT_TRUE(store_record_bytes(f.db(), "v/broken", "{").has_value());
  add_revision("child", "broken", "c", {});
  EXPECT_NE(message_of(resolve("child")), "ok");
  EXPECT_TRUE(resolve("v2").has_value());
}

// With a bound of 2, resolving v1 and v2 fills the cache. v3 finds it full, so both trees are
// dropped before c3 goes in, and the size falls to 1 instead of staying at 2. There is no eviction
// of single entries.
TEST_F(WorkspaceTreeTest, TheCacheIsEmptiedWholeWhenFull) {
  // The base cache alone: the kept workspace trees, which stand in front of it, are off.
  f.engine->keep_computed_values(false);
  f.engine->config.max_cached_bases = 2;
  for (int i = 1; i <= 3; ++i) {
    VirtualTree base;
    base.insert("file", git_entry(i));
    add_manifest(fmt::format("c{}", i), base);
    add_revision(fmt::format("v{}", i), std::nullopt, fmt::format("c{}", i), {});
  }
  ASSERT_TRUE(resolve("v1").has_value());
  ASSERT_TRUE(resolve("v2").has_value());
  EXPECT_EQ(f.engine->base_cache.size(), 2u);
  ASSERT_TRUE(resolve("v3").has_value());
  EXPECT_EQ(f.engine->base_cache.size(), 1u);
  EXPECT_FALSE(f.engine->base_cache.get("t/r/c1/"));
  EXPECT_FALSE(f.engine->base_cache.get("t/r/c2/"));
  EXPECT_TRUE(f.engine->base_cache.get("t/r/c3/"));

  // A cached base is not read again (a changed record does not show)...
  put_records(f.db(), {{"t/r/c3/file", R"({"source":"git","oid":"x","mode":"100644","size":99})"},
                       {"t/r/c1/file", R"({"source":"git","oid":"y","mode":"100644","size":98})"}});
  // c3 is still cached, so its size stays 3 although the record now says 99. c1 was dropped and is
  // read again, which gives 98 and brings the cache back to two trees.
  EXPECT_EQ(resolve("v3").value().tree.get("file")->size, 3u);
  // ...while a dropped one is rebuilt from its manifest.
  EXPECT_EQ(resolve("v1").value().tree.get("file")->size, 98u);
  EXPECT_EQ(f.engine->base_cache.size(), 2u);

  // A manifest record that does not read fails the resolution and caches nothing.
  put_records(f.db(), {{"t/r/c2/file", "not json"}});
  EXPECT_NE(message_of(resolve("v2")), "ok");
  EXPECT_FALSE(f.engine->base_cache.get("t/r/c2/"));
}

// Switching off both drops the searches held and refuses new ones, so the give_back that follows
// leaves the size at zero. Once on again, the store stops growing at KEPT_SEARCHES. The loop gives
// back twice that many under one key, which shows that equal keys take separate places and that
// the bound is on the total.
TEST_F(WorkspaceTreeTest, TurningKeptValuesOffLetsTheKeptSearchesGo) {
  // The engine only holds the searches; any value stands in for one here.
  f.engine->kept_searches.give_back("ca", nullptr);
  f.engine->kept_searches.give_back("cb", nullptr);
  ASSERT_EQ(f.engine->kept_searches.size(), 2u);
  f.engine->keep_computed_values(false);
  EXPECT_EQ(f.engine->kept_searches.size(), 0u);
  f.engine->kept_searches.give_back("ca", nullptr);
  EXPECT_EQ(f.engine->kept_searches.size(), 0u);
  f.engine->keep_computed_values(true);
  for (std::size_t i = 0; i < 2 * Engine::KEPT_SEARCHES; ++i) f.engine->kept_searches.give_back("c", nullptr);
  EXPECT_EQ(f.engine->kept_searches.size(), Engine::KEPT_SEARCHES);
}

// Sizes tell where a tree came from: 1 is the manifest as imported, 99 the record overwritten
// behind the engine's back. A result of 1 after the overwrite can only come from the kept tree,
// and 99 means the base was read again.
TEST_F(WorkspaceTreeTest, AKeptTreeServesItsHeadOnlyAndOnlyOverACompleteManifest) {
  VirtualTree base;
  base.insert("file", git_entry(1));
  add_manifest("c", base);
  add_revision("v1", std::nullopt, "c", {{"new", blob_entry(2)}});
  ASSERT_EQ(resolve("v1").value().tree.get("file")->size, 1u);
  EXPECT_EQ(f.engine->tree_cache.size(), 1u);

  // The kept tree answers for v1 without reading its revision or its base again (a changed
  // record does not show), and matches the head it was built for.
  put_records(f.db(), {{"t/r/c/file", R"({"source":"git","oid":"x","mode":"100644","size":99})"}});
  // Without this the base cache could also answer with size 1, and the check would not show that
  // the workspace tree itself was kept.
  f.engine->base_cache.clear();
  const WorkspaceTree kept = resolve("v1").value();
  EXPECT_EQ(kept.tree.get("file")->size, 1u);
  EXPECT_EQ(kept.head, f.engine->load_revision("v1").value());
  EXPECT_EQ(*kept.tree.get("new"), blob_entry(2));
  // Off, the same call builds afresh; on again, the kept tree is still there.
  f.engine->keep_computed_values(false);
  EXPECT_EQ(resolve("v1").value().tree.get("file")->size, 99u);
  f.engine->keep_computed_values(true);
  EXPECT_EQ(resolve("v1").value().tree.get("file")->size, 1u);
  // Another head is another key; another repository with the same head id too.
  add_revision("v2", "v1", "c", {{"new", std::nullopt}});
  const WorkspaceTree child = resolve("v2").value();
  EXPECT_EQ(child.tree.get("new"), nullptr);
  // v2 has no kept tree, so it is built from the changed record even though its parent v1 still
  // has a kept tree with size 1. Trees are not derived from the parent's kept one here.
  EXPECT_EQ(child.tree.get("file")->size, 99u);
  // v1 has a kept tree for "r". A lookup by head id alone would hand it to a workspace of "s" and
  // skip the repository check.
  EXPECT_EQ(message_of(resolve("v1", "s")), "revision belongs to another repository");

  // A base without its marker gives a tree that is not kept: the import must show.
  const std::size_t before = f.engine->tree_cache.size();
  add_revision("w1", std::nullopt, "later", {{"x", blob_entry(3)}});
  EXPECT_EQ(as_map(resolve("w1").value().tree), (std::map<std::string, Entry>{{"x", blob_entry(3)}}));
  EXPECT_EQ(f.engine->tree_cache.size(), before);
  VirtualTree later;
  later.insert("y", git_entry(4));
  add_manifest("later", later);
  EXPECT_EQ(as_map(resolve("w1").value().tree), (std::map<std::string, Entry>{{"x", blob_entry(3)}, {"y", git_entry(4)}}));
  EXPECT_EQ(f.engine->tree_cache.size(), before + 1);
}

// Eight threads run 30 rounds each over three heads, with room for two bases, so bases may be
// dropped while other threads use theirs. The numbers i * 1000 + k give each base its own range,
// for example 2005 for file 5 of the third one, so a tree mixed from two bases or answered for the
// wrong head does not match.
TEST_F(WorkspaceTreeTest, ConcurrentResolutionsShareTheCache) {
  f.engine->config.max_cached_bases = 2;
  std::vector<std::map<std::string, Entry>> expected;
  for (int i = 0; i < 3; ++i) {
    VirtualTree base;
    for (int k = 0; k < 200; ++k) base.insert(fmt::format("d{}/f{}", k % 7, k), git_entry(i * 1000 + k));
    add_manifest(fmt::format("c{}", i), base);
    add_revision(fmt::format("v{}", i), std::nullopt, fmt::format("c{}", i), {{"own", blob_entry(i)}});
    auto files = as_map(base);
    files["own"] = blob_entry(i);
    expected.push_back(std::move(files));
  }
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 30; ++round) {
        const int which = (t + round) % 3;
        auto got = f.engine->workspace_tree(Workspace{.id = "ws", .repo = "r", .head = fmt::format("v{}", which)});
        // Each thread counts in its own element, so the vector needs no lock, and it is read after
        // all the threads have been joined.
        if (!got || as_map(got->tree) != expected[static_cast<std::size_t>(which)]) ++wrong[static_cast<std::size_t>(t)];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(8, 0));
  EXPECT_LE(f.engine->base_cache.size(), 2u);
}

// The last argument is the bound, given with each insert. Storing k1 a second time replaces the
// tree while there is room. At three entries the cache is full, and the next insert empties it
// first without looking whether the key is there, so k1 and k2 are lost although k3 would have
// fitted in place.
TEST(BaseCache, InsertReplacesAndEmptiesOnlyWhenFull) {
  BaseCache cache;
  VirtualTree one;
  one.insert("a", git_entry(1));
  cache.insert("k1", one, 3);
  cache.insert("k1", VirtualTree(), 3);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.get("k1")->empty());
  cache.insert("k2", one, 3);
  cache.insert("k3", one, 3);
  EXPECT_EQ(cache.size(), 3u);
  cache.insert("k3", one, 3);  // full: emptied even for a key it holds
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_FALSE(cache.get("k1"));
  cache.insert("x", one, 0);  // a zero bound still keeps the newest tree
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.get("x"));
}

// The tip n99999 ends a chain of 100000 revisions, n0 included. The last change to f0 is the
// highest multiple of 7 up to 99999, which is 99995, and f6 was last changed by 99994. All seven
// files and the early removal of "base-file" must survive the whole chain.
TEST_F(WorkspaceTreeTest, AChainOfTheLimitResolvesAndOneMoreFails) {
  VirtualTree base;
  base.insert("base-file", git_entry(1));
  add_manifest("c", base);
  // Revisions n0 (the first) to n100000; n{i} changes "f{i % 7}" and removes "base-file" once.
  std::vector<std::pair<std::string, std::string>> records;
  // One more record than the limit, because n0 to n100000 are 100001 revisions. The last one
  // serves the failing case.
  records.reserve(MAX_REVISION_CHAIN + 1);
  for (std::size_t i = 0; i <= MAX_REVISION_CHAIN; ++i) {
    ChangeMap changes{{fmt::format("f{}", i % 7), blob_entry(static_cast<int>(i))}};
    if (i == 5) changes["base-file"] = std::nullopt;
    Revision rev{.id = fmt::format("n{}", i), .repo = "r",
                 .parent = i == 0 ? std::nullopt : std::optional<std::string>(fmt::format("n{}", i - 1)),
                 .base = "c", .changes = std::move(changes), .message = "", .timestamp = 0};
    records.push_back(revision_record(rev));
  }
  put_records(f.db(), records);

  const std::string tip = fmt::format("n{}", MAX_REVISION_CHAIN - 1);  // exactly the limit
  auto got = resolve(tip);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(got->tree.size(), 7u);
  EXPECT_EQ(*got->tree.get("f0"), blob_entry(99995));
  EXPECT_EQ(*got->tree.get("f6"), blob_entry(99994));
  EXPECT_EQ(got->tree.get("base-file"), nullptr);

  const std::string over = fmt::format("n{}", MAX_REVISION_CHAIN);
  EXPECT_EQ(message_of(resolve(over)), "revision chain too deep; create a compacted workspace");
  // The 100001st revision is loaded before the limit applies: its absence is what is reported.
  {
    auto txn = f.db().begin_write();
    ASSERT_TRUE(txn.has_value());
    {
      auto table = txn->open_table(RECORDS_TABLE);
      ASSERT_TRUE(table.has_value());
      ASSERT_TRUE(table->remove("v/n0").has_value());
    }
    ASSERT_TRUE(txn->commit().has_value());
  }
  EXPECT_EQ(message_of(resolve(over)), "not found: v/n0");
}

// Random chains of edits, each revision checked against a plain ordered map.
TEST_F(WorkspaceTreeTest, RandomEditChainsMatchAnOrderedMap) {
  const std::uint64_t seed = test_support::test_seed(20261218);
  std::mt19937_64 rng(seed);
  // Puts the seed into each failure message, so that a failing run can be repeated with the same
  // chains.
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  const int chains = 4 * static_cast<int>(test_support::test_scale());
  f.engine->config.max_cached_bases = 2;
  std::map<std::string, std::map<std::string, Entry>> base_models;
  for (int chain = 0; chain < chains; ++chain) {
    // Paths from a small alphabet, so that prefixes, "." and "/" neighbours and repeats occur.
    auto random_path = [&] {
      // Neighbours in byte order are the hard part: "a-b", "a.txt" and a path below "a" begin
      // alike and differ at '-', '.' and '/', which follow one another in ASCII. The loop below
      // adds up to two more parts, so a path has one to three.
      static const char* parts[] = {"a", "a.txt", "b", "B", "a-b", "z", "\xc3\xa9"};
      std::string path = parts[rng() % 7];
      for (std::uint64_t depth = rng() % 3; depth > 0; --depth) path += std::string("/") + parts[rng() % 7];
      return path;
    };
    auto random_entry = [&] {
      const int n = static_cast<int>(rng() % 1000);
      return rng() % 2 ? git_entry(n) : blob_entry(n);
    };
    const std::string commit = fmt::format("base{}", chain % 3);
    // Three bases are imported and then used in turn: chain 3 starts from base0 again, and its
    // model is copied from base_models. Importing again under the same name would find the marker
    // and keep the old records, so the model would no longer match.
    if (chain < 3) {  // later chains start again from an imported base
      VirtualTree base;
      for (int i = static_cast<int>(rng() % 40); i > 0; --i) base.insert(random_path(), random_entry());
      add_manifest(commit, base);
      base_models[commit] = as_map(base);
    }
    std::map<std::string, Entry> model = base_models[commit];
    std::optional<std::string> parent;
    const int length = 1 + static_cast<int>(rng() % 30);
    for (int step = 0; step < length; ++step) {
      ChangeMap changes;
      for (int edits = static_cast<int>(rng() % 6); edits > 0; --edits) {
        std::string path = random_path();
        if (rng() % 3 == 0) {
          changes[path] = std::nullopt;
        } else {
          changes[path] = random_entry();
        }
      }
      // The model takes the finished change map, not the single edits, because a path drawn twice
      // in one step keeps its last edit only. This has to come before add_revision, which takes
      // the map over.
      for (const auto& [path, entry] : changes) {
        if (entry) {
          model[path] = *entry;
        } else {
          model.erase(path);
        }
      }
      const std::string id = fmt::format("c{}-{}", chain, step);
      add_revision(id, parent, commit, std::move(changes));
      parent = id;
      // Resolving after each step checks every prefix of the chain, so a failure names the first
      // revision that goes wrong. check_structure then tests the tree's inner form, which equal
      // contents alone would not show.
      auto got = resolve(id);
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      ASSERT_EQ(as_map(got->tree), model) << "chain " << chain << " step " << step;
      ASSERT_TRUE(got->tree.check_structure());
    }
  }
}

}  // namespace
}  // namespace trelm
