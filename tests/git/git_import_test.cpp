#include "git/git_import.hpp"

#include <atomic>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include "git/git_store.hpp"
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
  auto st = import_repository_until(*db, r.get(), record, 1, deadline, clock);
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
                         ::testing::Values(DeadlineCase{1, 0}, DeadlineCase{256, 0}, DeadlineCase{257, 256},
                                           DeadlineCase{513, 512}, DeadlineCase{600, 512}));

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
  git_odb* odb = nullptr;
  ASSERT_EQ(git_repository_odb(&odb, r.get()), 0);
  OdbPtr owned(odb);
  std::vector<std::string> order;
  git_odb_foreach(
      odb, [](const git_oid* id, void* p) { static_cast<std::vector<std::string>*>(p)->push_back(oid_hex(*id)); return 0; },
      &order);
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

// A damaged object in the middle of the enumeration fails the import at its own turn, with
// libgit2's error, after exactly as many deadline checks as objects before it plus one; the full
// batch before it stays, the one it was in is dropped, and after repair a new import completes.
TEST_F(ImportTest, DamagedObjectFailsAtItsTurn) {
  std::filesystem::path repo = dir.path() / "damaged";
  sh(git(dir.path()) + "init -q damaged");
  for (int i = 0; i < 600; ++i) write_file(repo / ("f" + std::to_string(i)), "content " + std::to_string(i) + "\n");
  sh(git(repo) + "add -A && " + git(repo) + "commit -q -m damaged");
  std::vector<std::string> order;
  {
    RepositoryPtr r = open_repo(repo);
    git_odb* odb = nullptr;
    ASSERT_EQ(git_repository_odb(&odb, r.get()), 0);
    OdbPtr owned(odb);
    git_odb_foreach(
        odb,
        [](const git_oid* id, void* p) {
          static_cast<std::vector<std::string>*>(p)->push_back(oid_hex(*id));
          return 0;
        },
        &order);
  }
  ASSERT_EQ(order.size(), 602u);
  const std::size_t position = 300;  // 0-based: in the second batch
  std::filesystem::path file = repo / ".git/objects" / order[position].substr(0, 2) / order[position].substr(2);
  ASSERT_TRUE(std::filesystem::exists(file));
  std::string original;
  {
    std::ifstream in(file, std::ios::binary);
    original.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_FALSE(original.empty());
  std::filesystem::permissions(file, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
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
    auto st = import_repository_until(*db, r.get(), record, 3, deadline, clock);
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

}  // namespace
}  // namespace trelm
