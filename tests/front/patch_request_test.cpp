// The daemon's request reader, which reads a files_apply_patch call's edits compactly, against
// the generic reader and the generic operation: the same value or error for every body, and the
// same commit (stored text, blobs) or error for every patch.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../operations/file_fixture.hpp"
#include "engine/engine.hpp"
#include "engine/record_store.hpp"
#include "front/request_reader.hpp"
#include "util/json_reader.hpp"

namespace trelm {
namespace {

using nlohmann::json;
using namespace file_test;

std::string patch_body(const std::string& arguments_text) {
  return R"({"operation":"files_apply_patch","arguments":)" + arguments_text + "}";
}

// What the operation reads of one generic edit: the string members, and "delete" when true.
json readable_edit(const json& element) {
  json kept = json::object();
  if (!element.is_object()) return kept;
  for (const char* name : {"path", "mode", "content", "base64"}) {
    auto it = element.find(name);
    if (it != element.end() && it->is_string()) kept[name] = *it;
  }
  if (auto it = element.find("delete"); it != element.end() && *it == true) kept["delete"] = true;
  return kept;
}

// The request the compact reading stands for, with its edits made generic again.
json generic_form(const DaemonRequest& read) {
  json value = read.request;
  if (read.patch) {
    value["arguments"] = read.patch->arguments;
    value["arguments"]["edits"] = read.patch->edits.to_value();
  }
  return value;
}

TEST(PatchRequest, ReadsTheSameValueOrErrorAsTheGenericReader) {
  const std::string deep = std::string(130, '[') + std::string(130, ']');
  const std::string big(70000, 'q');
  struct Case {
    std::string body;
    bool compact;  // whether the edits come out compact
  };
  const std::vector<Case> cases = {
      {patch_body(R"({"workspace":"w","edits":[{"path":"a","content":"x"},{"path":"b","delete":true}]})"), true},
      // Repeated members keep the later value, at every level.
      {patch_body(R"({"edits":[{"path":"a","path":5,"content":"x","content":"y"}],"edits":[{"path":"b"}]})"), true},
      {patch_body(R"({"edits":[{"path":"a"}],"edits":"later"})"), false},
      {patch_body(R"({"edits":"first","edits":[{"path":"a"}]})"), true},
      {R"({"arguments":{"edits":[{"path":"a"}]},"operation":"files_apply_patch","arguments":{"workspace":"w"}})",
       false},
      {R"({"arguments":{"edits":[{"path":"a"}]},"operation":"files_apply_patch","arguments":5})", false},
      {R"({"arguments":{"edits":[{"path":"a"}]},"operation":"files_apply_patch"})", true},
      // Members the operation does not read, elements that are not objects, every escape.
      {patch_body(R"({"edits":[7,null,[1],{"x":{"y":[1,2]},"delete":"yes","mode":100644},)"
                  R"({"path":"\u00e9\ud83d\ude00/\"q\"\\\n","base64":"eA==","content":null,"mode":"100755"}]})"),
       true},
      {patch_body(R"({"edits":[{"path":"big","content":")" + big + R"("},{"path":"small","content":""}]})"), true},
      {patch_body(R"({"edits":[]})"), true},
      // The same edits under another operation are read the generic way.
      {R"({"operation":"files_write","arguments":{"edits":[{"path":"a"}]}})", false},
      {R"({"arguments":{"edits":[{"path":"a"}]}})", false},
      {R"({"operation":"health"})", false},
      {R"([{"operation":"files_apply_patch"}])", false},
      // Errors inside and around the edits: the generic reader's message and position.
      {patch_body(R"({"edits":[{"path":"a","content":"x"},]})"), false},
      {patch_body(R"({"edits":[{"path":"a","content":"x})"), false},
      {patch_body(R"({"edits":[{"path":"a","content":"\x"}]})"), false},
      {patch_body(R"({"edits":[{"path":"a","content":"\ud800"}]})"), false},
      {patch_body(R"({"edits":[{"path":"a" "content":"x"}]})"), false},
      {patch_body(R"({"edits":[{"path":"a","other":)" + deep + "}]}"), false},
      {patch_body(R"({"edits":[{"path":"a","content":"x"}]})") + " x", false},
      {patch_body(R"({"edits":[{"path":"a","content":"x"}]})").substr(0, 30), false},
      {patch_body(std::string(R"({"edits":[{"path":"a","content":"x)") + "\x01" + R"("}]})"), false},
      {patch_body(std::string(R"({"edits":[{"path":"a","content":"x)") + "\xff" + R"("}]})"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 160));
    const Result<json> generic = trelm::json::read_json_value(c.body);
    const Result<DaemonRequest> read = read_daemon_request(c.body);
    ASSERT_EQ(message_of(read), message_of(generic));
    if (!generic) continue;
    EXPECT_EQ(read->patch.has_value(), c.compact);
    json expected = *generic;
    if (c.compact) {
      json edits = json::array();
      for (const json& element : expected["arguments"]["edits"]) edits.push_back(readable_edit(element));
      expected["arguments"]["edits"] = std::move(edits);
      EXPECT_TRUE(read->request["arguments"].is_null());
    }
    EXPECT_EQ(generic_form(*read), expected);
  }
}

void patch_repo(const std::filesystem::path& r) {
  write_file(r / "a", "x\n");
  write_file(r / "dir/one.txt", "one\n");
  write_file(r / "xs", "xxx");
  write_file(r / "run.sh", "#!/bin/sh\n");
  std::filesystem::permissions(r / "run.sh", std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
  sh(git(r) + "update-index --add --cacheinfo 160000,1111111111111111111111111111111111111111,mod");
}

// The stored text of a workspace's head revision, with the two parts that differ between two
// homes (its id and parent, which are random, and the time) cut out.
std::string head_text(FileFixture& f) {
  auto workspace = f.engine->load_workspace("w");
  EXPECT_TRUE(workspace);
  if (!workspace) return {};
  auto revision = f.engine->load_revision(workspace->head);
  EXPECT_TRUE(revision);
  auto text = load_record_bytes(*f.engine->database, record_key("v", workspace->head));
  EXPECT_TRUE(text && *text);
  if (!revision || !text || !*text) return {};
  std::string out = **text;
  for (const std::string& id : {revision->id, revision->parent.value_or("")}) {
    if (id.empty()) continue;
    for (std::size_t at = out.find(id); at != std::string::npos; at = out.find(id)) out.replace(at, id.size(), "ID");
  }
  return out.substr(0, out.rfind(",\"timestamp\":"));
}

TEST(PatchRequest, CompactEditsCommitAndFailAsTheGenericOperation) {
  const std::string big(70000, 'z');
  // Each patch is the text of the edits array, so that repeated members can be written.
  const std::vector<std::string> patches = {
      // Deletions, modes (given, inherited from an executable, defaulted), base64, one content at
      // two paths, a large file, escapes, and paths out of order.
      R"([{"path":"n/2.txt","content":"same\n"},{"path":"n/1.txt","content":"same\n"},{"path":"xs","delete":true},)"
      R"({"path":"run.sh","content":"#!/bin/bash\n"},{"path":"tool","content":"t","mode":"100755"},)"
      R"({"path":"link","content":"a","mode":"120000"},{"path":"bin","base64":"AAEC/w=="},)"
      R"({"path":"\u00e9/\"q\"\\","content":"\u20ac\n"},{"path":"a","content":"same\n","x":[1]},)"
      R"({"path":"dir/sub/big.txt","content":")" + big + R"("},{"path":"dir/one.txt","delete":true,"mode":"1"}])",
      R"([])",
      R"([{"path":"n","path":"m","content":"1","content":"2"},{"path":"n","content":"3"}])",
      // Errors, each where the generic walk stops.
      R"([{"path":"n1","content":"new"},7])",
      R"([{"path":"n1","content":"new"},{"path":5,"content":"x"}])",
      R"([{"path":"n1","content":"new"},{"path":"n2","path":5,"content":"x"}])",
      R"([{"path":"n1","content":"new"},{"path":"../x","content":"x"},{"path":"n1","content":"y"}])",
      R"([{"path":"n1","content":"new"},{"path":"n1","content":"y"},{"path":".git/x","content":"x"}])",
      R"([{"path":"n1","content":"new"},{"path":"n2","base64":"!"},{"path":"n1","content":"y"}])",
      R"([{"path":"n1","content":"new"},{"path":"nope","delete":true},{"path":"n1","content":"y"}])",
      R"([{"path":"n1","content":"new"},{"path":"n1","delete":true},{"path":"nope","delete":true}])",
      R"([{"path":"n1","content":"new"},{"path":"n3","content":"x","base64":"eA=="}])",
      R"([{"path":"n1","content":"new"},{"path":"n3","content":5}])",
      R"([{"path":"n1","content":"new"},{"path":"n3","base64":"eA==","content":"x","content":null}])",
      R"([{"path":"n1","content":"new"},{"path":"n3","content":"x","mode":"100600"}])",
      R"([{"path":"n1","content":"new"},{"path":"mod","content":"x"}])",
      R"([{"path":"n1","content":"new"},{"path":"n4","content":"0123456789abcdef0123","mode":"1"}])",
      R"([{"path":"n1","content":"new"},{"path":"a/x","content":"c"}])",
      R"([{"path":"dir","content":"c"},{"path":"n1","content":"new"}])",
  };
  Config config;
  config.max_file_bytes = 100000;
  // One home per side: a failed patch changes nothing, a committed one moves both heads alike.
  FileFixture generic(patch_repo, config), compact(patch_repo, config);
  for (const std::string& patch : patches) {
    SCOPED_TRACE(patch.substr(0, 200));
    const std::size_t records = compact.record_count();
    auto arguments_text = [&](FileFixture& f) {
      return R"({"workspace":"w","expected_revision":")" + f.head() + R"(","edits":)" + patch + "}";
    };
    Result<json> arguments = trelm::json::read_json_value(arguments_text(generic));
    ASSERT_TRUE(arguments) << message_of(arguments);
    auto a = generic.engine->call("files_apply_patch", *arguments);
    Result<DaemonRequest> read = read_daemon_request(patch_body(arguments_text(compact)));
    ASSERT_TRUE(read && read->patch) << message_of(read);
    auto b = compact.engine->call("files_apply_patch", std::move(*read->patch));
    ASSERT_EQ(message_of(a), message_of(b));
    if (!a) {
      EXPECT_EQ(compact.record_count(), records);
      continue;
    }
    EXPECT_EQ((*b)["workspace"], "w");
    EXPECT_EQ((*b)["revision"], compact.head());
    EXPECT_EQ(head_text(compact), head_text(generic));
    EXPECT_EQ(*list_records(*compact.engine->database, "b/"), *list_records(*generic.engine->database, "b/"));
    EXPECT_EQ(compact.record_count(), generic.record_count());
  }
}

// Over the generic operation a file larger than the limit fails before its mode is looked at;
// so it does from compact edits.
TEST(PatchRequest, OversizedContentFailsFirstAsInTheGenericOperation) {
  Config config;
  config.max_file_bytes = 8;
  const std::string patch = R"([{"path":"n1","content":"new"},{"path":"n4","content":"0123456789","mode":"1"}])";
  FileFixture generic(patch_repo, config), compact(patch_repo, config);
  Result<json> arguments = trelm::json::read_json_value(R"({"workspace":"w","expected_revision":")" + generic.head() +
                                                 R"(","edits":)" + patch + "}");
  ASSERT_TRUE(arguments);
  auto a = generic.engine->call("files_apply_patch", *arguments);
  Result<DaemonRequest> read = read_daemon_request(
      patch_body(R"({"workspace":"w","expected_revision":")" + compact.head() + R"(","edits":)" + patch + "}"));
  ASSERT_TRUE(read && read->patch);
  auto b = compact.engine->call("files_apply_patch", std::move(*read->patch));
  EXPECT_EQ(message_of(a), "file exceeds max_file_bytes");
  EXPECT_EQ(message_of(b), message_of(a));
}

// Arguments around the edits are checked first, with the generic messages.
TEST(PatchRequest, ArgumentErrorsBeforeTheEdits) {
  FileFixture f(patch_repo);
  const std::string edits = R"([{"path":"../x"}])";
  const std::vector<std::string> arguments = {
      R"({"edits":)" + edits + "}",
      R"({"workspace":"nope","expected_revision":"x","edits":)" + edits + "}",
      R"({"workspace":"w","edits":)" + edits + "}",
      R"({"workspace":"w","expected_revision":5,"edits":)" + edits + "}",
      R"({"workspace":"w","expected_revision":"stale","edits":[{"path":"n","content":"x"}]})",
  };
  for (const std::string& text : arguments) {
    SCOPED_TRACE(text);
    Result<json> generic = trelm::json::read_json_value(text);
    ASSERT_TRUE(generic);
    const std::string expected = message_of(f.call("files_apply_patch", *generic));
    EXPECT_NE(expected, "ok");
    Result<DaemonRequest> read = read_daemon_request(patch_body(text));
    ASSERT_TRUE(read && read->patch);
    EXPECT_EQ(message_of(f.engine->call("files_apply_patch", std::move(*read->patch))), expected);
  }
}

}  // namespace
}  // namespace trelm
