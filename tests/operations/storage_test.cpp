/*
 * Checks the answers of storage_info, stats, health and workspace_size. The storage figures are
 * worked out a second time, by listing the database records under each key prefix and by asking
 * git for its object count, so they are not compared with themselves. Directory sizes are compared
 * with sums done by hand. Each test opens its own home first, because the files it needs differ.
 */
#include "operations/storage_ops.hpp"

#include <filesystem>

#include "o2_fixture.hpp"

namespace trelm {
namespace {

using namespace o2_test;
using nlohmann::json;

class StorageTest : public O2Test {
 protected:
  // Records under `prefix`: their number, value bytes and key plus value bytes.
  struct Sum {
    // Both byte sums are kept because some figures count the values alone and others count the
    // keys as well.
    std::uint64_t count = 0, values = 0, records = 0;
  };
  Sum sum(std::string_view prefix) {
    Sum s;
    auto records = list_records(*engine_->database, prefix);
    EXPECT_TRUE(records);
    for (const auto& [key, value] : *records) {
      ++s.count;
      s.values += value.size();
      s.records += key.size() + value.size();
    }
    return s;
  }
};

TEST_F(StorageTest, FiguresEqualIndependentScansAndStatsIsTheSameAnswer) {
  open_home({{"a.txt", "hello\n"}, {"d/b.txt", "bee\n"}});
  create("w1");
  create("w2");
  edit("w1", {{"new.txt", "new content\n"}});
  json info = ok("storage_info", json::object());
  EXPECT_EQ(info, ok("stats", json::object()));

  EXPECT_EQ(info["blobs"], sum("b/").count);
  // Blob bytes are values only, whereas the manifest, revision and workspace figures below include
  // the keys.
  EXPECT_EQ(info["compressed_blob_bytes"], sum("b/").values);
  EXPECT_EQ(info["base_manifests"], sum("m/").count);
  EXPECT_EQ(info["base_entries"], sum("t/").count);
  // Both workspaces start from the same commit and share its two entries; a copy for each
  // workspace would give 4.
  EXPECT_EQ(info["base_entries"], 2u);
  EXPECT_EQ(info["base_manifest_bytes"], sum("m/").records + sum("t/").records);
  EXPECT_EQ(info["repositories"], 1u);
  EXPECT_EQ(info["revisions"], sum("v/").count);
  // Two creations and one edit, each adding one revision.
  EXPECT_EQ(info["revisions"], 3u);
  EXPECT_EQ(info["revision_record_bytes"], sum("v/").records);
  EXPECT_EQ(info["workspaces"], 2u);
  EXPECT_EQ(info["workspace_record_bytes"], sum("w/").records);
  // Every object of the source repository is stored once.
  const std::string objects = git_out(repo_, "cat-file --batch-all-objects --batch-check | wc -l");
  // The command prints one line per object. stoull skips leading blanks, so padding in the output
  // of wc does no harm.
  EXPECT_EQ(info["git_objects"], std::stoull(objects));
  EXPECT_GT(info["compressed_git_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(info["database_file_bytes"], std::filesystem::file_size(temp_.path() / "home" / "workspaces.kelb"));
  EXPECT_EQ(info["compression_level"], 3);
  EXPECT_EQ(info["scope"], "daemon");
  EXPECT_EQ(info["sharing"]["remote_url_deduplication"], false);
  ASSERT_EQ(info["accounting_notes"].size(), 5u);
  EXPECT_EQ(info["accounting_notes"][4],
            "Different repository registrations have separate base manifests, even for the same path or remote URL");

  // Records of other kinds count nowhere; one new blob counts once with its stored bytes.
  ASSERT_TRUE(store_record_bytes(*engine_->database, "task/t1", "{\"x\":1}"));
  ASSERT_TRUE(store_record_bytes(*engine_->database, "lease/l1", "{}"));
  json after = ok("storage_info", json::object());
  // database_file_bytes is not in this list, since additional records may make the file grow.
  for (const char* key : {"blobs", "base_entries", "revisions", "workspaces", "repositories", "git_objects",
                          "compressed_blob_bytes", "revision_record_bytes", "workspace_record_bytes"}) {
    EXPECT_EQ(after[key], info[key]) << key;
  }
  // Made here to learn the oid; the edit below stores the same content under that same key.
  auto blob = engine_->make_blob_entry("another\n", "100644");
  ASSERT_TRUE(blob);
  edit("w2", {{"x.txt", "another\n"}});
  json more = ok("storage_info", json::object());
  EXPECT_EQ(more["blobs"], info["blobs"].get<std::uint64_t>() + 1);
  auto stored = load_record_bytes(*engine_->database, "b/" + blob->entry.oid);
  // Two separate conditions: the read succeeded, and the record exists.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(more["compressed_blob_bytes"], info["compressed_blob_bytes"].get<std::uint64_t>() + (*stored)->size());
}

TEST_F(StorageTest, HealthAnswersTheStartUpState) {
  open_home({{"a.txt", "a\n"}});
  json health = ok("health", json::object());
  // The home was created just now, so there was no earlier state to recover.
  EXPECT_EQ(health["recovery"]["state"], "new");
  EXPECT_EQ(health["schema"], 2);
  EXPECT_EQ(health["version"], "0.3.1");
  EXPECT_EQ(health["compression_level"], 3);
}

TEST_F(StorageTest, WorkspaceSizeRowsRootFirstTiesByPathAndPaging) {
  open_home({{"top.txt", "12345"},          // 5
             {"b/x.txt", "123"},            // 3
             {"a/y.txt", "12"},             // a: 2 + 1
             {"a/deep/z.txt", "1"},         // a/deep: 1
             {"c/w.txt", "123"}});          // 3, ties with b
  // The comma expression creates the workspace and then yields its name, so it exists by the time
  // the call is made.
  json size = ok("workspace_size", {{"workspace", (create("w"), "w")}});
  // A row sums everything below its directory: the root has 5 + 3 + 2 + 1 + 3 = 14 bytes, and "a"
  // has 2 + 1 = 3, including a/deep. After the root, larger sizes come first, and the three rows
  // of 3 bytes are ordered by path.
  const json expected = json::array({
      json{{"files", 5}, {"logical_bytes", 14}, {"path", ""}},
      json{{"files", 2}, {"logical_bytes", 3}, {"path", "a"}},
      json{{"files", 1}, {"logical_bytes", 3}, {"path", "b"}},
      json{{"files", 1}, {"logical_bytes", 3}, {"path", "c"}},
      json{{"files", 1}, {"logical_bytes", 1}, {"path", "a/deep"}},
  });
  EXPECT_EQ(size["directories"], expected);
  EXPECT_EQ(size["total"], 5);
  EXPECT_EQ(size["revision"], load("w").head);
  EXPECT_EQ(size["note"], "logical snapshot sizes; shared Git/blob bytes are not per-workspace physical allocation");

  json page = ok("workspace_size", {{"workspace", "w"}, {"offset", 2}, {"limit", 2}});
  // The root row counts towards the offset, so skipping two rows leaves "b" and "c". The total
  // stays that of the full list.
  EXPECT_EQ(page["directories"], json::array({expected[2], expected[3]}));
  EXPECT_EQ(page["total"], 5);
  // An offset equal to the total is answered with an empty page, not with an error.
  json beyond = ok("workspace_size", {{"workspace", "w"}, {"offset", 5}});
  EXPECT_EQ(beyond["directories"], json::array());
  EXPECT_EQ(beyond["total"], 5);

  // Every file deleted: no rows at all, not even the root.
  edit("w", {{"top.txt", std::nullopt}, {"b/x.txt", std::nullopt}, {"a/y.txt", std::nullopt},
             {"a/deep/z.txt", std::nullopt}, {"c/w.txt", std::nullopt}});
  json empty = ok("workspace_size", {{"workspace", "w"}});
  EXPECT_EQ(empty["directories"], json::array());
  EXPECT_EQ(empty["total"], 0);
}

}  // namespace
}  // namespace trelm
