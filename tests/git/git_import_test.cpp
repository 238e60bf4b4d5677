#include "git/git_import.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "git/git_store.hpp"
#include "kelb/fault_backend.hpp"
#include "kelb/storage_backend.hpp"
#include "git_fixture.hpp"

namespace trelm {
namespace {

using namespace git_test;

RepositoryPtr open_repo(const std::filesystem::path& p) {
  git_repository* raw = nullptr;
  EXPECT_EQ(git_repository_open(&raw, p.c_str()), 0) << p;
  return RepositoryPtr(raw);
}

std::vector<std::string> git_object_ids(const std::filesystem::path& repo) {
  std::istringstream in(sh(git(repo) + "cat-file --batch-all-objects --batch-check='%(objectname)'"));
  std::vector<std::string> ids;
  for (std::string line; std::getline(in, line);) ids.push_back(line);
  return ids;
}

// The order in which the import stores a small repository's objects: ascending ids (the whole
// repository fits the holding area that orders them).
std::vector<std::string> storing_order(const std::filesystem::path& repo) {
  std::vector<std::string> ids = git_object_ids(repo);
  EXPECT_LT(ids.size(), IMPORT_ORDER_OBJECTS);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The file of a loose object of a repository with a work tree, made writable so that a test can
// damage it.
std::filesystem::path writable_loose_object(const std::filesystem::path& repo, const std::string& id) {
  std::filesystem::path file = repo / ".git/objects" / id.substr(0, 2) / id.substr(2);
  EXPECT_TRUE(std::filesystem::exists(file)) << file;
  std::filesystem::permissions(file, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
  return file;
}

std::vector<std::string> member_ids(kelb::Database& db, const std::string& repo) {
  std::vector<std::string> out;
  auto ids = list_repository_objects(db, repo);
  EXPECT_TRUE(ids);
  for (auto& id : *ids) out.push_back(oid_hex(id));
  return out;
}

// The refs git reports, symbolic references left out, plus HEAD's commit.
std::map<std::string, std::string> git_refs(const std::filesystem::path& repo) {
  std::map<std::string, std::string> refs;
  std::istringstream in(sh(git(repo) + "for-each-ref --format='%(objectname) %(refname) %(symref)'"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream l(line);
    std::string id, name, symref;
    l >> id >> name >> symref;
    if (symref.empty()) refs[name] = id;
  }
  CommandResult head = run(git(repo) + "rev-parse --verify -q HEAD");
  if (head.status == 0) refs["HEAD"] = head.out.substr(0, 40);
  return refs;
}

struct ImportTest : ::testing::Test {
  TempDir dir;
  std::shared_ptr<kelb::Database> db;
  void SetUp() override {
    ensure_libgit2();
    // The user's own configuration must not decide the author fallbacks.
    git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_GLOBAL, (dir.path() / "noconfig").c_str());
    git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_XDG, (dir.path() / "noconfig").c_str());
    git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_SYSTEM, (dir.path() / "noconfig").c_str());
    db = make_database(dir.path() / "workspaces.kelb");
    ASSERT_TRUE(db);
    ASSERT_TRUE(create_git_tables(*db));
  }
  Result<Repository> import(const std::filesystem::path& repo, const std::string& id, int level = 3) {
    Repository record;
    record.id = id;
    RepositoryPtr r = open_repo(repo);
    TRELM_TRY_VOID(import_repository(*db, r.get(), record, level, 600));
    return record;
  }
  // A repository "base" with one commit, then `make` run in the test's directory to make
  // "source" from it, which gets a commit of its own; the source's path.
  std::filesystem::path make_source(const std::string& make) {
    sh(git(dir.path()) + "init -q base");
    write_file(dir.path() / "base" / "a.txt", "kept in the base repository\n");
    sh(git(dir.path() / "base") + "add -A && " + git(dir.path() / "base") + "commit -q -m base");
    sh("cd " + dir.path().string() + " && " + make);
    const std::filesystem::path source = dir.path() / "source";
    write_file(source / "b.txt", "added in the source\n");
    sh(git(source) + "add -A && " + git(source) + "commit -q -m source");
    return source;
  }
  // Imports `source` as `id` with `threads` preparing threads: how many of them read through an
  // object database of their own, or nullopt when the import failed.
  std::optional<std::uint64_t> import_counting_own_databases(git_repository* source, const std::string& id,
                                                             unsigned threads) {
    Repository record;
    record.id = id;
    const std::uint64_t opened = import_detail::preparer_databases_opened();
    auto st = import_repository_until(*db, source, record, 3, MonotonicClock::time_point::max(), MonotonicClock::now,
                                      threads);
    if (!st) {
      ADD_FAILURE() << failure(st);
      return std::nullopt;
    }
    return import_detail::preparer_databases_opened() - opened;
  }
  // Each record equals what git holds for the object.
  void expect_same_objects(const std::filesystem::path& repo, const std::string& id) {
    std::vector<std::string> expected = git_object_ids(repo);
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(member_ids(*db, id), expected);
    std::string batch = sh(git(repo) + "cat-file --batch-all-objects --batch");
    std::size_t pos = 0;
    while (pos < batch.size()) {
      std::size_t eol = batch.find('\n', pos);
      std::istringstream header(batch.substr(pos, eol - pos));
      std::string hex, type;
      std::size_t size;
      header >> hex >> type >> size;
      std::string content = batch.substr(eol + 1, size);
      pos = eol + 1 + size + 1;
      auto loaded = load_git_object(*db, *parse_oid(hex));
      ASSERT_TRUE(loaded) << hex;
      EXPECT_EQ(git_object_type2string(static_cast<git_object_t>(loaded->type)), type);
      EXPECT_EQ(loaded->content, content) << hex;
    }
  }
};

TEST_F(ImportTest, HandMadeRepository) {
  make_hand_repo(dir.path() / "hand");
  auto record = import(dir.path() / "hand", "hand");
  ASSERT_TRUE(record) << failure(record);
  expect_same_objects(dir.path() / "hand", "hand");
  auto expected = git_refs(dir.path() / "hand");
  EXPECT_EQ(record->refs, expected);
  // A symbolic ref repeats its target's entry only; tags are never peeled; HEAD is a commit.
  EXPECT_FALSE(record->refs.contains("refs/remotes/origin/HEAD"));
  EXPECT_EQ(record->refs.at("refs/tags/annotated"), sh(git(dir.path() / "hand") + "rev-parse annotated").substr(0, 40));
  EXPECT_NE(record->refs.at("refs/tags/annotated"), record->refs.at("refs/tags/light"));
  EXPECT_TRUE(record->stored);
  EXPECT_EQ(record->author_name, "trelm");
  EXPECT_EQ(record->author_email, "trelm@localhost");
}

TEST_F(ImportTest, EmptyRepositoryAndConfiguredAuthor) {
  sh(git(dir.path()) + "init -q empty");
  sh(git(dir.path() / "empty") + "config user.name 'Ann Author' && " + git(dir.path() / "empty") +
     "config user.email ann@example.org");
  auto record = import(dir.path() / "empty", "e");
  ASSERT_TRUE(record) << failure(record);
  EXPECT_TRUE(member_ids(*db, "e").empty());
  EXPECT_TRUE(record->refs.empty());
  EXPECT_TRUE(record->stored);
  EXPECT_EQ(record->author_name, "Ann Author");
  EXPECT_EQ(record->author_email, "ann@example.org");
}

TEST_F(ImportTest, DanglingSymbolicRefFailsTheImport) {
  make_hand_repo(dir.path() / "hand");
  sh(git(dir.path() / "hand") + "symbolic-ref refs/heads/dangling refs/heads/nowhere");
  auto record = import(dir.path() / "hand", "hand");
  ASSERT_FALSE(record);
  EXPECT_NE(record.error().to_string().find("refs/heads/nowhere"), std::string::npos) << failure(record);
  EXPECT_NE(record.error().to_string().find("code=NotFound (-3)"), std::string::npos) << failure(record);
}

// Many small loose objects: batches of 256, a passed deadline keeps the committed batches, and
// a second import adds only what is missing (the kept records stay as first written).
struct DeadlineCase {
  int stop_before;       // the clock passes the deadline when asked before this object (1-based)
  std::size_t expected;  // members kept
  unsigned threads;      // preparing threads (0: the machine's default)
};

class ImportDeadline : public ImportTest, public ::testing::WithParamInterface<DeadlineCase> {};

TEST_P(ImportDeadline, KeepsCommittedBatches) {
  std::filesystem::path repo = dir.path() / "many";
  sh(git(dir.path()) + "init -q many");
  for (int i = 0; i < 600; ++i) write_file(repo / ("f" + std::to_string(i)), "file " + std::to_string(i) + "\n");
  sh(git(repo) + "add -A && " + git(repo) + "commit -q -m many");
  std::vector<std::string> all = git_object_ids(repo);
  ASSERT_EQ(all.size(), 602u);

  auto deadline = MonotonicClock::now() + std::chrono::hours(1);
  int asked = 0;
  std::size_t seen_by_reader = 0;
  auto clock = [&] {
    // A reader inside the import's write transaction: it must not wait for the writer.
    seen_by_reader = list_repository_objects(*db, "many")->size();
    return ++asked >= GetParam().stop_before ? deadline : deadline - std::chrono::seconds(1);
  };
  Repository record;
  record.id = "many";
  RepositoryPtr r = open_repo(repo);
  auto st = import_repository_until(*db, r.get(), record, 1, deadline, clock, GetParam().threads);
  EXPECT_EQ(failure(st), "Git import timed out");
  EXPECT_FALSE(record.stored);
  EXPECT_EQ(member_ids(*db, "many").size(), GetParam().expected);
  EXPECT_EQ(seen_by_reader, GetParam().expected);
  std::set<std::string> kept;
  for (auto& id : member_ids(*db, "many")) kept.insert(id);

  auto again = import(repo, "many", 19);
  ASSERT_TRUE(again) << failure(again);
  expect_same_objects(repo, "many");
  for (auto& hex : member_ids(*db, "many")) {
    auto o = load_git_object(*db, *parse_oid(hex));
    auto txn = db->begin_read();
    auto t = txn->open_table(GIT_OBJECTS_TABLE);
    auto v = t->get(hex);
    auto b = (*v)->value();
    std::string stored(reinterpret_cast<const char*>(b.data()), b.size());
    int level = kept.contains(hex) ? 1 : 19;
    std::span<const std::uint8_t> content(reinterpret_cast<const std::uint8_t*>(o->content.data()), o->content.size());
    EXPECT_EQ(stored, *GitObjectRecord::encode(static_cast<git_object_t>(o->type), content, level)) << hex;
  }
}

INSTANTIATE_TEST_SUITE_P(Batches, ImportDeadline,
                         ::testing::Values(DeadlineCase{1, 0, 0}, DeadlineCase{256, 0, 0}, DeadlineCase{257, 256, 0},
                                           DeadlineCase{513, 512, 0}, DeadlineCase{600, 512, 0},
                                           DeadlineCase{257, 256, 1}, DeadlineCase{513, 512, 4}));

// The disk fails in the middle of an import (every write from the second batch on, or every
// sync; or only the sync of the first batch's commit, which runs while the second batch is
// stored): the import reports the failure, and the database reopened afterwards holds every
// object of the batches committed before it, each as git holds it, and no batch in part.
struct FailingDiskCase {
  kelb::testing::FaultPlan::Op op;
  unsigned threads;
  int fail_after = static_cast<int>(IMPORT_BATCH_OBJECTS) + 40;  // objects asked for before the disk fails
  bool sticky = true;                                             // every later call fails too
};
class FailingDiskImport : public ImportTest, public ::testing::WithParamInterface<FailingDiskCase> {};

TEST_P(FailingDiskImport, KeepsTheCommittedBatches) {
  std::filesystem::path repo = dir.path() / "many";
  sh(git(dir.path()) + "init -q many");
  for (int i = 0; i < 600; ++i) write_file(repo / ("f" + std::to_string(i)), "file " + std::to_string(i) + "\n");
  sh(git(repo) + "add -A && " + git(repo) + "commit -q -m many");
  const std::filesystem::path path = dir.path() / "workspaces.kelb";
  db.reset();
  auto plan = std::make_shared<kelb::testing::FaultPlan>();
  {
    auto file = kelb::FileBackend::open(path, {});
    ASSERT_TRUE(file.has_value());
    auto opened = kelb::DatabaseBuilder().open_backend(
        std::make_unique<kelb::testing::FaultBackend>(std::move(*file), plan), false);
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    kelb::Database faulty = std::move(*opened);
    // Asked before each object: the disk fails once the first batch is committed and the
    // second has begun.
    int asked = 0;
    auto clock = [&] {
      if (++asked == GetParam().fail_after) plan->fail_nth(GetParam().op, 1, GetParam().sticky);
      return MonotonicClock::time_point{};
    };
    Repository record;
    record.id = "many";
    RepositoryPtr r = open_repo(repo);
    auto st = import_repository_until(faulty, r.get(), record, 3, MonotonicClock::time_point::max(), clock,
                                      GetParam().threads);
    ASSERT_FALSE(st) << "the import did not see the failing disk";
    EXPECT_FALSE(record.stored);
    // A fault armed within the first batch can strike a sync made in place before that batch's
    // commit is left to sync in the background (a file growth's, or a commit that gives file space
    // back syncs in place): the import then fails at the first batch's end.
    if (GetParam().fail_after > static_cast<int>(IMPORT_BATCH_OBJECTS)) {
      EXPECT_GT(asked, static_cast<int>(IMPORT_BATCH_OBJECTS));
    } else {
      EXPECT_GE(asked, GetParam().fail_after);
    }
    EXPECT_GT(plan->trigger(GetParam().op).failures.load(), 0u);
  }
  plan->clear();
  auto reopened = kelb::DatabaseBuilder().open(path);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().to_string();
  db = std::make_shared<kelb::Database>(std::move(*reopened));
  std::vector<std::string> kept = member_ids(*db, "many");
  // A failed sync may still leave its commit on the disk; a failed write never does.
  const std::size_t durable = GetParam().fail_after > static_cast<int>(IMPORT_BATCH_OBJECTS) ? IMPORT_BATCH_OBJECTS : 0;
  if (GetParam().op == kelb::testing::FaultPlan::Op::Write) {
    EXPECT_EQ(kept.size(), durable);
  } else {
    EXPECT_TRUE(kept.size() == durable || kept.size() == durable + IMPORT_BATCH_OBJECTS) << kept.size();
  }
  // Type and content of every object, as git holds them.
  std::map<std::string, std::pair<std::string, std::string>> objects;
  std::string batch = sh(git(repo) + "cat-file --batch-all-objects --batch");
  for (std::size_t pos = 0; pos < batch.size();) {
    std::size_t eol = batch.find('\n', pos);
    std::istringstream header(batch.substr(pos, eol - pos));
    std::string hex, type;
    std::size_t size;
    header >> hex >> type >> size;
    objects[hex] = {type, batch.substr(eol + 1, size)};
    pos = eol + 1 + size + 1;
  }
  ASSERT_EQ(objects.size(), 602u);
  for (const std::string& hex : kept) {
    auto expected = objects.find(hex);
    ASSERT_NE(expected, objects.end()) << hex;
    auto loaded = load_git_object(*db, *parse_oid(hex));
    ASSERT_TRUE(loaded) << hex;
    EXPECT_EQ(git_object_type2string(static_cast<git_object_t>(loaded->type)), expected->second.first) << hex;
    EXPECT_EQ(loaded->content, expected->second.second) << hex;
  }
  // The import finishes once the disk works again.
  auto again = import(repo, "many");
  ASSERT_TRUE(again) << failure(again);
  expect_same_objects(repo, "many");
}

INSTANTIATE_TEST_SUITE_P(
    Disk, FailingDiskImport,
    ::testing::Values(FailingDiskCase{kelb::testing::FaultPlan::Op::Write, 1},
                      FailingDiskCase{kelb::testing::FaultPlan::Op::Write, 4},
                      FailingDiskCase{kelb::testing::FaultPlan::Op::Sync, 4},
                      FailingDiskCase{kelb::testing::FaultPlan::Op::Sync, 1, 200, false},
                      FailingDiskCase{kelb::testing::FaultPlan::Op::Sync, 4, 200, false}));

TEST_F(ImportTest, DeadlineBeyondTheClockIsNoDeadline) {
  EXPECT_EQ(deadline_after(~0ull), MonotonicClock::time_point::max());
  EXPECT_GT(deadline_after(5), MonotonicClock::now());
  make_hand_repo(dir.path() / "hand");
  Repository record;
  record.id = "hand";
  RepositoryPtr r = open_repo(dir.path() / "hand");
  EXPECT_TRUE(import_repository(*db, r.get(), record, 3, ~0ull));
}

// Two ids importing overlapping repositories at once: every shared object has one record and
// both memberships.
TEST_F(ImportTest, ParallelOverlappingImports) {
  make_hand_repo(dir.path() / "one");
  sh("git clone -q " + quote(dir.path() / "one") + " " + quote(dir.path() / "two"));
  write_file(dir.path() / "two/extra.txt", "extra\n");
  sh(git(dir.path() / "two") + "add -A && " + git(dir.path() / "two") + "commit -q -m extra");
  Result<Repository> a, b;
  std::thread ta([&] { a = import(dir.path() / "one", "one", 1); });
  std::thread tb([&] { b = import(dir.path() / "two", "two", 19); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a) << failure(a);
  ASSERT_TRUE(b) << failure(b);
  expect_same_objects(dir.path() / "one", "one");
  expect_same_objects(dir.path() / "two", "two");
  auto txn = db->begin_read();
  auto objects = txn->open_table(GIT_OBJECTS_TABLE);
  std::set<std::string> union_ids;
  for (auto& id : member_ids(*db, "one")) union_ids.insert(id);
  for (auto& id : member_ids(*db, "two")) union_ids.insert(id);
  EXPECT_EQ(objects->len(), union_ids.size());
}

}  // namespace
}  // namespace trelm

namespace trelm {
namespace {

// One object of 64 MiB ends its batch at once: stopping right after it keeps everything up to it.
TEST_F(ImportTest, LargeObjectEndsItsBatch) {
  std::filesystem::path repo = dir.path() / "big";
  sh(git(dir.path()) + "init -q big");
  write_file(repo / "big.bin", std::string(IMPORT_BATCH_BYTES, 'b'));
  for (int i = 0; i < 40; ++i) write_file(repo / ("s" + std::to_string(i)), std::to_string(i));
  sh(git(repo) + "add -A && " + git(repo) + "commit -q -m big");
  std::string big = sh(git(repo) + "rev-parse HEAD:big.bin").substr(0, 40);
  RepositoryPtr r = open_repo(repo);
  std::vector<std::string> order = storing_order(repo);
  std::size_t pos = std::find(order.begin(), order.end(), big) - order.begin();
  ASSERT_LT(pos + 1, order.size()) << "the large object must not come last";
  auto deadline = MonotonicClock::now() + std::chrono::hours(1);
  std::size_t asked = 0;
  auto clock = [&] { return ++asked > pos + 1 ? deadline : deadline - std::chrono::seconds(1); };
  Repository record;
  record.id = "big";
  EXPECT_EQ(failure(import_repository_until(*db, r.get(), record, 1, deadline, clock)), "Git import timed out");
  EXPECT_EQ(member_ids(*db, "big").size(), pos + 1);
  EXPECT_TRUE(*repository_has_object(*db, "big", *parse_oid(big)));
}

}  // namespace
}  // namespace trelm

namespace trelm {
namespace {

// A damaged object in the middle of the storing order fails the import at its own turn, with
// libgit2's error, after exactly as many deadline checks as objects before it plus one; the full
// batch before it stays, the one it was in is dropped, and after repair a new import completes.
class DamagedImport : public ImportTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(DamagedImport, FailsAtItsTurn) {
  std::filesystem::path repo = dir.path() / "damaged";
  sh(git(dir.path()) + "init -q damaged");
  for (int i = 0; i < 600; ++i) write_file(repo / ("f" + std::to_string(i)), "content " + std::to_string(i) + "\n");
  sh(git(repo) + "add -A && " + git(repo) + "commit -q -m damaged");
  std::vector<std::string> order = storing_order(repo);
  ASSERT_EQ(order.size(), 602u);
  const std::size_t position = 300;  // 0-based: in the second batch
  std::filesystem::path file = writable_loose_object(repo, order[position]);
  std::string original;
  {
    std::ifstream in(file, std::ios::binary);
    original.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_FALSE(original.empty());
  write_file(file, "not a zlib stream at all");

  auto deadline = MonotonicClock::now() + std::chrono::hours(1);
  std::size_t asked = 0;
  auto clock = [&] {
    ++asked;
    return deadline - std::chrono::seconds(1);
  };
  Repository record;
  record.id = "damaged";
  {
    RepositoryPtr r = open_repo(repo);
    auto st = import_repository_until(*db, r.get(), record, 3, deadline, clock, GetParam());
    ASSERT_FALSE(st);
    EXPECT_NE(failure(st).find("class="), std::string::npos) << failure(st);
  }
  EXPECT_EQ(asked, position + 1);
  EXPECT_FALSE(record.stored);
  std::vector<std::string> kept = member_ids(*db, "damaged");
  std::vector<std::string> first_batch(order.begin(), order.begin() + IMPORT_BATCH_OBJECTS);
  std::sort(first_batch.begin(), first_batch.end());
  EXPECT_EQ(kept, first_batch);

  write_file(file, original);
  auto again = import(repo, "damaged");
  ASSERT_TRUE(again) << failure(again);
  expect_same_objects(repo, "damaged");
}

INSTANTIATE_TEST_SUITE_P(PreparingThreads, DamagedImport, ::testing::Values(1u, 2u, 4u));

}  // namespace
}  // namespace trelm

namespace trelm {
namespace {

// A packed repository with delta chains and loose objects beside the pack, imported with one and
// with several preparing threads: the same members and records as git holds, whatever the count.
class PackedImport : public ImportTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(PackedImport, EqualsGit) {
  std::filesystem::path repo = dir.path() / "packed";
  sh(git(dir.path()) + "init -q packed");
  std::string text;
  for (int line = 0; line < 200; ++line) text += "line " + std::to_string(line) + " of a file that changes a little\n";
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 40; ++i)
      write_file(repo / ("d" + std::to_string(i % 5)) / ("f" + std::to_string(i)),
                 text + "round " + std::to_string(round) + " file " + std::to_string(i) + "\n");
    sh(git(repo) + "add -A && " + git(repo) + "commit -q -m round" + std::to_string(round));
  }
  sh(git(repo) + "gc -q --aggressive");
  write_file(repo / "loose.txt", "after the pack\n");
  sh(git(repo) + "add -A && " + git(repo) + "commit -q -m loose");
  ASSERT_NE(sh(git(repo) + "verify-pack -v " + quote(repo / ".git/objects/pack") + "/*.idx").find("chain length"), std::string::npos);

  Repository record;
  record.id = "packed";
  RepositoryPtr r = open_repo(repo);
  auto st = import_repository_until(*db, r.get(), record, 3, MonotonicClock::time_point::max(), MonotonicClock::now,
                                    GetParam());
  ASSERT_TRUE(st) << failure(st);
  expect_same_objects(repo, "packed");
  EXPECT_EQ(record.refs, git_refs(repo));
}

INSTANTIATE_TEST_SUITE_P(PreparingThreads, PackedImport, ::testing::Values(1u, 4u));

// Every entry of a table, key and value bytes.
std::vector<std::pair<std::string, std::string>> table_entries(kelb::Database& db, std::string_view name) {
  std::vector<std::pair<std::string, std::string>> out;
  auto txn = db.begin_read();
  EXPECT_TRUE(txn);
  auto table = txn->open_table(name);
  EXPECT_TRUE(table);
  kelb::TableRange range = table->range_from("");
  while (true) {
    auto entry = range.next();
    EXPECT_TRUE(entry);
    if (!entry || !*entry) break;
    kelb::Bytes key = (*entry)->key.value(), value = (*entry)->value.value();
    out.emplace_back(std::string(reinterpret_cast<const char*>(key.data()), key.size()),
                     std::string(reinterpret_cast<const char*>(value.data()), value.size()));
  }
  return out;
}

// The import as plainly as it can be written: on one thread, each object read at its turn in
// ascending id order and stored with put_git_object, batches committed at 256 objects or 64 MiB;
// `stop_at` (0-based) plays a deadline passed before that object.
Status plain_import(kelb::Database& db, const std::filesystem::path& repo, const std::string& id, int level,
                    std::size_t stop_at = ~std::size_t{0}) {
  RepositoryPtr r = open_repo(repo);
  git_odb* odb_raw = nullptr;
  if (git_repository_odb(&odb_raw, r.get()) < 0) return fail("odb");
  OdbPtr odb(odb_raw);
  std::vector<std::string> order = storing_order(repo);
  std::optional<kelb::WriteTransaction> txn;
  auto begin = [&] {
    auto t = db.begin_write();
    if (t) txn.emplace(std::move(*t));
    return t.has_value();
  };
  if (!begin()) return fail("begin");
  std::uint64_t objects = 0, bytes = 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i == stop_at) return fail("Git import timed out");
    const git_oid oid = *parse_oid(order[i]);
    git_odb_object* raw = nullptr;
    if (git_odb_read(&raw, odb.get(), &oid) < 0) return fail("read");
    OdbObjectPtr object(raw);
    std::span<const std::uint8_t> content(static_cast<const std::uint8_t*>(git_odb_object_data(raw)),
                                          git_odb_object_size(raw));
    TRELM_TRY_VOID(put_git_object(*txn, id, oid, git_odb_object_type(raw), content, level));
    objects += 1;
    bytes += content.size();
    if (objects >= IMPORT_BATCH_OBJECTS || bytes >= IMPORT_BATCH_BYTES) {
      if (!txn->commit()) return fail("commit");
      txn.reset();
      if (!begin()) return fail("begin");
      objects = bytes = 0;
    }
  }
  if (!txn->commit()) return fail("commit");
  return {};
}

// Two repositories sharing most objects, with small blobs and larger ones: a first import stopped
// by the deadline in its second batch, then the whole of both at another level, give exactly the
// tables the plain import gives at each step, every record and membership byte for byte.
class SameAsPlainImport : public ImportTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(SameAsPlainImport, SameTables) {
  std::filesystem::path one = dir.path() / "one", two = dir.path() / "two";
  sh(git(dir.path()) + "init -q one");
  std::mt19937 random(5);
  for (int i = 0; i < 3; ++i) {
    std::string big(200000 + 1000 * i, '\0');
    for (char& c : big) c = static_cast<char>(random() % 251);
    write_file(one / ("big" + std::to_string(i) + ".bin"), big);
  }
  for (int i = 0; i < 400; ++i)
    write_file(one / ("d" + std::to_string(i % 7)) / ("f" + std::to_string(i)), "small " + std::to_string(i) + "\n");
  sh(git(one) + "add -A && " + git(one) + "commit -q -m one");
  for (int i = 0; i < 400; i += 3)
    write_file(one / ("d" + std::to_string(i % 7)) / ("f" + std::to_string(i)), "changed " + std::to_string(i) + "\n");
  sh(git(one) + "add -A && " + git(one) + "commit -q -m changed");
  sh("git clone -q " + quote(one) + " " + quote(two));
  write_file(two / "extra.txt", "only in two\n");
  sh(git(two) + "add -A && " + git(two) + "commit -q -m extra");
  ASSERT_GT(git_object_ids(one).size(), 2 * IMPORT_BATCH_OBJECTS);

  auto plain_db = make_database(dir.path() / "plain.kelb");
  ASSERT_TRUE(plain_db);
  ASSERT_TRUE(create_git_tables(*plain_db));
  auto same_tables = [&] {
    for (std::string_view table : {GIT_OBJECTS_TABLE, GIT_MEMBERS_TABLE}) {
      auto got = table_entries(*db, table), expected = table_entries(*plain_db, table);
      EXPECT_EQ(got.size(), expected.size()) << table;
      EXPECT_TRUE(got == expected) << table;
    }
  };
  const std::size_t stop_at = 300;
  std::size_t asked = 0;
  auto deadline = MonotonicClock::now() + std::chrono::hours(1);
  auto clock = [&] { return ++asked > stop_at ? deadline : deadline - std::chrono::seconds(1); };
  Repository record;
  record.id = "one";
  {
    RepositoryPtr r = open_repo(one);
    EXPECT_EQ(failure(import_repository_until(*db, r.get(), record, 1, deadline, clock, GetParam())),
              "Git import timed out");
  }
  EXPECT_EQ(failure(plain_import(*plain_db, one, "one", 1, stop_at)), "Git import timed out");
  EXPECT_EQ(member_ids(*db, "one").size(), IMPORT_BATCH_OBJECTS);
  same_tables();

  for (const auto& [repo, id] : {std::pair{one, "one"}, std::pair{two, "two"}}) {
    Repository full;
    full.id = id;
    RepositoryPtr r = open_repo(repo);
    auto st = import_repository_until(*db, r.get(), full, 19, MonotonicClock::time_point::max(), MonotonicClock::now,
                                      GetParam());
    ASSERT_TRUE(st) << failure(st);
    ASSERT_TRUE(plain_import(*plain_db, repo, id, 19));
    expect_same_objects(repo, id);
  }
  same_tables();
}

INSTANTIATE_TEST_SUITE_P(PreparingThreads, SameAsPlainImport, ::testing::Values(1u, 4u));

// A record stored under a key stays as it is, whatever is offered after it (a large one too,
// whose pages the replacement frees before it is put back); an absent key takes what is offered.
TEST_F(ImportTest, InsertIfAbsentKeepsTheFirstRecord) {
  std::string large(20000, 'x');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 23);
  {
    auto txn = db->begin_write();
    ASSERT_TRUE(txn);
    {
      auto objects = txn->open_table(GIT_OBJECTS_TABLE);
      ASSERT_TRUE(objects);
      ASSERT_TRUE(import_detail::insert_if_absent(*objects, "small", "first"));
      ASSERT_TRUE(import_detail::insert_if_absent(*objects, "large", large));
      ASSERT_TRUE(import_detail::insert_if_absent(*objects, "small", "second"));
      ASSERT_TRUE(import_detail::insert_if_absent(*objects, "large", "short"));
      ASSERT_TRUE(import_detail::insert_if_absent(*objects, "new", std::string(5000, 'n')));
      EXPECT_EQ(objects->len(), 3u);
    }
    ASSERT_TRUE(txn->commit());
  }
  std::vector<std::pair<std::string, std::string>> expected = {
      {"large", large}, {"new", std::string(5000, 'n')}, {"small", "first"}};
  EXPECT_TRUE(table_entries(*db, GIT_OBJECTS_TABLE) == expected);
}

// The window between the enumeration, the preparing threads and the storing thread.
using import_detail::PreparedObject;
using import_detail::PreparedWindow;

git_oid numbered_oid(std::uint32_t n) {
  git_oid id{};
  for (int i = 0; i < 4; ++i) id.id[i] = static_cast<unsigned char>(n >> (8 * (3 - i)));
  return id;
}

// A window whose objects 0 .. count-1 are enumerated and all taken by preparing threads.
std::vector<PreparedWindow::Work> take_all(PreparedWindow& window, std::uint32_t count) {
  for (std::uint32_t n = 0; n < count; ++n) EXPECT_TRUE(window.add(numbered_oid(n)));
  window.finish(std::nullopt);
  std::vector<PreparedWindow::Work> works;
  for (std::uint32_t n = 0; n < count; ++n) works.push_back(*window.take());
  return works;
}

// Waits up to ten seconds for `done`; false when it never came.
template <class F>
bool eventually(F&& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Stops the window when the test ends; declared after the test's threads, so that a thread left
// waiting by a broken property wakes before it is joined and the test fails instead of hanging.
struct StopOnExit {
  PreparedWindow& window;
  ~StopOnExit() { window.stop(); }
};

// Work on a thread of its own whose end a test waits for with a limit. A thread that never ends
// is left behind, keeping alive what it shares, so the test fails instead of hanging.
class Background {
 public:
  explicit Background(std::function<void()> work)
      : done_(std::make_shared<std::atomic<bool>>(false)), thread_([work = std::move(work), done = done_] {
          work();
          done->store(true);
        }) {}
  ~Background() {
    if (done_->load())
      thread_.join();
    else
      thread_.detach();
  }
  bool ended() { return eventually([&] { return done_->load(); }); }

 private:
  std::shared_ptr<std::atomic<bool>> done_;
  std::thread thread_;
};

// Objects prepared out of order by several threads reach the storing thread in enumeration
// order, and the enumeration never runs more than one batch ahead of the storing thread.
TEST(PreparedWindowTest, HandsOverInOrderOneBatchAhead) {
  PreparedWindow window;
  const std::uint32_t total = 3 * IMPORT_BATCH_OBJECTS + 17;
  std::atomic<std::uint32_t> added{0};
  std::jthread enumerator([&] {
    for (std::uint32_t n = 0; n < total; ++n) {
      if (!window.add(numbered_oid(n))) return;
      added += 1;
    }
    window.finish(std::nullopt);
  });
  ASSERT_TRUE(eventually([&] { return added.load() == IMPORT_BATCH_OBJECTS; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(added.load(), IMPORT_BATCH_OBJECTS) << "the enumeration ran past the window";

  std::vector<std::jthread> preparers;
  for (int t = 0; t < 4; ++t)
    preparers.emplace_back([&, t] {
      while (auto work = window.take()) {
        // Later objects are often done first.
        if ((work->number + t) % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        PreparedObject item;
        item.id = work->id;
        item.size = work->number;
        ASSERT_TRUE(window.reserve(work->number, 1));
        item.reserved = 1;
        window.put(work->number, std::move(item));
      }
    });
  for (std::uint32_t n = 0; n < total; ++n) {
    std::optional<PreparedObject> item = window.pop();
    ASSERT_TRUE(item) << n;
    ASSERT_EQ(oid_hex(item->id), oid_hex(numbered_oid(n)));
    ASSERT_LE(added.load(), n + 1 + IMPORT_BATCH_OBJECTS);
  }
  EXPECT_FALSE(window.pop());
  EXPECT_FALSE(window.take_enumeration_error());
}

// Taking several objects at once gives them in enumeration order, only the ready run that starts
// with the next one and at most as many as asked for, wakes a full enumeration once enough is
// taken, and ends like pop() once everything was taken.
TEST(PreparedWindowTest, TakesTheReadyRunInOrder) {
  PreparedWindow window;
  const std::uint32_t total = IMPORT_BATCH_OBJECTS + 5;
  std::atomic<std::uint32_t> added{0};
  std::jthread enumerator([&] {
    for (std::uint32_t n = 0; n < total; ++n) {
      if (!window.add(numbered_oid(n))) return;
      added += 1;
    }
    window.finish(std::nullopt);
  });
  StopOnExit stop_on_exit{window};
  ASSERT_TRUE(eventually([&] { return added.load() == IMPORT_BATCH_OBJECTS; }));
  std::vector<PreparedWindow::Work> works;
  for (std::uint32_t n = 0; n < IMPORT_BATCH_OBJECTS; ++n) works.push_back(*window.take());
  auto put = [&](std::uint64_t number) {
    PreparedObject item;
    item.id = works[number].id;
    item.size = number;
    window.put(number, std::move(item));
  };
  // 0, 1, 2 and 4 are ready, 3 is not: the run stops before 3, and a limit of 2 stops it sooner.
  for (std::uint64_t n : {4u, 2u, 0u, 1u}) put(n);
  std::deque<PreparedObject> out;
  ASSERT_TRUE(window.pop_ready(out, 2, 0));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].size, 0u);
  EXPECT_EQ(out[1].size, 1u);
  ASSERT_TRUE(window.pop_ready(out, 100, 0));
  ASSERT_EQ(out.size(), 3u) << "only 2 was ready after 1";
  EXPECT_EQ(out[2].size, 2u);
  // Waits for 3, then takes 3 and 4.
  std::jthread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    put(3);
  });
  ASSERT_TRUE(window.pop_ready(out, 100, 0));
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[3].size, 3u);
  EXPECT_EQ(out[4].size, 4u);
  // The enumeration waits while the window is full and goes on once a refill's worth is taken,
  // here by a run that jumps over the point where it may go on (from 251 ahead to 156).
  EXPECT_EQ(added.load(), IMPORT_BATCH_OBJECTS);
  const std::uint64_t taken = 100;
  static_assert(IMPORT_BATCH_OBJECTS - 5 > IMPORT_BATCH_OBJECTS - PreparedWindow::REFILL_OBJECTS &&
                IMPORT_BATCH_OBJECTS - taken < IMPORT_BATCH_OBJECTS - PreparedWindow::REFILL_OBJECTS);
  for (std::uint64_t n = 5; n < taken; ++n) put(n);
  ASSERT_TRUE(window.pop_ready(out, 100, 0));
  ASSERT_EQ(out.size(), taken);
  ASSERT_TRUE(eventually([&] { return added.load() == total; }));
  for (std::uint64_t n = taken; n < IMPORT_BATCH_OBJECTS; ++n) put(n);
  for (std::uint32_t n = IMPORT_BATCH_OBJECTS; n < total; ++n) {
    auto work = window.take();
    ASSERT_TRUE(work);
    works.push_back(*work);
    put(work->number);
  }
  while (window.pop_ready(out, 7, 0)) {
  }
  ASSERT_EQ(out.size(), total);
  for (std::uint32_t n = 0; n < total; ++n) ASSERT_EQ(oid_hex(out[n].id), oid_hex(numbered_oid(n))) << n;
  EXPECT_FALSE(window.pop());
}

// Objects taken in one go keep their bytes in the budget until the storing thread gives them
// back, so a large object waits for them as it waited for them in the window.
TEST(PreparedWindowTest, TakenObjectsHoldTheirBytesUntilReleased) {
  PreparedWindow window;
  const std::vector<PreparedWindow::Work> works = take_all(window, 5);
  const std::uint64_t big = PreparedWindow::MAX_BYTES / 2 + 1;
  ASSERT_TRUE(window.reserve(0, big));
  PreparedObject zero;
  zero.reserved = big;
  window.put(0, std::move(zero));
  std::deque<PreparedObject> out;
  ASSERT_TRUE(window.pop_ready(out, 10, 0));
  ASSERT_EQ(out.size(), 1u);
  // 4 is not the next to store and does not fit beside 0's bytes, which are still held.
  std::atomic<bool> last{false};
  std::jthread waiting([&] {
    EXPECT_TRUE(window.reserve(4, big));
    last = true;
  });
  StopOnExit stop_on_exit{window};
  window.put(1, PreparedObject{});
  ASSERT_TRUE(window.pop_ready(out, 10, 0));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(last.load()) << "taken bytes were given back before the storing thread used them";
  // Giving 0's bytes back lets it go on while 3 is still the next to store.
  window.put(2, PreparedObject{});
  ASSERT_TRUE(window.pop_ready(out, 1, big));
  EXPECT_TRUE(eventually([&] { return last.load(); }));
  EXPECT_EQ(out.size(), 3u);
}

// An object waits for room in the byte budget until an earlier one is stored, except the one the
// storing thread needs next, which may exceed the budget on its own.
TEST(PreparedWindowTest, ByteBudget) {
  PreparedWindow window;
  const std::vector<PreparedWindow::Work> works = take_all(window, 4);
  const std::uint64_t big = PreparedWindow::MAX_BYTES / 2 + 1;

  // Object 1 first: nothing is held, so it fits whatever its size.
  ASSERT_TRUE(window.reserve(1, big));
  // Object 2 does not fit beside it and is not the next to store: it waits.
  std::atomic<bool> second{false};
  std::jthread waiting([&] {
    EXPECT_TRUE(window.reserve(2, big));
    second = true;
  });
  // Object 0 is the next to store: it goes ahead past the budget.
  ASSERT_TRUE(window.reserve(0, big));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(second.load());
  PreparedObject zero;
  zero.reserved = big;
  window.put(0, std::move(zero));
  PreparedObject one;
  one.reserved = big;
  window.put(1, std::move(one));
  // Storing 0 frees its bytes, but 1 still holds more than half: 2 keeps waiting until 1 is
  // stored too and 2 is the next to store.
  ASSERT_TRUE(window.pop());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(second.load());
  ASSERT_TRUE(window.pop());
  EXPECT_TRUE(eventually([&] { return second.load(); }));
}

// Stopping wakes every side: an enumeration waiting for room, a preparation waiting for the
// budget or for work, and the storing thread gets nothing more.
TEST(PreparedWindowTest, StopWakesEverySide) {
  auto shared = std::make_shared<PreparedWindow>();
  PreparedWindow& window = *shared;
  for (std::uint32_t n = 0; n < IMPORT_BATCH_OBJECTS; ++n) ASSERT_TRUE(window.add(numbered_oid(n)));
  auto first = window.take();
  auto second = window.take();
  ASSERT_TRUE(window.reserve(first->number, PreparedWindow::MAX_BYTES));
  std::atomic<int> woken{0};
  std::jthread adder([&] {
    EXPECT_FALSE(window.add(numbered_oid(IMPORT_BATCH_OBJECTS)));
    woken += 1;
  });
  std::jthread reserver([&] {
    EXPECT_FALSE(window.reserve(second->number, 1));
    woken += 1;
  });
  auto stored = std::make_shared<std::atomic<bool>>(true);
  Background storer([shared, stored] {
    std::deque<PreparedObject> out;
    stored->store(shared->pop_ready(out, PreparedWindow::REFILL_OBJECTS, 0));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(woken.load(), 0);
  window.stop();
  EXPECT_TRUE(eventually([&] { return woken.load() == 2; }));
  ASSERT_TRUE(storer.ended()) << "the storing thread was not woken";
  EXPECT_FALSE(stored->load());
  EXPECT_FALSE(window.take());
  EXPECT_FALSE(window.pop());
}

// A preparing thread that cannot hand its object over stops everything, and the storing thread,
// waiting for that object, learns why.
TEST(PreparedWindowTest, FaultReachesTheStoringThread) {
  auto shared = std::make_shared<PreparedWindow>();
  PreparedWindow& window = *shared;
  ASSERT_TRUE(window.add(numbered_oid(0)));
  ASSERT_TRUE(window.take());
  auto popped = std::make_shared<bool>(true);
  Background storer([shared, popped] { *popped = shared->pop().has_value(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  window.fault(Error("Git import failed"));
  ASSERT_TRUE(storer.ended()) << "the storing thread was not woken";
  EXPECT_FALSE(*popped);
  auto fault = window.take_fault();
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->message(), "Git import failed");
}

// Preparers take the queued objects a few at a time: in enumeration order, at most as many as
// asked for and at most half of those queued (at least one), each object exactly once.
TEST(PreparedWindowTest, TakeSomeTakesInOrderAtMostHalfTheQueue) {
  struct Case {
    std::uint32_t queued;
    std::size_t most;
    std::vector<std::size_t> takes;  // the size of every take until the queue is empty
  };
  const Case cases[] = {{1, 4, {1}},
                        {2, 4, {1, 1}},
                        {3, 4, {2, 1}},
                        {8, 4, {4, 2, 1, 1}},
                        {9, 16, {5, 2, 1, 1}},
                        {16, 3, {3, 3, 3, 3, 2, 1, 1}},
                        {8, 0, {1, 1, 1, 1, 1, 1, 1, 1}}};
  for (const Case& c : cases) {
    PreparedWindow window;
    StopOnExit stop_on_exit{window};
    for (std::uint32_t n = 0; n < c.queued; ++n) ASSERT_TRUE(window.add(numbered_oid(n)));
    window.finish(std::nullopt);
    std::vector<PreparedWindow::Work> works;
    std::vector<std::size_t> takes;
    for (std::size_t before = 0; window.take_some(works, c.most); before = works.size()) {
      takes.push_back(works.size() - before);
    }
    EXPECT_EQ(takes, c.takes) << c.queued << " queued, " << c.most << " asked for";
    ASSERT_EQ(works.size(), c.queued);
    for (std::uint32_t n = 0; n < c.queued; ++n) {
      EXPECT_EQ(works[n].number, n);
      EXPECT_EQ(oid_hex(works[n].id), oid_hex(numbered_oid(n)));
    }
  }
}

// Objects numbered in one call wake every preparer they can keep busy, not just one.
TEST(PreparedWindowTest, AddManyWakesEverySleepingPreparer) {
  auto shared = std::make_shared<PreparedWindow>();
  auto taken = std::make_shared<std::atomic<int>>(0);
  auto take = [shared, taken] {
    std::vector<PreparedWindow::Work> works;
    if (shared->take_some(works, 4)) *taken += static_cast<int>(works.size());
  };
  Background first(take);
  Background second(take);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const git_oid ids[] = {numbered_oid(0), numbered_oid(1)};
  ASSERT_TRUE(shared->add_many(ids, 2));
  EXPECT_TRUE(first.ended());
  EXPECT_TRUE(second.ended()) << "a preparer slept on with an object queued";
  EXPECT_EQ(taken->load(), 2);
  shared->stop();
}

// Budget bytes the storing thread gives back wake a preparer waiting for them: before the
// storing thread sleeps for its next object, and when it gives them back before a commit.
TEST(PreparedWindowTest, BytesGivenBackWakeAPreparerWaitingForTheBudget) {
  const std::uint64_t big = PreparedWindow::MAX_BYTES / 2 + 1;
  for (const bool before_sleeping : {true, false}) {
    SCOPED_TRACE(before_sleeping ? "given back by a storing thread that then sleeps" : "given back before a commit");
    auto shared = std::make_shared<PreparedWindow>();
    PreparedWindow& window = *shared;
    const auto works = take_all(window, 3);
    ASSERT_TRUE(window.reserve(0, big));
    PreparedObject zero;
    zero.reserved = big;
    window.put(0, std::move(zero));
    std::deque<PreparedObject> out;
    ASSERT_TRUE(window.pop_ready(out, 10, 0));  // object 0 taken, its bytes still held
    auto fitted = std::make_shared<std::atomic<bool>>(false);
    Background reserver([shared, fitted, big] { fitted->store(shared->reserve(2, big)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(fitted->load()) << "object 2 went past the budget";
    std::optional<Background> storer;
    if (before_sleeping) {
      storer.emplace([shared, big] {
        std::deque<PreparedObject> more;
        shared->pop_ready(more, 10, big);
      });
    } else {
      window.give_back(big);
    }
    EXPECT_TRUE(reserver.ended()) << "the bytes given back did not wake the waiting preparer";
    EXPECT_TRUE(fitted->load());
    window.put(1, PreparedObject{});
    if (storer) {
      EXPECT_TRUE(storer->ended());
    }
    window.stop();
  }
}

// Numbering many objects in one call keeps the window's bound: it queues a full window, waits
// until a refill's worth is stored, queues the rest in order, and a stop wakes it with false.
TEST(PreparedWindowTest, AddManyKeepsTheWindowAndStops) {
  auto shared = std::make_shared<PreparedWindow>();
  PreparedWindow& window = *shared;
  const std::uint32_t total = PreparedWindow::MAX_OBJECTS + 10;
  std::vector<git_oid> listed;
  for (std::uint32_t n = 0; n < total; ++n) listed.push_back(numbered_oid(n));
  auto added = std::make_shared<std::atomic<int>>(-1);
  Background enumerator([shared, listed, added] { added->store(shared->add_many(listed.data(), listed.size())); });
  std::vector<PreparedWindow::Work> works;
  while (works.size() < PreparedWindow::MAX_OBJECTS && window.take_some(works, PreparedWindow::MAX_OBJECTS)) {
  }
  ASSERT_EQ(works.size(), PreparedWindow::MAX_OBJECTS);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(added->load(), -1) << "the enumeration ran past the window";
  for (std::uint32_t n = 0; n < PreparedWindow::REFILL_OBJECTS; ++n) {
    window.put(works[n].number, PreparedObject{});
    ASSERT_TRUE(window.pop());
  }
  ASSERT_TRUE(enumerator.ended()) << "a refill's worth stored did not wake the enumeration";
  EXPECT_EQ(added->load(), 1);
  while (works.size() < total && window.take_some(works, PreparedWindow::MAX_OBJECTS)) {
  }
  ASSERT_EQ(works.size(), total);
  for (std::uint32_t n = 0; n < total; ++n) ASSERT_EQ(oid_hex(works[n].id), oid_hex(numbered_oid(n))) << n;

  // Another full window: the waiting call ends with false on stop.
  auto stopped = std::make_shared<PreparedWindow>();
  auto answer = std::make_shared<std::atomic<int>>(-1);
  Background blocked([stopped, listed, answer] { answer->store(stopped->add_many(listed.data(), listed.size())); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(answer->load(), -1);
  stopped->stop();
  ASSERT_TRUE(blocked.ended()) << "stop did not wake the enumeration";
  EXPECT_EQ(answer->load(), 0);
}

using import_detail::IdOrder;
using import_detail::ReadyRuns;

// A window whose objects 0 .. count-1 are prepared, each holding `bytes` of the budget.
void put_prepared(PreparedWindow& window, std::uint32_t count, std::uint64_t bytes) {
  for (std::uint32_t n = 0; n < count; ++n) ASSERT_TRUE(window.add(numbered_oid(n)));
  window.finish(std::nullopt);
  for (std::uint32_t n = 0; n < count; ++n) {
    auto work = window.take();
    ASSERT_TRUE(work);
    ASSERT_TRUE(window.reserve(work->number, bytes));
    PreparedObject item;
    item.id = work->id;
    item.reserved = bytes;
    window.put(work->number, std::move(item));
  }
}

// The storing thread's runs give every taken object's budget bytes back: those of held objects
// when asked and with the next take, and all of them once the window is empty.
TEST(ReadyRunsTest, GivesTheBudgetBack) {
  PreparedWindow window;
  const std::uint32_t total = 10;
  const std::uint64_t bytes = 1000;
  put_prepared(window, total, bytes);
  IdOrder order(4, ~0ull);
  ReadyRuns runs(window);
  ASSERT_TRUE(runs.fill(order));
  EXPECT_EQ(order.size(), 4u);
  EXPECT_EQ(window.reserved(), total * bytes) << "the run's bytes stay held until given back";
  runs.give_back();
  EXPECT_EQ(window.reserved(), (total - 4) * bytes) << "the four held objects' bytes are given back";
  std::vector<std::string> stored;
  while (true) {
    bool more = runs.fill(order);
    while (auto item = order.take()) stored.push_back(oid_hex(item->id));
    if (!more) break;
  }
  ASSERT_EQ(stored.size(), total);
  for (std::uint32_t n = 0; n < total; ++n) EXPECT_EQ(stored[n], oid_hex(numbered_oid(n))) << n;
  EXPECT_EQ(window.reserved(), 0u) << "bytes of stored objects were never given back";
}

// Once a quarter of the budget is held from a run, it goes back without waiting for the next take.
TEST(ReadyRunsTest, GivesAQuarterOfTheBudgetBackAtOnce) {
  PreparedWindow window;
  const std::uint64_t bytes = PreparedWindow::MAX_BYTES / 8 + 1;
  put_prepared(window, 3, bytes);
  IdOrder order(1, ~0ull);
  ReadyRuns runs(window);
  ASSERT_TRUE(runs.fill(order));
  EXPECT_EQ(window.reserved(), 3 * bytes);
  ASSERT_TRUE(order.take());
  ASSERT_TRUE(runs.fill(order));
  EXPECT_EQ(window.reserved(), bytes) << "two held objects past a quarter of the budget still count";
}

// A fault stops the runs before the next object is held, though the run taken holds more.
TEST(ReadyRunsTest, FaultStopsTheRunAtOnce) {
  PreparedWindow window;
  put_prepared(window, 10, 1);
  IdOrder order(2, ~0ull);
  ReadyRuns runs(window);
  ASSERT_TRUE(runs.fill(order));
  ASSERT_EQ(order.size(), 2u);
  window.fault(Error("Git import failed"));
  ASSERT_TRUE(order.take());
  EXPECT_FALSE(runs.fill(order));
  EXPECT_EQ(order.size(), 1u) << "an object of the run was held after the fault";
  EXPECT_TRUE(window.take_fault());
}

}  // namespace
}  // namespace trelm

namespace trelm {
namespace {

// A loose object whose file holds a sound zlib stream of other content: the read itself refuses
// it (the import does not hash the content again), the import fails with that error, and nothing
// of the batch it was in is stored.
class SwappedContentImport : public ImportTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(SwappedContentImport, IsRefused) {
  std::filesystem::path repo = dir.path() / "swapped";
  sh(git(dir.path()) + "init -q swapped");
  write_file(repo / "a.txt", "the content that a.txt's id names\n");
  write_file(repo / "b.txt", "other content\n");
  sh(git(repo) + "add -A && " + git(repo) + "commit -q -m two");
  std::string a = sh(git(repo) + "rev-parse HEAD:a.txt").substr(0, 40);
  std::string b = sh(git(repo) + "rev-parse HEAD:b.txt").substr(0, 40);
  std::filesystem::copy_file(repo / ".git/objects" / b.substr(0, 2) / b.substr(2), writable_loose_object(repo, a),
                             std::filesystem::copy_options::overwrite_existing);
  ASSERT_NE(run(git(repo) + "fsck --full").status, 0) << "git must see the damage too";

  Repository record;
  record.id = "swapped";
  RepositoryPtr r = open_repo(repo);
  auto st = import_repository_until(*db, r.get(), record, 3, MonotonicClock::time_point::max(), MonotonicClock::now,
                                    GetParam());
  ASSERT_FALSE(st);
  EXPECT_NE(failure(st).find(a), std::string::npos) << failure(st);
  EXPECT_FALSE(record.stored);
  EXPECT_TRUE(member_ids(*db, "swapped").empty());
  EXPECT_EQ(failure(load_git_object(*db, *parse_oid(a))), "Git object missing from kelb");
}

INSTANTIATE_TEST_SUITE_P(PreparingThreads, SwappedContentImport, ::testing::Values(1u, 4u));

// Every preparing thread reads through a database of its own over the source's objects directory,
// and a source that borrows objects from another repository's store (alternates), and a linked
// worktree, whose objects lie in its main repository, are imported whole, as git lists them.
struct BorrowedObjectsCase {
  const char* name;
  const char* make;  // run in the test's directory after "base" has a commit; makes "source"
};

class BorrowedObjectsImport : public ImportTest, public ::testing::WithParamInterface<BorrowedObjectsCase> {};

TEST_P(BorrowedObjectsImport, ImportsEveryObject) {
  const std::filesystem::path source = make_source(GetParam().make);
  for (const unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    const std::string id = std::string("borrowed-") + std::to_string(threads);
    RepositoryPtr r = open_repo(source);
    const auto own = import_counting_own_databases(r.get(), id, threads);
    ASSERT_TRUE(own);
    EXPECT_EQ(*own, threads) << "a preparing thread read through the source's own database";
    ASSERT_GT(git_object_ids(source).size(), 4u);
    expect_same_objects(source, id);
  }
}

INSTANTIATE_TEST_SUITE_P(Sources, BorrowedObjectsImport,
                         ::testing::Values(BorrowedObjectsCase{"Alternates", "git clone -q --shared base source"},
                                           BorrowedObjectsCase{"LinkedWorktree",
                                                               "git -C base worktree add -q ../source"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A source whose database the library builds otherwise than from its directory is read through
// that database alone: one with a backend added after it was opened, as a fetch's is, gets no
// database of its own per thread; and an object that a thread's own database does not find (the
// alternates file changed after the source's database was built) is read through the source's.
TEST_F(ImportTest, ThreadsFallBackToTheSourcesDatabase) {
  const std::filesystem::path source = make_source("git clone -q --shared base source && git init -q empty");
  std::vector<std::string> expected = git_object_ids(source);
  std::sort(expected.begin(), expected.end());

  {
    RepositoryPtr r = open_repo(source);
    git_odb* odb = nullptr;
    ASSERT_EQ(git_repository_odb(&odb, r.get()), 0);
    git_odb_backend* added = nullptr;
    ASSERT_EQ(git_odb_backend_pack(&added, (dir.path() / "empty/.git/objects").c_str()), 0);
    ASSERT_EQ(git_odb_add_backend(odb, added, 1000), 0);
    git_odb_free(odb);
    const auto own = import_counting_own_databases(r.get(), "with-memory", 4);
    ASSERT_TRUE(own);
    EXPECT_EQ(*own, 0u);
    EXPECT_EQ(member_ids(*db, "with-memory"), expected);
  }

  const std::filesystem::path alternates = source / ".git/objects/info/alternates";
  std::ifstream in(alternates);
  const std::string borrowed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  ASSERT_FALSE(borrowed.empty());
  RepositoryPtr r = open_repo(source);
  git_odb* odb = nullptr;
  ASSERT_EQ(git_repository_odb(&odb, r.get()), 0);  // built now, with the base's objects
  git_odb_free(odb);
  write_file(alternates, (dir.path() / "empty/.git/objects").string() + "\n");
  const auto own = import_counting_own_databases(r.get(), "moved", 4);
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, 4u);
  write_file(alternates, borrowed);
  expect_same_objects(source, "moved");
}

// The order in which the storing thread takes objects.
using import_detail::IdOrder;

git_oid oid_of(std::uint32_t n) {
  git_oid id{};
  // Spread over the first bytes, and equal in the first eight for a few, so both parts of the
  // comparison take part.
  id.id[0] = static_cast<unsigned char>(n % 7);
  for (int i = 0; i < 4; ++i) id.id[8 + i] = static_cast<unsigned char>(n >> (8 * (3 - i)));
  return id;
}

// Runs `keys` through an area of `capacity` objects the way the storing thread does: hold while
// not full, then take one.
std::vector<std::string> through(const std::vector<git_oid>& keys, std::size_t capacity, std::uint64_t bytes = ~0ull,
                                 std::size_t record_size = 0) {
  IdOrder order(capacity, bytes);
  std::vector<std::string> out;
  std::size_t next = 0;
  while (true) {
    while (next < keys.size() && !order.full()) {
      PreparedObject item;
      item.id = keys[next++];
      item.record = std::string(record_size, 'r');
      order.hold(std::move(item));
    }
    std::optional<PreparedObject> item = order.take();
    if (!item) break;
    out.push_back(oid_hex(item->id));
  }
  return out;
}

std::vector<std::string> hex_of(const std::vector<git_oid>& keys) {
  std::vector<std::string> out;
  for (const git_oid& k : keys) out.push_back(oid_hex(k));
  return out;
}

// Worked by hand: a holding area of three turns 5 3 8 1 9 2 7 4 6 0 into the ascending runs
// 3 5 8 9 | 1 2 4 6 7 | 0.
TEST(IdOrderTest, AscendingRunsWorkedExample) {
  std::vector<git_oid> in, expected;
  for (std::uint32_t n : {5, 3, 8, 1, 9, 2, 7, 4, 6, 0}) in.push_back(numbered_oid(n));
  for (std::uint32_t n : {3, 5, 8, 9, 1, 2, 4, 6, 7, 0}) expected.push_back(numbered_oid(n));
  EXPECT_EQ(through(in, 3), hex_of(expected));
}

// Every object comes out exactly once, in ascending runs; an area as large as the input sorts it
// completely, and a smaller one gives runs at least as long as the area (but the last).
struct OrderCase {
  std::size_t capacity;
  std::uint64_t bytes;  // of records (each holds 10)
};

class IdOrderRuns : public ::testing::TestWithParam<OrderCase> {};

TEST_P(IdOrderRuns, EveryObjectOnceInAscendingRuns) {
  const std::size_t total = 2000;
  std::vector<git_oid> keys;
  for (std::uint32_t n = 0; n < total; ++n) keys.push_back(oid_of(n));
  std::mt19937 random(7);
  std::shuffle(keys.begin(), keys.end(), random);
  std::vector<std::string> out = through(keys, GetParam().capacity, GetParam().bytes, 10);

  std::vector<std::string> expected = hex_of(keys);
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> sorted_out = out;
  std::sort(sorted_out.begin(), sorted_out.end());
  ASSERT_EQ(sorted_out, expected);

  std::size_t runs = 1, shortest = total;
  std::size_t length = 1;
  for (std::size_t i = 1; i < out.size(); ++i) {
    if (out[i] < out[i - 1]) {
      runs += 1;
      shortest = std::min(shortest, length);
      length = 0;
    }
    length += 1;
  }
  const std::uint64_t bytes = GetParam().bytes;
  const std::size_t area = std::min<std::uint64_t>(GetParam().capacity, bytes / 10 + (bytes % 10 != 0));
  if (runs > 1) {
    EXPECT_GE(shortest, area);  // the last run may be short; all others are not
  }
  EXPECT_LE(runs, total / area + 1);
  if (area >= total) {
    EXPECT_EQ(out, expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Areas, IdOrderRuns,
                         ::testing::Values(OrderCase{1, ~0ull}, OrderCase{50, ~0ull}, OrderCase{500, ~0ull},
                                           OrderCase{2000, ~0ull}, OrderCase{5000, 500}, OrderCase{5000, 20000}));

// The same id twice is handed on once; when one copy could not be read, that failure is kept,
// whichever came first.
TEST(IdOrderTest, SameIdTwiceKeepsTheFailure) {
  for (bool failure_first : {true, false}) {
    IdOrder order(10, ~0ull);
    PreparedObject sound, damaged, other;
    sound.id = damaged.id = numbered_oid(4);
    sound.record = "record";
    damaged.error = Error("damaged copy");
    other.id = numbered_oid(9);
    if (failure_first) {
      order.hold(std::move(damaged));
      order.hold(std::move(sound));
    } else {
      order.hold(std::move(sound));
      order.hold(std::move(damaged));
    }
    order.hold(std::move(other));
    EXPECT_EQ(order.size(), 2u);
    auto first = order.take();
    ASSERT_TRUE(first);
    EXPECT_EQ(oid_hex(first->id), oid_hex(numbered_oid(4)));
    ASSERT_TRUE(first->error) << failure_first;
    EXPECT_EQ(first->error->message(), "damaged copy");
    auto second = order.take();
    ASSERT_TRUE(second);
    EXPECT_EQ(oid_hex(second->id), oid_hex(numbered_oid(9)));
    EXPECT_FALSE(order.take());
  }
}

// The area is full by count or by the bytes of the records it holds, and taking frees both.
TEST(IdOrderTest, FullByCountOrBytes) {
  IdOrder by_count(2, ~0ull);
  IdOrder by_bytes(100, 10);
  for (std::uint32_t n = 0; n < 2; ++n) {
    EXPECT_FALSE(by_count.full());
    EXPECT_FALSE(by_bytes.full());
    PreparedObject a, b;
    a.id = b.id = numbered_oid(n);
    a.record = "x";
    b.record = std::string(5, 'y');
    by_count.hold(std::move(a));
    by_bytes.hold(std::move(b));
  }
  EXPECT_TRUE(by_count.full());
  EXPECT_TRUE(by_bytes.full());
  ASSERT_TRUE(by_count.take());
  ASSERT_TRUE(by_bytes.take());
  EXPECT_FALSE(by_count.full());
  EXPECT_FALSE(by_bytes.full());
}

}  // namespace
}  // namespace trelm
