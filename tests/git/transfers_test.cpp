/*
 * Checks the life of a transfer from begin_transfer to its removal, directly or by
 * cleanup_pending_transfers. Each transfer has two halves that must agree: a "transfer/<id>"
 * record in the database and a directory under transfers/ whose owner file holds the id. The tests
 * create or damage one half and then check both, since a failed removal must keep the record for a
 * later cleanup to retry.
 */
#include "git/transfers.hpp"

#include <functional>

#include "platform/system.hpp"
#include "transfers_fixture.hpp"

namespace trelm {
namespace {

using namespace transfer_test;

struct TransfersTest : EngineFixture {};

TEST_F(TransfersTest, BeginMakesRecordDirectoryAndOwner) {
  auto t = begin_transfer(*engine, "r", true);
  ASSERT_TRUE(t) << failure(t);
  // 16 random bytes written as hex digits without dashes.
  EXPECT_EQ(t->id.size(), 32u);
  EXPECT_EQ(t->directory, engine->home / "transfers" / t->id);
  std::ifstream owner(t->directory / "owner", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(owner)), {});
  // The file holds the bare id; the removal table below shows that even a trailing newline makes
  // it a mismatch.
  EXPECT_EQ(text, t->id);
  auto record = load_record<nlohmann::json>(*engine->database, "transfer/" + t->id);
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["operation"], "fetch");
  EXPECT_EQ((*record)["repo"], "r");
  EXPECT_TRUE((*record)["created"].is_number_unsigned());
  // A nested file, so that removal has to work on a filled directory tree.
  write_file(t->directory / "pack/objects/x", "data");
  ASSERT_TRUE(remove_transfer_directory(*engine, t->id));
  EXPECT_FALSE(fs::exists(t->directory));
  EXPECT_TRUE(transfer_records().empty());
  // The last argument decides whether the record carries "operation": true stored "fetch" above,
  // false leaves the key out.
  auto clone = begin_transfer(*engine, "r", false);
  ASSERT_TRUE(clone);
  EXPECT_FALSE(load_record<nlohmann::json>(*engine->database, "transfer/" + clone->id)->contains("operation"));
}

// How removal treats what it finds in the directory.
TEST_F(TransfersTest, RemovalTable) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&, const std::string&)> prepare;
    std::string error;  // empty: removed
    bool directory_stays;
  };
  std::vector<Case> cases = {
      {"owned", [](const fs::path& d, const std::string& id) { write_file(d / "owner", id); write_file(d / "f", "x"); },
       "", false},
      {"owner mismatch", [](const fs::path& d, const std::string&) {
         write_file(d / "owner", "0123456789abcdef0123456789abcdef");
         write_file(d / "f", "x");
       }, "transfer ownership mismatch", true},
      {"owner with line end", [](const fs::path& d, const std::string& id) { write_file(d / "owner", id + "\n"); },
       "transfer ownership mismatch", true},
      {"empty unmarked", [](const fs::path& d, const std::string&) { fs::create_directories(d); }, "", false},
      {"unmarked with files", [](const fs::path& d, const std::string&) { write_file(d / "f", "x"); },
       "unmarked transfer contains files", true},
      {"missing", [](const fs::path&, const std::string&) {}, "", false},
  };
  for (const Case& c : cases) {
    // A new id for each case, so directories that earlier cases leave behind don't interfere.
    std::string id = platform::to_hex(*platform::random_uuid_v4());
    fs::path d = engine->home / "transfers" / id;
    // The record is stored by hand instead of through begin_transfer, so the directory contains
    // just what prepare puts there, or doesn't exist.
    ASSERT_TRUE(store_record(*engine->database, "transfer/" + id, nlohmann::json{{"created", 1}, {"repo", "r"}}));
    c.prepare(d, id);
    Status s = remove_transfer_directory(*engine, id);
    EXPECT_EQ(s ? "" : s.error().to_string(), c.error) << c.name;
    EXPECT_EQ(fs::exists(d), c.directory_stays) << c.name;
    // The record goes exactly when removal succeeds, which includes the case where the directory
    // was already missing.
    EXPECT_EQ(load_record_bytes(*engine->database, "transfer/" + id)->has_value(), !c.error.empty()) << c.name;
  }
  EXPECT_EQ(remove_transfer_directory(*engine, "../x").error().to_string(), "invalid identifier");
}

TEST_F(TransfersTest, LimitCountsPendingRecords) {
  engine->config.max_temporary_copies = 2;
  ASSERT_TRUE(begin_transfer(*engine, "r", false));
  ASSERT_TRUE(begin_transfer(*engine, "r", false));
  // The refused third call must leave nothing behind, so both counts below stay at 2.
  auto third = begin_transfer(*engine, "r", false);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().to_string(), "pending transfer cleanup limit reached; inspect temporary_list");
  EXPECT_EQ(transfer_records().size(), 2u);
  EXPECT_EQ(transfers_entries(), 2u);
}

TEST_F(TransfersTest, CleanupRetriesAndNotesFailures) {
  auto good = begin_transfer(*engine, "r", false);
  auto bad = begin_transfer(*engine, "r", true);
  ASSERT_TRUE(good && bad);
  // The wrong owner makes removal of this transfer fail, while the other one can still be removed.
  write_file(bad->directory / "owner", "someone else");

  {
    // A running transfer holds the lock: nothing is touched.
    PoisonableMutex::Guard running(engine->transfer);
    // With the lock taken, cleanup returns success without waiting; blocking here would hang the
    // test, as this same thread holds the guard.
    ASSERT_TRUE(cleanup_pending_transfers(*engine));
    EXPECT_EQ(transfer_records().size(), 2u);
    EXPECT_TRUE(fs::exists(good->directory));
  }
  ASSERT_TRUE(cleanup_pending_transfers(*engine));
  EXPECT_FALSE(fs::exists(good->directory));
  EXPECT_TRUE(fs::exists(bad->directory));
  ASSERT_EQ(transfer_records(), std::vector<std::string>{"transfer/" + bad->id});
  // The failure is added to the existing record, whose other fields such as "operation" survive.
  auto record = load_record<nlohmann::json>(*engine->database, "transfer/" + bad->id);
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["cleanup_error"], "transfer ownership mismatch");
  EXPECT_EQ((*record)["operation"], "fetch");
  // Through the engine's services as start-up and the sweep call it.
  write_file(bad->directory / "owner", bad->id);
  // With the owner file restored the retry succeeds, so an earlier cleanup_error doesn't bar a
  // transfer from removal.
  ASSERT_TRUE(engine->services->cleanup_pending_transfers(*engine));
  EXPECT_TRUE(transfer_records().empty());
  EXPECT_EQ(transfers_entries(), 0u);
}

TEST_F(TransfersTest, LinkInPathIsRefused) {
  fs::create_directories(dir.path() / "elsewhere");
  // The link is placed before the first transfer, where the transfers directory would otherwise
  // be.
  fs::create_directory_symlink(dir.path() / "elsewhere", engine->home / "transfers");
  auto t = begin_transfer(*engine, "r", false);
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().to_string().find("symlink in physical path"), std::string::npos) << t.error().to_string();
  // Nothing may have been written through the link before the refusal.
  EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
}

}  // namespace
}  // namespace trelm
