// The daemon's files_read reply is written straight as text, and every workspace-scoped call may
// take its tree from the tree cache: the replies must be byte for byte those of the in-process
// value of a call that built everything afresh, for reads of every form and for every page of
// searches, also after an edit, after a drop and re-creation of the same name and after a
// restore, with the caches on and off; and the text reads are the lines they select.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../operations/file_fixture.hpp"
#include "daemon_test_support.hpp"
#include "engine/daemon_state.hpp"
#include "engine/engine.hpp"
#include "engine/record_store.hpp"
#include "front/daemon.hpp"
#include "git/git_services.hpp"
#include "git/git_store.hpp"

namespace trelm {
namespace {

using nlohmann::json;

// The text files of the fixture, whose reads the test also works out for itself.
std::vector<std::pair<std::string, std::string>> text_files() {
  std::string crlf;
  for (int i = 1; i <= 30; ++i) crlf += "crlf \xc3\xa9 line " + std::to_string(i) + " q\r\n";
  return {
      {"a.txt", "alpha one\nbeta two\ngamma three\ndelta four\nomega five\n"},
      // Before a.txt in path order: a search's first match tells whether its case was folded.
      {"Upper.txt", "ALPHA at the base\n"},
      {"no-ending.txt", "first q\nlast q"},
      {"mixed.txt", "lf q\ncrlf q\r\nlf again\ncrlf again q\r\nlone \r cr q\n\r\nend q\r\n"},
      {"empty.txt", ""},
      {"escapes.txt", "quote \"q\"\nback\\slash\nctl \x01\x1f\b\f\t q\nDEL \x7f\n"},
      {"utf8.txt", "caf\xc3\xa9 q\n\xe6\x97\xa5\xe6\x9c\xac q\n\xf0\x9f\x98\x80 q\n"},
      // Longer than the output budget of 256 bytes, with a 2-byte character across the cut.
      {"wide.txt", std::string(255, 'w') + "\xc3\xa9 q\n" + std::string(300, 'v') + " q\r\n"},
      // CRLF lines, more than the budget in all: a selection of them is joined without the "\r"s.
      {"crlf.txt", crlf},
      {"crlf-end.txt", crlf + "no ending \r"},
  };
}

void read_files(const std::filesystem::path& r) {
  using file_test::write_file;
  for (const auto& [path, text] : text_files()) write_file(r / path, text);
  write_file(r / "nul.txt", std::string("te\0xt q\n", 8));
  write_file(r / "latin1.txt", "caf\xe9 q\n");
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>((i * 37) & 0xFF));
  write_file(r / "dir/bytes.bin", bytes);
  write_file(r / "dir/one.bin", "\x80");
  write_file(r / "dir/two.bin", "\xff\xfe");
  write_file(r / "dir/q\"uo'te \xc3\xa9.txt", "q one\nq two\n");
  write_file(r / "large.txt", std::string(5000, 'q') + "\n");  // over max_file_bytes
  std::string many;
  for (int i = 1; i <= 40; ++i) many += "line " + std::to_string(i) + " q\n";
  write_file(r / "many.txt", many);
}

Config read_config() {
  Config config;
  config.max_file_bytes = 4000;
  config.max_output_bytes = 256;
  return config;
}

struct ReplyFixture {
  file_test::FileFixture files{read_files, read_config()};
  DaemonState state{read_config(), files.engine};

  Engine& engine() { return *files.engine; }

  // The reply of the in-process value, built afresh: no kept tree or hash, no kept search position.
  std::string fresh_reply(std::string_view operation, const json& arguments) {
    engine().keep_computed_values(false);
    engine().search_positions.clear();
    Result<json> value = engine().call(operation, arguments);
    engine().keep_computed_values(true);
    if (!value) return json{{"error", value.error().to_string()}}.dump(-1, ' ', false, json::error_handler_t::replace);
    return result_reply(std::move(*value));
  }

  std::string daemon_reply(std::string_view operation, const json& arguments) {
    std::atomic<bool> shutdown{false};
    return handle_daemon_request(testing::request_body(operation, arguments), state, shutdown);
  }

  std::string head() { return json::parse(daemon_reply("workspace_info", {{"workspace", "w"}}))["result"]["revision"]; }
};

std::vector<json> read_cases() {
  return {
      {{"path", "a.txt"}},
      {{"path", "a.txt"}, {"start_line", 2}, {"line_count", 2}},
      {{"path", "a.txt"}, {"start_line", 0}, {"line_count", 1}},
      {{"path", "a.txt"}, {"start_line", 5}},
      {{"path", "a.txt"}, {"start_line", 6}},
      {{"path", "a.txt"}, {"start_line", 99}},
      {{"path", "a.txt"}, {"line_count", 0}},
      {{"path", "a.txt"}, {"line_count", 50000}},
      {{"path", "a.txt"}, {"binary", "true"}},
      {{"path", "a.txt"}, {"binary", true}},
      {{"path", "no-ending.txt"}},
      {{"path", "no-ending.txt"}, {"start_line", 2}},
      {{"path", "mixed.txt"}},
      {{"path", "mixed.txt"}, {"start_line", 2}, {"line_count", 1}},
      {{"path", "mixed.txt"}, {"start_line", 2}, {"line_count", 2}},
      {{"path", "mixed.txt"}, {"start_line", 3}, {"line_count", 1}},
      {{"path", "mixed.txt"}, {"start_line", 3}, {"line_count", 3}},
      {{"path", "mixed.txt"}, {"start_line", 5}, {"line_count", 3}},
      {{"path", "mixed.txt"}, {"binary", true}},
      {{"path", "empty.txt"}},
      {{"path", "empty.txt"}, {"binary", true}},
      {{"path", "escapes.txt"}},
      {{"path", "escapes.txt"}, {"start_line", 3}, {"line_count", 1}},
      {{"path", "utf8.txt"}},
      {{"path", "wide.txt"}},
      {{"path", "wide.txt"}, {"start_line", 2}},
      {{"path", "wide.txt"}, {"binary", true}},
      {{"path", "wide.txt"}, {"line_count", 1}},
      {{"path", "crlf.txt"}},
      {{"path", "crlf.txt"}, {"start_line", 3}, {"line_count", 13}},
      {{"path", "crlf.txt"}, {"start_line", 3}, {"line_count", 14}},
      {{"path", "crlf.txt"}, {"start_line", 3}, {"line_count", 15}},
      {{"path", "crlf.txt"}, {"start_line", 29}},
      {{"path", "crlf-end.txt"}, {"start_line", 28}},
      {{"path", "crlf-end.txt"}, {"start_line", 31}},
      {{"path", "nul.txt"}},
      {{"path", "latin1.txt"}},
      {{"path", "latin1.txt"}, {"binary", true}},
      {{"path", "dir/bytes.bin"}},
      {{"path", "dir/bytes.bin"}, {"binary", true}},
      {{"path", "dir/one.bin"}, {"binary", true}},
      {{"path", "dir/two.bin"}, {"binary", true}},
      {{"path", "dir/q\"uo'te \xc3\xa9.txt"}},
      {{"path", "many.txt"}, {"start_line", 30}, {"line_count", 20}},
      {{"path", "large.txt"}},
      {{"path", "missing.txt"}},
      {{"path", "dir"}},
      {{"path", "/abs"}},
      {{"path", "a/../b"}},
      {{"path", 5}},
      {},
  };
}

// Every read of the table, as the daemon answers it twice (the second time from the kept tree,
// or built again with the cache off) and as the fresh value's reply.
void expect_reads_alike(ReplyFixture& f, const std::string& what) {
  std::size_t trees = 0;
  std::size_t hashes = 0;
  std::size_t decoded = 0;
  std::size_t records = 0;
  std::size_t members = 0;
  const auto& services = dynamic_cast<const GitServices&>(*f.engine().services);
  for (json arguments : read_cases()) {
    arguments["workspace"] = "w";
    const std::string expected = f.fresh_reply("files_read", arguments);
    for (const bool kept : {true, false}) {
      f.engine().keep_computed_values(kept);
      for (int twice = 0; twice < 2; ++twice) {
        EXPECT_EQ(f.daemon_reply("files_read", arguments), expected)
            << what << ", " << arguments.dump() << ", kept values " << kept;
      }
      if (kept) {
        trees = std::max(trees, f.engine().tree_cache.size());
        hashes = std::max(hashes, f.engine().git_blob_hashes.size());
        decoded = std::max(decoded, services.decoded_objects.size());
        records = std::max(records, f.engine().workspace_records.size());
        members = std::max(members, services.known_members.size());
      }
    }
    f.engine().keep_computed_values(true);
  }
  // The second of each pair came from what the first kept.
  EXPECT_GT(trees, 0u) << what << ": the daemon's calls keep their tree";
  EXPECT_GT(hashes, 0u) << what << ": and the hashes of the Git blobs they read";
  EXPECT_GT(decoded, 0u) << what << ": and the Git blobs as decoded";
  EXPECT_GT(records, 0u) << what << ": and the workspace's records";
  EXPECT_GT(members, 0u) << what << ": and the memberships of the Git blobs";
}

// What a text read answers, worked out apart from the daemon's reader: the text split at "\n",
// a "\r" before each "\n" dropped, the selected lines joined by "\n" and cut back to the budget
// and then to the start of a character.
struct ExpectedRead {
  std::string content;
  std::uint64_t start_line = 1;
  std::uint64_t total_lines = 0;
  bool truncated = false;
  bool trailing_newline = false;
};

ExpectedRead expected_read(const std::string& text, const json& arguments, std::size_t budget) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) {
      lines.push_back(text.substr(at));
      break;
    }
    std::string line = text.substr(at, end - at);
    if (line.ends_with('\r')) line.pop_back();
    lines.push_back(line);
    at = end + 1;
  }
  const auto number = [&](const char* name, std::uint64_t fallback) {
    return arguments.contains(name) && arguments[name].is_number_integer() && arguments[name] >= 0
               ? arguments[name].get<std::uint64_t>()
               : fallback;
  };
  ExpectedRead read;
  read.start_line = std::max<std::uint64_t>(number("start_line", 1), 1);
  const std::uint64_t count = std::min<std::uint64_t>(number("line_count", 200), 10000);
  for (std::uint64_t n = read.start_line; n < read.start_line + count && n <= lines.size(); ++n) {
    if (n != read.start_line) read.content += '\n';
    read.content += lines[n - 1];
  }
  if (read.content.size() > budget) {
    std::size_t cut = budget;
    while (cut > 0 && (static_cast<unsigned char>(read.content[cut]) & 0xC0) == 0x80) --cut;
    read.content.resize(cut);
    read.truncated = true;
  }
  read.total_lines = lines.size();
  read.trailing_newline = text.ends_with('\n');
  return read;
}

// The text reads of the table against what they should answer, as the daemon gives them: the
// fresh value shares the reader with the daemon's written reply, so their agreement alone would
// not show a fault in it.
TEST(ReadReply, TextReadsAnswerTheirLines) {
  ReplyFixture f;
  ASSERT_TRUE(f.files.engine);
  std::size_t checked = 0;
  std::size_t cut = 0;
  for (const auto& [path, text] : text_files()) {
    for (json arguments : read_cases()) {
      if (!arguments.contains("path") || arguments["path"] != path || arguments.contains("binary")) continue;
      arguments["workspace"] = "w";
      const json reply = json::parse(f.daemon_reply("files_read", arguments));
      ASSERT_TRUE(reply.contains("result")) << arguments.dump() << ": " << reply.dump();
      const ExpectedRead expected = expected_read(text, arguments, read_config().max_output_bytes);
      const json& result = reply["result"];
      EXPECT_EQ(result["content"], expected.content) << arguments.dump();
      EXPECT_EQ(result["start_line"], expected.start_line) << arguments.dump();
      EXPECT_EQ(result["total_lines"], expected.total_lines) << arguments.dump();
      EXPECT_EQ(result["truncated"], expected.truncated) << arguments.dump();
      EXPECT_EQ(result["trailing_newline"], expected.trailing_newline) << arguments.dump();
      ++checked;
      cut += expected.truncated;
    }
  }
  EXPECT_GE(checked, 25u);
  EXPECT_GE(cut, 4u);
}

std::vector<json> search_cases() {
  return {
      {{"pattern", "q"}, {"context", 0}, {"limit", 7}},
      {{"pattern", "q"}, {"context", 2}, {"limit", 3}},
      {{"pattern", "q$"}, {"glob", "dir/**"}, {"limit", 1}},
      {{"pattern", "^line [0-9]+ q"}, {"glob", "*.txt"}, {"context", 1}, {"limit", 9}},
      {{"pattern", "ALPHA|EDITED"}, {"ignore_case", true}, {"limit", 2}},
      // The same pattern without and then with case folding, on the threads that kept it.
      {{"pattern", "edited|alpha"}, {"limit", 1}},
      {{"pattern", "edited|alpha"}, {"ignore_case", true}, {"limit", 1}},
      {{"pattern", "q"}, {"glob", "nowhere/**"}},
      {{"pattern", "(a"}},
  };
}

// Every page of every search: the daemon's, continued from the positions it keeps with what they
// read ahead, and over the tree it keeps (warm from the state before), against the fresh values.
void expect_searches_alike(ReplyFixture& f, const std::string& what) {
  for (json arguments : search_cases()) {
    arguments["workspace"] = "w";
    std::vector<std::string> expected;
    std::vector<json> offsets;
    for (json offset = 0; offset != nullptr && expected.size() < 60;) {
      arguments["offset"] = offset;
      offsets.push_back(offset);
      expected.push_back(f.fresh_reply("files_search", arguments));
      const json reply = json::parse(expected.back());
      offset = reply.contains("result") ? reply["result"]["next_offset"] : json(nullptr);
    }
    for (const bool kept : {true, false}) {
      f.engine().keep_computed_values(kept);
      for (std::size_t page = 0; page < expected.size(); ++page) {
        arguments["offset"] = offsets[page];
        EXPECT_EQ(f.daemon_reply("files_search", arguments), expected[page])
            << what << ", " << arguments.dump() << ", kept values " << kept;
      }
      // Each cut page kept its position with what it had read past it.
      if (expected.size() > 1) {
        EXPECT_GT(f.engine().search_positions.read_ahead_bytes(), 0u) << arguments.dump();
      }
    }
    f.engine().keep_computed_values(true);
    // The pages asked out of order, from no kept position: the last first, then each before it.
    f.engine().search_positions.clear();
    for (std::size_t page = expected.size(); page-- > 0;) {
      arguments["offset"] = offsets[page];
      EXPECT_EQ(f.daemon_reply("files_search", arguments), expected[page]) << what << ", " << arguments.dump()
                                                                           << ", out of order";
    }
  }
}

void expect_all_alike(ReplyFixture& f, const std::string& what) {
  expect_reads_alike(f, what);
  expect_searches_alike(f, what);
}

TEST(ReadReply, RepliesEqualTheFreshValuesAcrossEditsDropsAndRestores) {
  ReplyFixture f;
  ASSERT_TRUE(f.files.engine);
  expect_all_alike(f, "at the base");
  const std::string base_head = f.head();

  // An edit: new content read back as a stored blob (and a line that the searches find).
  const json patch = {{"workspace", "w"},
                      {"expected_revision", base_head},
                      {"edits",
                       {{{"path", "a.txt"}, {"content", "EDITED q\nalpha q again\r\nlast\n"}},
                        {{"path", "new.txt"}, {"content", "line 1 q\nline 2 q\n"}},
                        {{"path", "many.txt"}, {"delete", true}},
                        {{"path", "dir/bin2.bin"}, {"base64", "AP8Q/w=="}}}}};
  ASSERT_TRUE(f.daemon_reply("files_apply_patch", patch).starts_with("{\"result\":"));
  const std::string edited_head = f.head();
  ASSERT_NE(edited_head, base_head);
  expect_all_alike(f, "after an edit");
  EXPECT_EQ(json::parse(f.daemon_reply("files_read", {{"workspace", "w"}, {"path", "a.txt"}}))["result"]["content"],
            "EDITED q\nalpha q again\nlast");
  EXPECT_TRUE(f.daemon_reply("files_read", {{"workspace", "w"}, {"path", "many.txt"}}).starts_with("{\"error\":"));

  // A drop and re-creation of the same name: the new workspace is at the commit again.
  ASSERT_TRUE(f.daemon_reply("workspace_drop", {{"workspace", "w"}, {"expected_revision", edited_head}})
                  .starts_with("{\"result\":"));
  EXPECT_EQ(f.daemon_reply("files_read", {{"workspace", "w"}, {"path", "a.txt"}}),
            R"({"error":"not found: w/w"})");
  ASSERT_TRUE(f.daemon_reply("workspace_create", {{"repo", "r"}, {"workspace", "w"}}).starts_with("{\"result\":"));
  expect_all_alike(f, "after a drop and re-creation");
  EXPECT_EQ(json::parse(f.daemon_reply("files_read", {{"workspace", "w"}, {"path", "a.txt"}}))["result"]["content"],
            "alpha one\nbeta two\ngamma three\ndelta four\nomega five");

  // A restore of the edited revision onto the new head.
  const json restore = {{"workspace", "w"}, {"expected_revision", f.head()}, {"revision", edited_head}};
  ASSERT_TRUE(f.daemon_reply("workspace_restore", restore).starts_with("{\"result\":"));
  expect_all_alike(f, "after a restore");
  EXPECT_TRUE(f.daemon_reply("files_read", {{"workspace", "w"}, {"path", "many.txt"}}).starts_with("{\"error\":"));
}

// The workspace's records are kept for the calls of the commit they were read at, and read again
// after any commit, one that changes neither record too; a dropped name is not found, and its
// re-creation is the new workspace. With the kept values off every call reads them.
TEST(ReadReply, KeptWorkspaceRecordsLastUntilTheNextCommit) {
  ReplyFixture f;
  ASSERT_TRUE(f.files.engine);
  Engine& engine = f.engine();
  auto load = [&] {
    Result<std::shared_ptr<const WorkspaceRecords>> records = engine.load_workspace_records("w");
    EXPECT_TRUE(records) << records.error().to_string();
    return records.value_or(nullptr);
  };
  const auto first = load();
  ASSERT_TRUE(first);
  EXPECT_EQ(load(), first);
  ASSERT_TRUE(first->repository);
  EXPECT_EQ(first->repository->id, first->workspace.repo);
  Result<Workspace> stored = engine.load_workspace("w");
  ASSERT_TRUE(stored);
  EXPECT_EQ(first->workspace, *stored);

  ASSERT_TRUE(store_record_bytes(*engine.database, "t/unrelated", "1"));
  const auto after_commit = load();
  ASSERT_TRUE(after_commit);
  EXPECT_NE(after_commit, first);
  EXPECT_GT(after_commit->state, first->state);
  EXPECT_EQ(after_commit->workspace, first->workspace);
  EXPECT_EQ(load(), after_commit);

  ASSERT_TRUE(f.daemon_reply("workspace_drop", {{"workspace", "w"}, {"expected_revision", f.head()}})
                  .starts_with("{\"result\":"));
  Result<std::shared_ptr<const WorkspaceRecords>> dropped = engine.load_workspace_records("w");
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().to_string(), "not found: w/w");
  ASSERT_TRUE(f.daemon_reply("workspace_create", {{"repo", "r"}, {"workspace", "w"}}).starts_with("{\"result\":"));
  const auto recreated = load();
  ASSERT_TRUE(recreated);
  EXPECT_GT(recreated->state, after_commit->state);
  EXPECT_NE(recreated->workspace.head, first->workspace.head);
  stored = engine.load_workspace("w");
  ASSERT_TRUE(stored);
  EXPECT_EQ(recreated->workspace, *stored);

  engine.keep_computed_values(false);
  const auto unkept = load();
  ASSERT_TRUE(unkept);
  EXPECT_NE(load(), unkept);
  EXPECT_EQ(unkept->workspace, recreated->workspace);
  engine.keep_computed_values(true);
}

// The read the workspace's records are of is handed on, whether they were kept or read in it,
// and a blob read in it reads the commit of the records: a stored blob still there for it when
// the workspace has been dropped and its blobs collected since, while a read of its own no longer
// finds it. A load that fails leaves no read of an earlier call behind.
TEST(ReadReply, AFileReadReadsItsBlobInTheReadItsRecordsCameFrom) {
  ReplyFixture f;
  ASSERT_TRUE(f.files.engine);
  Engine& engine = f.engine();
  const json patch = {{"workspace", "w"},
                      {"expected_revision", f.head()},
                      {"edits", {{{"path", "kept.txt"}, {"content", "only in this workspace\n"}}}}};
  ASSERT_TRUE(f.daemon_reply("files_apply_patch", patch).starts_with("{\"result\":"));

  std::optional<kelb::ReadTransaction> opened;
  Result<std::shared_ptr<const WorkspaceRecords>> records = engine.load_workspace_records("w", opened);
  ASSERT_TRUE(records) << records.error().to_string();
  ASSERT_TRUE(opened) << "the records were read, not kept";
  EXPECT_EQ(opened->transaction_id(), (*records)->state);
  engine.keep_computed_values(false);
  records = engine.load_workspace_records("w", opened);
  ASSERT_TRUE(records) << records.error().to_string();
  ASSERT_TRUE(opened) << "nothing is kept";
  EXPECT_EQ(opened->transaction_id(), (*records)->state);
  engine.keep_computed_values(true);
  ASSERT_TRUE(engine.load_workspace_records("w", opened));  // kept again
  records = engine.load_workspace_records("w", opened);
  ASSERT_TRUE(records) << records.error().to_string();
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->transaction_id(), (*records)->state);

  Result<WorkspaceTree> loaded = engine.workspace_tree((*records)->workspace);
  ASSERT_TRUE(loaded);
  const Entry* stored = loaded->tree.get("kept.txt");
  const Entry* git = loaded->tree.get("a.txt");
  ASSERT_TRUE(stored != nullptr && git != nullptr);
  ASSERT_EQ(stored->source, "blob");
  ASSERT_EQ(git->source, "git");
  const std::string repo = (*records)->workspace.repo;

  ASSERT_TRUE(f.daemon_reply("workspace_drop", {{"workspace", "w"}, {"expected_revision", f.head()}})
                  .starts_with("{\"result\":"));
  ASSERT_TRUE(engine.gc());
  // The Git blob's membership in the repository goes too, as when the repository's objects go:
  // the held read still finds it there, and a read of its own does not.
  {
    git_oid id;
    ASSERT_EQ(git_oid_fromstr(&id, git->oid.c_str()), 0);
    auto write = engine.database->begin_write();
    ASSERT_TRUE(write);
    {
      auto members = write->open_table(GIT_MEMBERS_TABLE);
      ASSERT_TRUE(members);
      auto removed = members->remove(member_key(repo, id));
      ASSERT_TRUE(removed && *removed);
    }
    ASSERT_TRUE(write->commit());
  }
  for (const bool kept : {true, false}) {
    engine.keep_computed_values(kept);
    GitReaderContext in_call;
    in_call.transaction = &*opened;
    Result<std::string> content = engine.read_entry_content(repo, *stored, in_call);
    ASSERT_TRUE(content) << content.error().to_string();
    EXPECT_EQ(*content, "only in this workspace\n");
    content = engine.read_entry_content(repo, *git, in_call);
    ASSERT_TRUE(content) << content.error().to_string();
    EXPECT_EQ(*content, text_files()[0].second);
    GitReaderContext own;
    content = engine.read_entry_content(repo, *stored, own);
    ASSERT_FALSE(content);
    EXPECT_EQ(content.error().to_string(), "missing blob");
    if (!kept) {
      // Without the blobs and memberships kept from earlier reads.
      GitReaderContext own_git;
      EXPECT_FALSE(engine.read_entry_content(repo, *git, own_git)) << "the Git blob is still a member";
    }
  }
  engine.keep_computed_values(true);
  EXPECT_FALSE(engine.load_workspace_records("w", opened)) << "the workspace is gone";
  EXPECT_FALSE(opened) << "the read of the earlier call is still held";
}

// The program's services, noting for each Git blob read the read of the call it was handed, if
// any.
class BlobReadProbe : public EngineServices {
 public:
  explicit BlobReadProbe(std::shared_ptr<EngineServices> inner) : inner_(std::move(inner)) {}
  std::vector<std::optional<kelb::TransactionId>> reads;

  Status create_git_tables(kelb::Database& database) override { return inner_->create_git_tables(database); }
  Status cleanup_pending_transfers(Engine& engine) override { return inner_->cleanup_pending_transfers(engine); }
  Result<std::unique_ptr<GitSource>> open_git_source(const std::string& git_dir) override {
    return inner_->open_git_source(git_dir);
  }
  Status import_repository(Engine& engine, GitSource& source, Repository& record) override {
    return inner_->import_repository(engine, source, record);
  }
  Result<VirtualTree> commit_to_virtual_tree(Engine& engine, const Repository& repository,
                                             std::string_view commit) override {
    return inner_->commit_to_virtual_tree(engine, repository, commit);
  }
  Result<std::string> load_repository_blob(Engine& engine, std::string_view repo, std::string_view oid,
                                           std::uint64_t max_bytes, GitReaderContext& git) override {
    reads.push_back(git.transaction != nullptr ? std::optional(git.transaction->transaction_id()) : std::nullopt);
    return inner_->load_repository_blob(engine, repo, oid, max_bytes, git);
  }
  Status reclaim_legacy_builds(Engine& engine) override { return inner_->reclaim_legacy_builds(engine); }
  Status sweep_leases(Engine& engine) override { return inner_->sweep_leases(engine); }
  Result<json> dispatch(Engine& engine, std::string_view operation, const json& arguments) override {
    return inner_->dispatch(engine, operation, arguments);
  }
  Result<json> dispatch_owned(Engine& engine, std::string_view operation, json&& arguments) override {
    return inner_->dispatch_owned(engine, operation, std::move(arguments));
  }
  Result<json> dispatch_patch(Engine& engine, std::string_view operation, PatchCall&& call) override {
    return inner_->dispatch_patch(engine, operation, std::move(call));
  }
  Result<Answer> dispatch_written(Engine& engine, std::string_view operation, json&& arguments) override {
    return inner_->dispatch_written(engine, operation, std::move(arguments));
  }

 private:
  std::shared_ptr<EngineServices> inner_;
};

// A files_read call, through the daemon, reads its Git blob in the read its workspace's records
// came from, the latest commit's: the first call after a commit, which reads the records, and the
// next, which finds them kept, alike, in both the written and the value answers.
TEST(ReadReply, AFileReadCallHandsTheReadOfItsRecordsToItsBlobRead) {
  ReplyFixture f;
  ASSERT_TRUE(f.files.engine);
  Engine& engine = f.engine();
  const std::shared_ptr<EngineServices> services = engine.services;
  auto probe = std::make_shared<BlobReadProbe>(services);
  engine.services = probe;
  const json read = {{"workspace", "w"}, {"path", "a.txt"}};
  for (const bool written : {true, false}) {
    const json patch = {{"workspace", "w"},
                        {"expected_revision", f.head()},
                        {"edits", {{{"path", "other.txt"}, {"content", written ? "one\n" : "two\n"}}}}};
    ASSERT_TRUE(f.daemon_reply("files_apply_patch", patch).starts_with("{\"result\":"));
    auto latest = engine.database->begin_read();
    ASSERT_TRUE(latest);
    const kelb::TransactionId state = latest->transaction_id();
    const std::string expected = f.fresh_reply("files_read", read);
    ASSERT_TRUE(expected.starts_with("{\"result\":")) << expected;
    for (const char* call : {"after a commit", "with the records kept"}) {
      probe->reads.clear();
      if (written) {
        EXPECT_EQ(f.daemon_reply("files_read", read), expected) << call;
      } else {
        Result<json> value = engine.call("files_read", read);
        ASSERT_TRUE(value) << value.error().to_string();
        EXPECT_EQ(result_reply(std::move(*value)), expected) << call;
      }
      ASSERT_EQ(probe->reads.size(), 1u) << call;
      ASSERT_TRUE(probe->reads[0]) << call << ": the blob was read in a read of its own";
      EXPECT_EQ(*probe->reads[0], state) << call;
    }
  }
  engine.services = services;
}

// A read of more blobs than the decoded ones kept can hold takes those kept but keeps none of its
// own: by its end it would have pushed out everything.
TEST(ReadReply, AReadOfMoreThanTheDecodedBlobsHoldKeepsNoneButTakesThoseKept) {
  ReplyFixture f;
  ASSERT_TRUE(f.files.engine);
  Engine& engine = f.engine();
  auto& services = dynamic_cast<GitServices&>(*engine.services);
  Result<Workspace> workspace = engine.load_workspace("w");
  ASSERT_TRUE(workspace);
  Result<WorkspaceTree> loaded = engine.workspace_tree(*workspace);
  ASSERT_TRUE(loaded);
  const Entry& a = loaded->tree.lower_bound("a.txt")->second;
  const Entry& many = loaded->tree.lower_bound("many.txt")->second;
  ASSERT_EQ(a.source, "git");
  ASSERT_EQ(many.source, "git");
  GitReaderContext large;
  large.expected_bytes = services.decoded_objects.capacity() / 2 + 1;
  GitReaderContext small;
  small.expected_bytes = services.decoded_objects.capacity() / 2;
  auto read = [&](const Entry& entry, GitReaderContext& git) {
    const std::uint64_t decodes = GitObjectRecord::whole_frame_decodes();
    Result<std::string> content = engine.read_entry_content(workspace->repo, entry, git);
    EXPECT_TRUE(content) << content.error().to_string();
    return std::pair{content.value_or(""), GitObjectRecord::whole_frame_decodes() - decodes};
  };
  const std::size_t before = services.decoded_objects.size();
  EXPECT_EQ(read(a, large), std::pair(std::string(text_files()[0].second), std::uint64_t{1}));
  EXPECT_EQ(services.decoded_objects.size(), before);  // decoded, not kept
  EXPECT_EQ(read(a, small), std::pair(std::string(text_files()[0].second), std::uint64_t{1}));
  EXPECT_EQ(services.decoded_objects.size(), before + 1);
  // The large read takes what the small one kept, and still keeps nothing new.
  EXPECT_EQ(read(a, large).second, 0u);
  EXPECT_EQ(read(many, large).second, 1u);
  EXPECT_EQ(read(many, large).second, 1u);
  EXPECT_EQ(services.decoded_objects.size(), before + 1);
}

// The written read is the daemon's path, and it leaves room for the reply's opening.
TEST(ReadReply, TheDaemonsReadIsTheWrittenForm) {
  ReplyFixture f;
  ASSERT_TRUE(f.files.engine);
  for (const bool binary : {false, true}) {
    const json arguments = {{"workspace", "w"}, {"path", "utf8.txt"}, {"binary", binary}};
    Result<Answer> written = f.engine().call_written("files_read", json(arguments));
    ASSERT_TRUE(written) << written.error().to_string();
    ASSERT_TRUE(written->text.has_value());
    Result<json> value = f.engine().call("files_read", arguments);
    ASSERT_TRUE(value);
    EXPECT_EQ(written->result_text(), value->dump());
    EXPECT_EQ(result_reply(std::move(*written)), f.fresh_reply("files_read", arguments));
  }
}

}  // namespace
}  // namespace trelm
