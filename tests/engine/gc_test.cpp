// Garbage collection on real databases: which roots keep which revisions and blobs, failures that
// leave everything as it was, Git memberships of removed repositories, a very deep chain, and a
// randomized model whose reachability is computed apart from the collector.
#include "engine/gc.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine.hpp"
#include "engine/record_store.hpp"
#include "records/lease.hpp"
#include "gc_tables_dump.hpp"
#include "store_fixture.hpp"

namespace trelm {
namespace {

using test_support::dump_gc_tables;
using test_support::message_of;
using test_support::StoreFixture;
using Records = std::vector<std::pair<std::string, std::string>>;

// Inserts (or with a null value removes) records of one table in one commit.
void put_table(kelb::Database& db, std::string_view table_name, const Records& records) {
  // An ASSERT in a helper returns from the helper and not from the test, so after a failure here
  // the test goes on with the records missing. Look for the first reported failure when several
  // appear.
  auto txn = db.begin_write();
  ASSERT_TRUE(txn.has_value());
  {
    // The inner block ends the table handle's life before the transaction is committed.
    auto table = txn->open_table(table_name);
    ASSERT_TRUE(table.has_value());
    for (const auto& [key, value] : records) ASSERT_TRUE(table->insert(key, value).has_value());
  }
  ASSERT_TRUE(txn->commit().has_value());
}
void put_records(kelb::Database& db, const Records& records) { put_table(db, RECORDS_TABLE, records); }

// The keys keep their prefix, so "b/x" stays "b/x". A listing that fails is reported and gives an
// empty set, which by itself would look like a fully collected table.
std::set<std::string> keys_with(kelb::Database& db, std::string_view prefix) {
  std::set<std::string> keys;
  auto list = list_records(db, prefix);
  EXPECT_TRUE(list.has_value());
  if (list) {
    for (auto& record : *list) keys.insert(record.first);
  }
  return keys;
}

// The two makers differ in the source alone. The collector must follow "blob" entries to the "b/"
// records and must not do so for "git" ones, even when an object id matches a key there.
Entry blob(std::string oid) { return Entry{"blob", std::move(oid), "100644", 1}; }
Entry git(std::string oid) { return Entry{"git", std::move(oid), "100644", 1}; }

// Gives the key and the text of a revision record ready for put_records. No parent means the start
// of a chain; the repository and the base are the same for all revisions made here.
std::pair<std::string, std::string> rev(const std::string& id, std::optional<std::string> parent, ChangeMap changes = {}) {
  Revision revision{.id = id, .repo = "r", .parent = std::move(parent), .base = "c", .changes = std::move(changes),
                    .message = "m", .timestamp = 1};
  std::string text;
  revision.write_json(text);
  return {"v/" + id, std::move(text)};
}
std::pair<std::string, std::string> ws(const std::string& name, const std::string& head) {
  std::string text;
  Workspace{.id = name, .repo = "r", .head = head}.write_json(text);
  return {"w/" + name, std::move(text)};
}
// Id, revision and state are the parts that vary, as the tests ask which revision a lease keeps
// and whether its state matters.
std::pair<std::string, std::string> lease(const std::string& id, const std::string& revision, std::string state) {
  Lease l{.id = id, .workspace = "w", .repo = "r", .revision = revision, .purpose = "p", .build = false,
          .expires_at = 5, .state = std::move(state), .cleanup_error = std::nullopt};
  std::string text;
  l.write_json(text);
  return {"lease/" + id, std::move(text)};
}
// The pinned revision stands in the key and in the value. BadRootsFailTheRunAndChangeNothing
// writes its pins by hand, to have a sound key with a broken value.
std::pair<std::string, std::string> pin(const std::string& repo, const std::string& revision) {
  return {"export/" + repo + "/" + revision, R"({"revision":")" + revision + R"(","commit":"abc"})"};
}

Result<nlohmann::json> run_gc(StoreFixture& f) { return f.engine->gc(); }

// Takes the count out of a result and checks the rest on the way: the note and exactly two fields.
// A failed run gives the largest 64-bit value, so comparing it with an expected count fails too
// instead of passing for "nothing removed".
std::uint64_t removed(const Result<nlohmann::json>& result) {
  EXPECT_TRUE(result.has_value()) << message_of(result);
  if (!result) return ~std::uint64_t{0};
  EXPECT_EQ((*result)["note"], GC_NOTE);
  EXPECT_EQ(result->size(), 2u);
  return (*result)["removed_records"].get<std::uint64_t>();
}

// With no workspace, pin or lease, nothing holds a revision. The other record kinds are no garbage
// for the collector and must survive.
TEST(Gc, WithoutRootsRemovesEveryRevisionAndBlobAndNothingElse) {
  StoreFixture f;
  put_records(f.db(), {rev("a", std::nullopt, {{"x", blob("b1")}}), rev("b", "a"), rev("c", "b"), {"b/b1", "z"},
                       {"b/b2", "z"}, {"r/r", "{}"}, {"m/r/c", "1"}, {"t/r/c/x", "2"}, {"task/t", "{}"},
                       {"lease-history/l", "{}"}, {"schema", "2"}});
  // Three revisions and two blobs. b1 is named by revision "a" and goes all the same, since an
  // unreachable revision keeps nothing; b2 was never named.
  EXPECT_EQ(removed(run_gc(f)), 5u);
  EXPECT_TRUE(keys_with(f.db(), "v/").empty());
  EXPECT_TRUE(keys_with(f.db(), "b/").empty());
  EXPECT_EQ(keys_with(f.db(), "m/").size(), 1u);
  EXPECT_EQ(keys_with(f.db(), "t/").size(), 1u);
  EXPECT_EQ(keys_with(f.db(), "r/").size(), 1u);
  EXPECT_EQ(keys_with(f.db(), "task/").size(), 1u);
  EXPECT_EQ(keys_with(f.db(), "lease-history/").size(), 1u);
  EXPECT_EQ(keys_with(f.db(), "schema").size(), 1u);
  // A second run over the result must find nothing and leave all three tables exactly as they are.
  auto before = dump_gc_tables(f.db());
  EXPECT_EQ(removed(run_gc(f)), 0u);
  EXPECT_EQ(dump_gc_tables(f.db()), before);
}

TEST(Gc, ForksKeepSharedAncestorsAndTheirBlobsOnly) {
  StoreFixture f;
  // a <- b <- c (ws1), b <- d (ws2); e hangs off a and nothing holds it.
  put_records(f.db(), {rev("a", std::nullopt, {{"old", blob("kept-by-ancestor")}}),
                       rev("b", "a", {{"gone", std::nullopt}, {"g", git("gitblob")}}),
                       rev("c", "b", {{"x", blob("shared")}}), rev("d", "b", {{"x", blob("shared")}}),
                       rev("e", "a", {{"y", blob("only-garbage")}}), ws("ws1", "c"), ws("ws2", "d"),
                       {"b/kept-by-ancestor", "1"}, {"b/shared", "2"}, {"b/only-garbage", "3"},
                       {"b/gitblob", "4"}, {"b/gone", "5"}});
  // The four are revision "e", its blob "only-garbage", and the blobs "gitblob" and "gone".
  // "gitblob" is named by a Git entry, and "gone" matches just the path of a deletion, so neither
  // is kept by a live revision.
  EXPECT_EQ(removed(run_gc(f)), 4u);
  EXPECT_EQ(keys_with(f.db(), "v/"), (std::set<std::string>{"v/a", "v/b", "v/c", "v/d"}));
  // "kept-by-ancestor" is named by "a" alone, which no workspace points at directly: the walk has
  // to collect the blobs of all ancestors and not just those of the heads.
  EXPECT_EQ(keys_with(f.db(), "b/"), (std::set<std::string>{"b/kept-by-ancestor", "b/shared"}));
}

// In turn, one root on "c" must keep c, b and a. The lease states include a released one and one
// that does not exist, because the collector keeps a lease's revision whatever the state says.
TEST(Gc, ExportPinsAndLeasesInAnyStateAreRoots) {
  struct Case {
    const char* name;
    std::pair<std::string, std::string> root;
  };
  const Case cases[] = {
      {"export pin", pin("r", "c")},
      {"active lease", lease("l1", "c", "active")},
      {"released lease", lease("l1", "c", "released")},
      {"cleanup-failed lease", lease("l1", "c", "cleanup_failed")},
      {"unknown state", lease("l1", "c", "whatever")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFixture f;
    put_records(f.db(), {rev("a", std::nullopt, {{"f", blob("x")}}), rev("b", "a"), rev("c", "b"), rev("d", "c"),
                         {"b/x", "1"}, c.root});
    // The one removed record is "d", a child of the root. Reachability runs from child to parent
    // and not the other way.
    EXPECT_EQ(removed(run_gc(f)), 1u);
    EXPECT_EQ(keys_with(f.db(), "v/"), (std::set<std::string>{"v/a", "v/b", "v/c"}));
    EXPECT_EQ(keys_with(f.db(), "b/"), (std::set<std::string>{"b/x"}));
  }
}

// A root that cannot be read or followed stops the run, because going on would remove revisions
// that the broken root may have been holding.
TEST(Gc, BadRootsFailTheRunAndChangeNothing) {
  struct Case {
    const char* name;
    Records records;
    const char* message;
  };
  const Case cases[] = {
      {"pin revision is a number", {{"export/r/a", R"({"revision":7})"}}, "missing string argument: revision"},
      {"pin without revision", {{"export/r/a", R"({"commit":"x"})"}}, "missing string argument: revision"},
      {"pin not an object", {{"export/r/a", R"("a")"}}, "missing string argument: revision"},
      {"missing head", {ws("w", "nope")}, "missing live revision"},
      {"missing parent", {ws("w", "orphan"), rev("orphan", "nope")}, "missing live revision"},
      {"missing lease revision", {lease("l", "nope", "active")}, "missing live revision"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFixture f;
    // There has to be something to collect, or an unchanged database would prove nothing: "dead"
    // and "b/x" are garbage, while "ok" is a sound root beside the bad one.
    put_records(f.db(), {rev("a", std::nullopt), rev("dead", std::nullopt), {"b/x", "1"}, ws("ok", "a")});
    put_records(f.db(), c.records);
    // A membership of a repository that does not exist, and its object. A run that cleaned the Git
    // tables before it met the bad root would show up in the comparison.
    put_table(f.db(), GC_GIT_MEMBERS_TABLE, {{"gone/o1", ""}});
    put_table(f.db(), GC_GIT_OBJECTS_TABLE, {{"o1", "x"}});
    auto before = dump_gc_tables(f.db());
    auto result = run_gc(f);
    EXPECT_EQ(message_of(result), c.message);
    EXPECT_EQ(dump_gc_tables(f.db()), before);
  }
}

// Membership keys are a repository id, a slash and an object id. Memberships without a repository
// record go first in effect, and an object stays when a remaining membership names it.
TEST(Gc, MembershipsOfRemovedRepositoriesGoAndUnheldObjectsWithThem) {
  StoreFixture f;
  put_records(f.db(), {{"r/one", "{}"}, {"r/two", "{}"}, {"m/gone/c", "1"}, {"t/gone/c/f", "2"}});
  // o1 and o3 lose the membership of "gone" but have another one; o2 loses its only one. "twox"
  // has no record and must not pass for "two" because it begins the same way. o5 has no membership
  // from the start.
  put_table(f.db(), GC_GIT_MEMBERS_TABLE,
            {{"one/o1", ""}, {"gone/o1", ""}, {"gone/o2", ""}, {"two/o3", ""}, {"gone/o3", ""}, {"twox/o4", ""}});
  put_table(f.db(), GC_GIT_OBJECTS_TABLE, {{"o1", "a"}, {"o2", "b"}, {"o3", "c"}, {"o4", "d"}, {"o5", "e"}});
  // Six rows leave the two Git tables, three memberships by "gone", one by "twox" and the objects
  // that follow, yet the count stays at 0, as it covers revisions and blobs.
  EXPECT_EQ(removed(run_gc(f)), 0u);
  auto after = dump_gc_tables(f.db());
  std::set<std::string> keys;
  for (auto& [k, v] : after) keys.insert(k);
  // Cached records of the missing repository under "m/" and "t/" stay, unlike its memberships.
  EXPECT_EQ(keys, (std::set<std::string>{"records_v1|m/gone/c", "records_v1|r/one", "records_v1|r/two",
                                         "records_v1|t/gone/c/f", "git_members_v1|one/o1", "git_members_v1|two/o3",
                                         "git_objects_v1|o1", "git_objects_v1|o3"}));
}

TEST(Gc, MembershipWithoutSlashFailsTheRun) {
  StoreFixture f;
  // A revision that nothing holds, and so due for removal: its survival shows that the failure
  // over the membership undid or prevented the rest of the run as well.
  put_records(f.db(), {rev("a", std::nullopt)});
  put_table(f.db(), GC_GIT_MEMBERS_TABLE, {{"noslash", ""}});
  auto before = dump_gc_tables(f.db());
  EXPECT_EQ(message_of(run_gc(f)), "invalid Git membership");
  EXPECT_EQ(dump_gc_tables(f.db()), before);
}

// A single chain of 100,000 revisions under one workspace. A walk that called itself once per
// parent would need as many nested calls and could exhaust the stack; the collector has to walk it
// in a loop.
TEST(Gc, VeryDeepChainNeedsNoRecursion) {
  StoreFixture f;
  constexpr int depth = 100'000;
  Records records;
  records.reserve(depth + 3);
  for (int i = 0; i < depth; ++i) {
    // Zero padding to six digits keeps the keys in the chain's order, from r000000 to r099999.
    records.push_back(rev(fmt::format("r{:06}", i), i == 0 ? std::nullopt : std::optional(fmt::format("r{:06}", i - 1))));
  }
  records.push_back(ws("w", fmt::format("r{:06}", depth - 1)));
  // One revision outside the chain, so the expected count is 1 and a run that removed nothing at
  // all cannot pass.
  records.push_back(rev("stray", std::nullopt));
  put_records(f.db(), records);
  EXPECT_EQ(removed(run_gc(f)), 1u);
  EXPECT_EQ(keys_with(f.db(), "v/").size(), static_cast<std::size_t>(depth));
}

// Random histories written straight as records; the collector must remove exactly what an
// independent walk finds unreachable, and what stays must still resolve and read back.
TEST(Gc, ModelOfRandomHistories) {
  const std::uint64_t seed = test_support::test_seed(20261218);
  const int rounds = static_cast<int>(4 * test_support::test_scale());
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(fmt::format("seed {} round {}", seed, round));
    // A round's generator depends on the seed and the round number alone, not on earlier rounds,
    // so the two numbers in the trace are enough to repeat a failing one.
    std::mt19937_64 rng(seed + round);
    // Gives a number from 0 to n - 1. n must not be zero, as the remainder would be undefined, so
    // callers make sure that there is something to pick from.
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };

    StoreFixture f;
    // All revisions made by rev() name "c" as their base. It gets an empty tree and a manifest
    // here, so that workspace_tree can resolve the heads at the end.
    f.fake->commits["c"] = VirtualTree{};
    Repository repository;
    repository.id = "r";
    repository.stored = true;
    ASSERT_TRUE(f.engine->ensure_base_manifest(repository, "c").has_value());

    struct Rev {
      std::optional<std::string> parent;
      ChangeMap changes;
    };
    std::map<std::string, Rev> revisions;
    std::map<std::string, std::string> workspaces;  // name -> head
    std::map<std::string, std::string> pins;        // key -> revision
    std::map<std::string, std::string> leases;      // id -> revision
    std::map<std::string, std::string> blob_contents;  // oid -> content
    Records pending;
    // Shared by blobs, revisions, workspaces and leases and never reset within a round, so no name
    // or content comes up twice. The garbage count below relies on this: a repeated blob would be
    // one record but counted as two creations.
    int counter = 0;

    auto new_blob = [&]() -> std::string {
      std::string content = fmt::format("content {} {}", round, counter++);
      // The engine makes the entry and the compressed bytes, so the content can be read back
      // through the engine after the collection.
      auto made = f.engine->make_blob_entry(content, "100644");
      EXPECT_TRUE(made.has_value());
      pending.emplace_back("b/" + made->entry.oid, made->compressed);
      blob_contents[made->entry.oid] = content;
      return made->entry.oid;
    };
    auto random_changes = [&]() {
      ChangeMap changes;
      const int n = static_cast<int>(pick(4));
      // At most three changes over six possible paths, so edits often hit a path that an ancestor,
      // or the same change map, has already set. A blob replaced within one map is named by nobody
      // and becomes garbage.
      for (int i = 0; i < n; ++i) {
        std::string path = fmt::format("f{}", pick(6));
        switch (pick(4)) {
          case 0: changes[path] = std::nullopt; break;
          case 1: changes[path] = git(fmt::format("{:040x}", pick(1000))); break;
          case 2:
            // Naming an existing blob again makes several revisions share it, which must not lead
            // to its removal while one of them lives. Before the first blob exists there is
            // nothing to share, and the case falls through to a new one.
            if (!blob_contents.empty()) {
              auto it = blob_contents.begin();
              std::advance(it, pick(blob_contents.size()));
              changes[path] = Entry{"blob", it->first, "100644", it->second.size()};
              break;
            }
            [[fallthrough]];
          default: {
            std::string oid = new_blob();
            changes[path] = Entry{"blob", oid, "100644", blob_contents[oid].size()};
          }
        }
      }
      return changes;
    };
    auto add_revision = [&](std::optional<std::string> parent, ChangeMap changes) {
      std::string id = fmt::format("v{:05}", counter++);
      // The model takes its copies first; the next line moves parent and changes into the record.
      revisions[id] = Rev{parent, changes};
      pending.push_back(rev(id, std::move(parent), std::move(changes)));
      return id;
    };
    // Picks from all revisions made so far, dropped ones included, so a pin or lease can hold a
    // history that no workspace leads to any more. The first step creates a workspace, so there is
    // one to pick.
    auto any_revision = [&]() {
      auto it = revisions.begin();
      std::advance(it, pick(revisions.size()));
      return it->first;
    };
    auto any_workspace = [&]() {
      auto it = workspaces.begin();
      std::advance(it, pick(workspaces.size()));
      return it->first;
    };

    const int steps = 120;
    for (int step = 0; step < steps; ++step) {
      // Without a workspace the step is forced to create one. any_workspace is therefore not
      // called on an empty map, even right after the last workspace was dropped.
      const std::size_t op = workspaces.empty() ? 0 : pick(9);
      if (op == 0) {  // create
        std::string name = fmt::format("w{}", counter++);
        workspaces[name] = add_revision(std::nullopt, random_changes());
      } else if (op == 1) {  // fork
        std::string name = fmt::format("w{}", counter++);
        // In an assignment the right side is evaluated first, so the source is picked before the
        // new name enters the map and a workspace cannot be forked from itself.
        workspaces[name] = workspaces[any_workspace()];
      } else if (op <= 3) {  // edit
        std::string name = any_workspace();
        workspaces[name] = add_revision(workspaces[name], random_changes());
      } else if (op == 4) {  // squash: the head's changes folded over its grandparent
        std::string name = any_workspace();
        const Rev& head = revisions[workspaces[name]];
        if (head.parent) {
          const Rev& parent = revisions[*head.parent];
          // Starts with the parent's changes and lets the head's win for a path in both. For a
          // chain a, b, c the new revision holds b and c together and has "a" as its parent; b and
          // c become garbage unless something else holds them.
          ChangeMap merged = parent.changes;
          for (const auto& [p, e] : head.changes) merged[p] = e;
          workspaces[name] = add_revision(parent.parent, merged);
        }
      } else if (op == 5) {  // drop
        // Just the name goes. Its revisions and blobs stay in the records, and this is where most
        // whole dead histories come from.
        workspaces.erase(any_workspace());
      } else if (op == 6) {  // pin
        std::string r = any_revision();
        pins["export/r/" + r] = r;
      } else if (op == 7) {  // lease, or its removal
        if (!leases.empty() && pick(2) == 0) {
          leases.erase(leases.begin());
        } else {
          leases[fmt::format("l{}", counter++)] = any_revision();
        }
      } else {  // unreferenced blob
        new_blob();
      }
    }
    // Roots are written in their final state, after all steps. `pending` already holds all
    // revisions and blobs ever made, the unreachable ones too.
    for (const auto& [name, head] : workspaces) pending.push_back(ws(name, head));
    for (const auto& [key, r] : pins) pending.emplace_back(key, R"({"revision":")" + r + R"("})");
    const char* states[] = {"active", "released", "expired", "cleanup_failed"};
    for (const auto& [id, r] : leases) pending.push_back(lease(id, r, states[pick(4)]));
    put_records(f.db(), pending);

    // Reachability apart from the collector.
    std::set<std::string> live, live_blobs;
    std::vector<std::string> roots;
    for (const auto& [n, h] : workspaces) roots.push_back(h);
    for (const auto& [k, r] : pins) roots.push_back(r);
    for (const auto& [k, r] : leases) roots.push_back(r);
    for (std::string id : roots) {
      // insert() reports whether the revision is new. Where a chain meets one already visited the
      // walk stops, because that one's ancestors were added when it was first reached.
      while (live.insert(id).second) {
        for (const auto& [p, e] : revisions[id].changes) {
          if (e && e->source == "blob") live_blobs.insert(e->oid);
        }
        if (!revisions[id].parent) break;
        id = *revisions[id].parent;
      }
    }
    std::set<std::string> expected_v, expected_b;
    for (const auto& id : live) expected_v.insert("v/" + id);
    for (const auto& oid : live_blobs) expected_b.insert("b/" + oid);
    // Dead revisions plus dead blobs: 10 revisions with 7 live and 5 blobs with 4 live make 3 + 1
    // = 4. Both live sets are subsets of what was made, so the unsigned arithmetic does not wrap.
    const std::size_t garbage = revisions.size() - live.size() + blob_contents.size() - live_blobs.size();

    EXPECT_EQ(removed(run_gc(f)), garbage);
    EXPECT_EQ(keys_with(f.db(), "v/"), expected_v);
    EXPECT_EQ(keys_with(f.db(), "b/"), expected_b);
    for (const auto& [name, head] : workspaces) {
      // Matching key sets are not enough: a head must still resolve through all its ancestors, and
      // the blobs it shows must still decompress to what was stored.
      auto tree = f.engine->workspace_tree(Workspace{.id = name, .repo = "r", .head = head});
      ASSERT_TRUE(tree.has_value()) << message_of(tree);
      for (const auto& [path, entry] : tree->tree) {
        // The Git entries carry made-up object ids with no object behind them, so there is nothing
        // to read for those.
        if (entry.source != "blob") continue;
        GitReaderContext context;
        auto content = f.engine->read_entry_content("r", entry, context);
        ASSERT_TRUE(content.has_value()) << message_of(content);
        EXPECT_EQ(*content, blob_contents[entry.oid]);
      }
    }
    EXPECT_EQ(removed(run_gc(f)), 0u);
  }
}

}  // namespace
}  // namespace trelm
