// The record store over a real database file: loads, stores, listings by prefix, the typed
// loaders' identifier check, and the small key helper.
#include "engine/record_store.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine.hpp"
#include "kelb/fault_backend.hpp"
#include "store_fixture.hpp"
#include "util/json_reader.hpp"

namespace trelm {
namespace {

using test_support::message_of;
using test_support::StoreFixture;

// Keys in the store's order: by their bytes, unsigned.
std::vector<std::string> stored_in_order(std::vector<std::string> keys) {
  // std::string compares its bytes as unsigned char, so "\xff" sorts after "z" even where plain
  // char is signed. The list is taken by value, so the caller's own order stays as it was.
  std::sort(keys.begin(), keys.end());
  return keys;
}

// The read answers in two layers: the outer result tells whether the read worked, the inner
// optional whether the key exists. EXPECT is used because ASSERT cannot return from a function
// that yields a string. A failed read also gives "<absent>", but by then the test has already
// failed.
std::string raw(kelb::Database& db, std::string_view key) {
  auto value = load_record_bytes(db, key);
  EXPECT_TRUE(value.has_value()) << value.error().to_string();
  return value && *value ? **value : std::string("<absent>");
}

TEST(RecordStore, LoadOfAnAbsentKeyNamesTheKeyExactly) {
  StoreFixture f;
  EXPECT_EQ(message_of(load_record<Lease>(f.db(), "lease/abc")), "not found: lease/abc");
  EXPECT_EQ(message_of(load_record<nlohmann::json>(f.db(), "transfer/t 1")), "not found: transfer/t 1");
  // The empty key is looked up like any other and is simply absent, so nothing follows the colon
  // and space.
  EXPECT_EQ(message_of(load_record<std::string>(f.db(), "")), "not found: ");
}

TEST(RecordStore, StoreReplacesAndLoadReadsEachRecordType) {
  StoreFixture f;
  // Generic JSON: written compactly with members in byte order, whatever order they were added in.
  nlohmann::json first = {{"zeta", 1}, {"Alpha", {1, 2}}, {"mid", "x"}};
  // nlohmann turns a list of pairs that begin with a string into an object, and {1, 2} into an
  // array. 'A' (0x41) sorts before the lower-case letters, which puts "Alpha" first in the
  // expected bytes.
  ASSERT_TRUE(store_record(f.db(), "transfer/t1", first).has_value());
  EXPECT_EQ(raw(f.db(), "transfer/t1"), R"({"Alpha":[1,2],"mid":"x","zeta":1})");
  nlohmann::json second = {{"only", true}};
  // The second value shares no member with the first, so a store that merged instead of replacing
  // would show up in the bytes.
  ASSERT_TRUE(store_record(f.db(), "transfer/t1", second).has_value());
  EXPECT_EQ(raw(f.db(), "transfer/t1"), R"({"only":true})");
  EXPECT_EQ(load_record<nlohmann::json>(f.db(), "transfer/t1").value(), second);

  // A JSON string record.
  const std::string fingerprint = "ab\"c\\\n";
  // The six characters include a quote, a backslash and a newline. Each of those three takes two
  // bytes when escaped, so with the outer quotes the record is 11 bytes long.
  ASSERT_TRUE(store_record(f.db(), "package-state/a/b/c", fingerprint).has_value());
  EXPECT_EQ(raw(f.db(), "package-state/a/b/c"), R"("ab\"c\\\n")");
  EXPECT_EQ(load_record<std::string>(f.db(), "package-state/a/b/c").value(), fingerprint);

  // Task: only stored here; the bytes are the record writer's.
  Task task{.repo = "r", .name = "build", .program = "make", .args = {"-j4"}, .cwd = ".", .timeout_seconds = 60,
            .env = {{"A", "1"}}};
  ASSERT_TRUE(store_record(f.db(), "task/r/build", task).has_value());
  std::string expected;
  // The expected text comes from the same writer, so this shows that the store adds and changes
  // nothing; it does not pin the JSON format itself.
  task.write_json(expected);
  EXPECT_EQ(raw(f.db(), "task/r/build"), expected);

  // Project: stored and loaded back whole.
  Project project{.repo = "r", .name = "web", .manager = Manager::Cargo, .path = "web", .program = "cargo",
                  .args = {"--x"}, .env = {}, .offline = true, .requirements = std::nullopt, .inputs = {"Cargo.lock"}};
  ASSERT_TRUE(store_record(f.db(), "project/r/web", project).has_value());
  EXPECT_EQ(load_record<Project>(f.db(), "project/r/web").value(), project);

  // Lease: loaded only; stored by its own writer elsewhere.
  Lease lease{.id = "l1", .workspace = "w", .repo = "r", .revision = "v1", .purpose = "p", .build = false,
              .expires_at = 5, .state = "ready", .cleanup_error = std::nullopt};
  std::string lease_text;
  lease.write_json(lease_text);
  // The text goes in through the untyped store and comes out through the typed loader, so both
  // must use the same table and the same key.
  ASSERT_TRUE(store_record_bytes(f.db(), "lease/l1", lease_text).has_value());
  EXPECT_EQ(load_record<Lease>(f.db(), "lease/l1").value(), lease);
}

TEST(RecordStore, AFailedStoreLeavesThePreviousValue) {
  test_support::StoreTempDir dir;
  const auto path = dir.path() / "workspaces.kelb";
  {
    // The inner block ends this handle before the same file is opened again below.
    auto db = test_support::create_store_database(path);
    ASSERT_TRUE(store_record(*db, "transfer/t", nlohmann::json{{"v", 1}}).has_value());
  }
  // The plan is shared: the backend moves into the database, and the test keeps its own pointer so
  // that it can arm the failure later.
  auto plan = std::make_shared<kelb::testing::FaultPlan>();
  {
    auto file = kelb::FileBackend::open(path, {});
    ASSERT_TRUE(file.has_value());
    auto db = kelb::DatabaseBuilder().open_backend(
        std::make_unique<kelb::testing::FaultBackend>(std::move(*file), plan), false);
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    // Armed only once the open has succeeded, so the failure hits the store and not the opening of
    // the file.
    plan->fail_nth(kelb::testing::FaultPlan::Op::Write, 1, true);
    EXPECT_NE(message_of(store_record(*db, "transfer/t", nlohmann::json{{"v", 2}})), "ok");
  }
  plan->clear();
  // Opened by path, without the fault backend, so the answer comes from what the file holds and
  // not from the memory of the handle that failed.
  auto reopened = kelb::DatabaseBuilder().open(path);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().to_string();
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(load_record<nlohmann::json>(*reopened, "transfer/t").value(), (nlohmann::json{{"v", 1}}));
}

TEST(RecordStore, AValueThatDoesNotReadFailsWithTheReadersErrorUnchanged) {
  StoreFixture f;
  ASSERT_TRUE(store_record_bytes(f.db(), "x/1", "{\"a\":1} x").has_value());
  ASSERT_TRUE(store_record_bytes(f.db(), "x/2", "42").has_value());
  EXPECT_EQ(message_of(load_record<nlohmann::json>(f.db(), "x/1")),
            message_of(json::read_json_value("{\"a\":1} x")));
  EXPECT_EQ(message_of(load_record<std::string>(f.db(), "x/2")), message_of(json::read_json_string("42")));
  EXPECT_EQ(message_of(load_record<Lease>(f.db(), "x/2")), message_of(Lease::from_json_text("42")));
  // The comparison above would also hold if both sides accepted the text, so this line requires
  // that 42 really fails as a Lease.
  EXPECT_NE(message_of(load_record<Lease>(f.db(), "x/2")), "ok");
}

TEST(RecordStore, ListingStopsAtTheEndOfThePrefix) {
  StoreFixture f;
  // The keys are near misses of each other. '-' (0x2D) sorts just before '/' (0x2F), so
  // "lease-history/a" comes right before "lease/a", and "leasf" right after "lease/b".
  // "task/repo2/t1" begins with "task/repo" but not with "task/repo/".
  for (const char* key : {"lease-history/a", "lease/a", "lease/b", "leasf", "task/repo/t1", "task/repo/t2",
                          "task/repo2/t1", "task/rep/t0", "w/x"}) {
    // The value is derived from the key, so the listing helper can tell whether each key came back
    // with its own value.
    ASSERT_TRUE(store_record_bytes(f.db(), key, std::string("v:") + key).has_value());
  }
  auto keys_of = [&](std::string_view prefix) {
    std::vector<std::string> keys;
    auto list = list_records(f.db(), prefix);
    EXPECT_TRUE(list.has_value()) << list.error().to_string();
    for (auto& [key, value] : *list) {
      EXPECT_EQ(value, "v:" + key);
      keys.push_back(key);
    }
    return keys;
  };
  EXPECT_EQ(keys_of("lease/"), (std::vector<std::string>{"lease/a", "lease/b"}));
  EXPECT_EQ(keys_of("lease-history/"), (std::vector<std::string>{"lease-history/a"}));
  EXPECT_EQ(keys_of("task/repo/"), (std::vector<std::string>{"task/repo/t1", "task/repo/t2"}));
  // '/' sorts before 'o' and before '2', hence rep, repo, repo2.
  EXPECT_EQ(keys_of("task/"),
            (std::vector<std::string>{"task/rep/t0", "task/repo/t1", "task/repo/t2", "task/repo2/t1"}));
  // "v/" falls between stored keys, with "w/x" following it, while "zzz" lies past the last key.
  // Both must give an empty list and not an error.
  EXPECT_EQ(keys_of("v/"), std::vector<std::string>{});
  EXPECT_EQ(keys_of("zzz"), std::vector<std::string>{});
  EXPECT_EQ(keys_of("").size(), 9u);
}

// A prefix ending in 0xFF bytes has no key just above it of the same length: the listing ends
// after the last key that begins with it, in a read and in a write transaction alike.
TEST(RecordStore, ListingAPrefixEndingInFFBytesStopsAtItsEnd) {
  StoreFixture f;
  const std::vector<std::string> stored = {"y", "y\xff", "y\xff/1", "y\xff\xff", "y\xff\xffz", "z", "\xff", "\xff\xff"};
  for (const std::string& key : stored) ASSERT_TRUE(store_record_bytes(f.db(), key, "v").has_value());
  struct Case {
    std::string prefix;
    std::vector<std::string> keys;
  };
  // For "y\xff" the last byte cannot be raised, so the first key past the range is "z", which is
  // stored to catch an end that is taken as included. For "\xff" and "\xff\xff" no greater key
  // lies outside the prefix, so the listing runs to the end of the table.
  const std::vector<Case> cases = {
      {"y\xff", {"y\xff", "y\xff/1", "y\xff\xff", "y\xff\xffz"}},
      {"y\xff\xff", {"y\xff\xff", "y\xff\xffz"}},
      {"y\xff/", {"y\xff/1"}},
      {"\xff", {"\xff", "\xff\xff"}},
      {"\xff\xff", {"\xff\xff"}},
      {"", stored_in_order(stored)},
  };
  for (const Case& c : cases) {
    // PrintToString escapes the 0xFF bytes, so the trace stays readable.
    SCOPED_TRACE(testing::PrintToString(c.prefix));
    std::vector<std::string> listed;
    auto list = list_records(f.db(), c.prefix);
    ASSERT_TRUE(list.has_value()) << list.error().to_string();
    for (auto& [key, value] : *list) listed.push_back(key);
    EXPECT_EQ(listed, c.keys);
    std::vector<std::string> walked;
    // The visitor gets views, so each key is copied into a string that outlasts the transaction.
    // The walk's status is returned as the result of the work, so a failed walk also fails the
    // check below.
    auto written = write_records(f.db(), [&](RecordWriter& records) -> Status {
      return records.for_each(c.prefix, [&](std::string_view key, std::string_view) -> Status {
        walked.emplace_back(key);
        return {};
      });
    });
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(walked, c.keys);
  }
}

TEST(RecordStore, AWriteSeesItsOwnChangesAndStoresNothingWhenItsWorkFails) {
  StoreFixture f;
  // Each key is stored as its own value, and "runs" shares "run" but not "run/", so it must stay
  // out of the walks.
  for (const char* key : {"run/a", "run/c", "runs", "w/x"}) ASSERT_TRUE(store_record_bytes(f.db(), key, key).has_value());
  auto walk = [](RecordWriter& records, std::string_view prefix) {
    std::vector<std::string> seen;
    auto walked = records.for_each(prefix, [&](std::string_view key, std::string_view value) -> Status {
      seen.push_back(std::string(key) + "=" + std::string(value));
      return {};
    });
    EXPECT_TRUE(walked.has_value());
    return seen;
  };
  // The checks inside are EXPECT because ASSERT returns nothing, which does not fit a lambda that
  // returns a Status.
  auto failed = write_records(f.db(), [&](RecordWriter& records) -> Status {
    TRELM_TRY_VOID(records.put("run/b", "new"));
    TRELM_TRY_VOID(records.remove("run/a"));
    TRELM_TRY_VOID(records.remove("run/never"));  // absent: nothing happens
    EXPECT_EQ(records.get("run/b").value(), std::optional<std::string>("new"));
    EXPECT_EQ(records.get("run/a").value(), std::nullopt);
    // The walk merges the pending changes with what is stored: b is new, a is gone, c is
    // untouched, all in key order.
    EXPECT_EQ(walk(records, "run/"), (std::vector<std::string>{"run/b=new", "run/c=run/c"}));
    return fail("work failed");
  });
  EXPECT_EQ(message_of(failed), "work failed");
  // Read again after the failed write: the removed key is still there and the added one never
  // arrived.
  EXPECT_EQ(raw(f.db(), "run/a"), "run/a");
  EXPECT_EQ(raw(f.db(), "run/b"), "<absent>");
  // The first error of a visitor stops the walk and is the answer.
  int visits = 0;
  auto stopped = write_records(f.db(), [&](RecordWriter& records) {
    return records.for_each("run/", [&](std::string_view, std::string_view) -> Status {
      ++visits;
      return fail("stop");
    });
  });
  EXPECT_EQ(message_of(stopped), "stop");
  // "run/a" and "run/c" are both stored at this point, so a walk that went on after the error
  // would count 2.
  EXPECT_EQ(visits, 1);
  ASSERT_TRUE(remove_record(f.db(), "w/x").has_value());
  EXPECT_EQ(raw(f.db(), "w/x"), "<absent>");
}

TEST(RecordStore, TableScansReadEveryEntryOfEachTableInOrder) {
  StoreFixture f;
  // Stored out of order, each with a value of three bytes, which is the 3 expected after every
  // key.
  for (const char* key : {"b/2", "a/1", "c"}) ASSERT_TRUE(store_record_bytes(f.db(), key, std::string(3, 'v')).has_value());
  std::vector<std::string> seen;
  const TableScan scans[] = {
      {RECORDS_TABLE, [&](std::string_view key, std::uint64_t bytes) { seen.push_back(std::string(key) + ":" + std::to_string(bytes)); }},
  };
  ASSERT_TRUE(scan_tables(f.db(), scans).has_value());
  EXPECT_EQ(seen, (std::vector<std::string>{"a/1:3", "b/2:3", "c:3"}));
  // A table that does not exist is an error, not an empty scan.
  const TableScan missing[] = {{"no_such_table", [](std::string_view, std::uint64_t) {}}};
  EXPECT_NE(message_of(scan_tables(f.db(), missing)), "ok");
}

TEST(RecordStore, ListingCopiesOutliveTheDatabaseHandle) {
  StoreFixture f;
  const std::string big(20000, 'q');  // spans overflow pages
  ASSERT_TRUE(store_record_bytes(f.db(), "b/1", big).has_value());
  auto list = list_records(f.db(), "b/");
  ASSERT_TRUE(list.has_value());
  // The list must own its bytes: views into the database's pages would dangle from here on. The
  // fixture's db() must not be used after this either.
  f.engine->database.reset();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].second, big);
}

TEST(RecordStore, RepositoryIdFreeLooksOnlyForTheRepositoryRecord) {
  StoreFixture f;
  EXPECT_TRUE(ensure_repository_id_free(f.db(), "repo").has_value());
  ASSERT_TRUE(store_record_bytes(f.db(), "w/repo", "{}").has_value());
  // Near misses: the same id under another prefix, and a key that merely begins with "r/repo".
  // Only the exact key may count as taken.
  ASSERT_TRUE(store_record_bytes(f.db(), "r/repository", "{}").has_value());
  EXPECT_TRUE(ensure_repository_id_free(f.db(), "repo").has_value());
  // The value is not parsed; that the key exists is enough.
  ASSERT_TRUE(store_record_bytes(f.db(), "r/repo", "not json at all").has_value());
  EXPECT_EQ(message_of(ensure_repository_id_free(f.db(), "repo")), "repository id already registered");
  // Not checked against the identifier rule.
  EXPECT_TRUE(ensure_repository_id_free(f.db(), "a b/..").has_value());
}

TEST(RecordStore, TypedLoadersCheckTheIdentifierBeforeAnyTransaction) {
  StoreFixture f;
  // 100 bytes is the longest identifier accepted; the 101 bytes in the list below are one too
  // many.
  Workspace ws{.id = std::string(100, 'w'), .repo = "r", .head = "v1"};
  std::string text;
  ws.write_json(text);
  ASSERT_TRUE(store_record_bytes(f.db(), record_key("w", ws.id), text).has_value());
  EXPECT_EQ(f.engine->load_workspace(ws.id).value(), ws);
  EXPECT_EQ(message_of(f.engine->load_workspace("nobody")), "not found: w/nobody");
  EXPECT_EQ(message_of(f.engine->load_revision("v9")), "not found: v/v9");
  EXPECT_EQ(message_of(f.engine->load_repository("r")), "not found: r/r");

  // Without a database, any transaction would crash: the check comes first.
  f.engine->database.reset();
  // One sample for each way to break the rule: empty, too long, the two dot names, a space, and a
  // slash, which would add a further level to the key, as in "w/a/b".
  for (const std::string& bad : {std::string(), std::string(101, 'w'), std::string(".."), std::string("."),
                                 std::string("a b"), std::string("a/b")}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(message_of(f.engine->load_workspace(bad)), "invalid identifier");
    EXPECT_EQ(message_of(f.engine->load_revision(bad)), "invalid identifier");
    EXPECT_EQ(message_of(f.engine->load_repository(bad)), "invalid identifier");
  }
}

TEST(RecordStore, TypedLoadersReadTheirRecords) {
  StoreFixture f;
  // One change carries an entry and the other none, so the round trip has to keep an empty
  // optional apart from a missing name.
  Revision rev{.id = "v1", .repo = "r", .parent = std::nullopt, .base = "abc",
               .changes = {{"a", Entry{"blob", std::string(64, 'a'), "100644", 3}}, {"b", std::nullopt}},
               .message = "m", .timestamp = 7};
  std::string text;
  rev.write_json(text);
  ASSERT_TRUE(store_record_bytes(f.db(), "v/v1", text).has_value());
  EXPECT_EQ(f.engine->load_revision("v1").value(), rev);

  // "[]" is valid JSON but not an object, so the error has to come from the repository's own
  // reader and reach the caller unchanged.
  ASSERT_TRUE(store_record_bytes(f.db(), "r/r", "[]").has_value());
  EXPECT_EQ(message_of(f.engine->load_repository("r")), message_of(Repository::from_json_text("[]")));
}

// Loads of one repository answer its record as it is now stored, whatever earlier loads kept:
// rewritten refs, a text that no longer reads, a removed record, the first text again.
TEST(RecordStore, RepositoryLoadsFollowEveryRewriteOfTheRecord) {
  StoreFixture f;
  // An ASSERT in here leaves only this lambda; the test itself goes on.
  auto store = [&](const Repository& repository) {
    std::string text;
    ASSERT_TRUE(repository.write_json(text).has_value());
    ASSERT_TRUE(store_record_bytes(f.db(), "r/r", text).has_value());
  };
  Repository first{.id = "r", .path = "/src/r", .git_dir = "/src/r/.git", .stored = true,
                   .refs = {{"refs/heads/main", std::string(40, '1')}}, .author_name = "A", .author_email = "a@x",
                   .fetch_source = std::nullopt};
  // The second record both adds a ref and changes an existing one, so a stale or half-updated
  // answer differs from it.
  Repository second = first;
  second.refs["refs/tags/v1"] = std::string(40, '2');
  second.refs["refs/heads/main"] = std::string(40, '3');
  // The second round begins with the record removed and then stores the first text again, so
  // whatever the first round left behind is tested as well.
  for (int round = 0; round < 2; ++round) {
    store(first);
    EXPECT_EQ(f.engine->load_repository("r").value(), first);
    EXPECT_EQ(f.engine->load_repository("r").value(), first);
    store(second);
    EXPECT_EQ(f.engine->load_repository("r").value(), second);
    // This follows a successful load: the unreadable text must give its error and not the last
    // good record.
    ASSERT_TRUE(store_record_bytes(f.db(), "r/r", "[]").has_value());
    EXPECT_EQ(message_of(f.engine->load_repository("r")), message_of(Repository::from_json_text("[]")));
    auto removed = remove_record(f.db(), "r/r");
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(message_of(f.engine->load_repository("r")), "not found: r/r");
  }
  // A copy handed out is the caller's own.
  store(first);
  Repository mine = f.engine->load_repository("r").value();
  // If the returned record shared its refs with a kept one, the next load would come back without
  // them.
  mine.refs.clear();
  EXPECT_EQ(f.engine->load_repository("r").value(), first);
  // A shared record follows rewrites too, and is never changed under its holder.
  std::shared_ptr<const Repository> held = f.engine->load_shared_repository("r").value();
  EXPECT_EQ(*held, first);
  store(second);
  EXPECT_EQ(*f.engine->load_shared_repository("r").value(), second);
  // The holder still sees the first record after the rewrite has been loaded, so a rewrite must
  // lead to a new object and never alter the one handed out.
  EXPECT_EQ(*held, first);
}

TEST(RecordKey, JoinsPrefixAndIdentifier) {
  EXPECT_EQ(record_key("r", "repo"), "r/repo");
  EXPECT_EQ(record_key("w", "a.b"), "w/a.b");
  // The parts are joined with one slash and nothing is checked: an empty identifier gives the bare
  // prefix, the form that the listings take.
  EXPECT_EQ(record_key("v", ""), "v/");
}

}  // namespace
}  // namespace trelm
