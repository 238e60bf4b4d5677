/*
 * Checks the hook that allows or blocks a tool call and the files that connect Goose to trelm,
 * mostly by calling the library functions inside the test process. The hook tests go from the
 * decision on a parsed JSON value, through the stream version with its size limit, to the quoted
 * shell command that the generated hooks file carries. The file tests write a whole integration
 * into a directory of their own and read it back. YAML is parsed by a Python script, so python3
 * with its yaml module must be installed.
 */
#include "front/integration.hpp"

#include <gtest/gtest.h>

#include "tests/support/run_command.hpp"

#include <fstream>
#include <sstream>
#include <unistd.h>

#include "front/catalogue.hpp"

namespace trelm {
namespace {

namespace fs = std::filesystem;

using test_support::slurp;
using test_support::run;
TEST(GooseHook, DecisionTable) {
  struct Case {
    nlohmann::json input;
    bool blocked;
  };
  // Letter case is ignored. Bare names must match as a whole, so "shell" is blocked and
  // "shell_history" is not. Prefixes need both underscores, so "terminal__" is blocked and
  // "developer_x" is not. A missing name, a name that is not a string, or input that is not an
  // object is allowed.
  const Case cases[] = {
      {{{"tool_name", "Shell"}}, true},
      {{{"tool_name", "SHELL"}}, true},
      {{{"tool_name", "developer__text_editor"}}, true},
      {{{"tool_name", "Developer__anything"}}, true},
      {{{"tool_name", "FILESYSTEM__read"}}, true},
      {{{"tool_name", "terminal__"}}, true},
      {{{"tool_name", "run_command"}}, true},
      {{{"tool_name", "list_directory"}}, true},
      {{{"tool_name", "trelm_files_read"}}, false},
      {{{"tool_name", "TRELM_shell"}}, false},
      {{{"tool_name", "shell_history"}}, false},
      {{{"tool_name", "mcp_shell"}}, false},
      {{{"tool_name", "developer_x"}}, false},
      {{{"tool_name", ""}}, false},
      {{{"tool_name", 5}}, false},
      {{{"other", "shell"}}, false},
      {nlohmann::json::array({"shell"}), false},
      {"shell", false},
  };
  for (const auto& c : cases) {
    auto reply = goose_pre_tool_use_hook(c.input);
    if (c.blocked) {
      EXPECT_EQ(reply["decision"], "block") << c.input.dump();
      // The length is the same for every blocked name, long or short. A change to the reason's
      // wording that alters its length must change this number too.
      EXPECT_EQ(reply["reason"].get<std::string>().size(), 296u);
    } else {
      // Comparing the whole object also proves that an allowed call carries no reason.
      EXPECT_EQ(reply, (nlohmann::json{{"decision", "allow"}})) << c.input.dump();
    }
  }
}

// The pattern states the table's rule as one regular expression: the $ applies to the bare names
// alone, while the prefixes may be followed by more. The generated hooks file uses it as its
// matcher.
TEST(GooseHook, PatternMatchesTheSameNames) {
  EXPECT_EQ(native_tool_pattern(),
            "(?i)^(?:(?:shell|write|edit|tree|text_editor|read_file|write_file|edit_file|list_directory|"
            "search_files|execute|run_command)$|(?:developer__|filesystem__|terminal__))");
}

struct HookRun {
  bool ok;
  std::string output;
  std::string error;
};

// Feeds the hook from one temporary file and collects its answer in another. Both need a rewind,
// since reading would otherwise start at the end of what was just written.
HookRun run_hook(const std::string& input) {
  FILE* in = tmpfile();
  FILE* out = tmpfile();
  fwrite(input.data(), 1, input.size(), in);
  rewind(in);
  auto status = run_goose_hook(in, out);
  rewind(out);
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, out)) > 0) text.append(buf, n);
  fclose(in);
  fclose(out);
  return {static_cast<bool>(status), text, status ? "" : status.error().to_string()};
}

TEST(GooseHook, CommandReadsJsonAndAnswersOneLine) {
  auto allow = run_hook(" {\"tool_name\":\"trelm_files_read\",\"x\":[1,2]}\n");
  ASSERT_TRUE(allow.ok) << allow.error;
  EXPECT_EQ(allow.output, "{\"decision\":\"allow\"}\n");
  auto block = run_hook("{\"tool_name\":\"shell\"}");
  ASSERT_TRUE(block.ok);
  EXPECT_EQ(block.output.rfind("{\"decision\":\"block\",\"reason\":\"This session uses virtual source.", 0), 0u);

  auto bad = run_hook("{\"tool_name\":");
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.error.find(" at line 1 column"), std::string::npos) << bad.error;
  // A lone 0xff byte can't occur in UTF-8, so the input is refused with the encoding message and
  // not with a JSON error.
  EXPECT_EQ(run_hook("\xff").error, "stream did not contain valid UTF-8");
}

TEST(GooseHook, ReadsOnlyTheFirstMebibyte) {
  // A valid document of 2 MiB fails: only its first 1048576 bytes are read.
  std::string big = "\"" + std::string(2 * 1048576, 'a') + "\"";
  auto cut = run_hook(big);
  EXPECT_FALSE(cut.ok);
  EXPECT_NE(cut.error.find("EOF while parsing"), std::string::npos) << cut.error;
  // When the cut splits a character, the input is invalid UTF-8.
  std::string split = "\"" + std::string(1048576 - 2, 'a') + "\xc3\xa9\"";
  // The quote and 1048574 letters fill 1048575 bytes, so the limit falls between the two bytes of
  // the last character, 0xc3 and 0xa9.
  EXPECT_EQ(run_hook(split).error, "stream did not contain valid UTF-8");
  // Just under the limit is read whole.
  std::string fits = "{\"tool_name\":\"shell\",\"pad\":\"" + std::string(1048576 - 40, 'b') + "\"}";
  // The text before the padding has 28 bytes and the end has 2, so the whole is 28 + 1048536 + 2 =
  // 1048566 bytes, 10 below the limit.
  ASSERT_LE(fits.size(), 1048576u);
  EXPECT_TRUE(run_hook(fits).ok);
}

TEST(GooseHook, CommandFormQuotesThePath) {
  EXPECT_EQ(goose_hook_command("/opt/trelm/bin/trelm"), "'/opt/trelm/bin/trelm' hook");
  // A single quote can't be escaped inside single quotes. The string is closed, the quote is added
  // within double quotes, and the string is opened again.
  EXPECT_EQ(goose_hook_command("/home/o'neil/trelm"), "'/home/o'\"'\"'neil/trelm' hook");
  // shell_single_quote only replaces the inner quotes. The outer pair in the lines above is added
  // by goose_hook_command.
  EXPECT_EQ(shell_single_quote("a'b''c"), "a'\"'\"'b'\"'\"''\"'\"'c");
  // The quoted form reaches a POSIX shell as one word.
  std::string command = goose_hook_command("/tmp/it's here");
  std::string quoted = command.substr(0, command.size() - std::string(" hook").size());
  // sh -c takes the first word after its script as $0. If the quoting broke at the space, only the
  // part before it would be printed.
  std::string word = run("sh -c 'printf %s \"$0\"' " + quoted + " 2>&1");
  EXPECT_EQ(word, "/tmp/it's here");
}

// Gives each test an empty directory named after the process and the test, and removes it
// afterwards.
class GooseFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("goose-" + std::to_string(getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(GooseFiles, WritesTheFiveFilesWithTheirData) {
  fs::path out = dir / "out" / "nested";
  fs::path exe = "/opt/tools/trelm";
  ASSERT_TRUE(write_goose_integration("/home/u/.local/share/trelm", "ws-1", out, exe));

  // Both YAML files parse back to exactly the data, types included.
  std::string script = R"PY(
import json, sys, yaml
out = sys.argv[1]
cfg = yaml.safe_load(open(out + "/config.fragment.yaml"))
rec = yaml.safe_load(open(out + "/recipe.yaml"))
print(json.dumps({"cfg": cfg, "rec": rec}, sort_keys=True))
)PY";
  std::ofstream(dir / "check.py") << script;
  std::string parsed = run("python3 " + (dir / "check.py").string() + " " + out.string());
  auto data = nlohmann::json::parse(parsed);
  nlohmann::json args = {"--home", "/home/u/.local/share/trelm", "mcp", "--workspace", "ws-1"};
  nlohmann::json cfg = {
      {"extensions",
       {{"developer", {{"enabled", false}, {"name", "developer"}, {"type", "builtin"}}},
        {"extensionmanager", {{"enabled", false}, {"name", "extensionmanager"}, {"type", "platform"}}},
        {"trelm",
         {{"args", args},
          {"cmd", "/opt/tools/trelm"},
          {"enabled", true},
          {"name", "trelm"},
          {"timeout", 900},
          {"type", "stdio"}}}}}};
  // Here the extensions are a list and the entry has no "enabled" member, while the config
  // fragment maps names to entries that do have one.
  nlohmann::json rec = {
      {"description", "Coding with compressed virtual source"},
      {"extensions",
       {{{"args", args}, {"cmd", "/opt/tools/trelm"}, {"name", "trelm"}, {"timeout", 900}, {"type", "stdio"}}}},
      {"instructions", std::string(mcp_instructions())},
      {"title", "trelm: ws-1"},
      {"version", "1.0.0"}};
  // Comparing as JSON also checks types: a timeout written as the string "900" would fail.
  EXPECT_EQ(data["cfg"], cfg);
  EXPECT_EQ(data["rec"], rec);

  // Keys come in ascending order in the text too.
  std::string cfg_text = slurp(out / "config.fragment.yaml");
  EXPECT_LT(cfg_text.find("developer"), cfg_text.find("extensionmanager"));
  EXPECT_LT(cfg_text.find("args"), cfg_text.find("cmd"));

  EXPECT_EQ(slurp(out / "plugin" / "plugin.json"),
            "{\n  \"description\": \"Route source operations to virtual workspace tools\",\n"
            "  \"name\": \"trelm-policy\",\n  \"version\": \"0.3.1\"\n}");
  auto hooks = nlohmann::json::parse(slurp(out / "plugin" / "hooks" / "hooks.json"));
  EXPECT_EQ(hooks, (nlohmann::json{{"hooks",
                                    {{"PreToolUse",
                                      {{{"hooks",
                                         {{{"command", "'/opt/tools/trelm' hook"},
                                           {"on_failure", "block"},
                                           {"type", "command"}}}},
                                        {"matcher", native_tool_pattern()}}}}}}}));
  std::string hooks_text = slurp(out / "plugin" / "hooks" / "hooks.json");
  EXPECT_EQ(hooks_text.back(), '}');
  EXPECT_NE(hooks_text.find("\n  \"hooks\": {\n    \"PreToolUse\": ["), std::string::npos) << hooks_text;
}

TEST_F(GooseFiles, AgentRulesKeepTheirStructure) {
  std::string text(goose_agents_text());
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Each step moves start past one CRLF, so after the loop start equals the text's size only if
  // nothing follows the last line ending.
  for (std::size_t at; (at = text.find("\r\n", start)) != std::string::npos; start = at + 2)
    lines.push_back(text.substr(start, at - start));
  EXPECT_EQ(start, text.size()) << "every line, the last too, ends with CRLF";
  ASSERT_EQ(lines.size(), 34u);
  EXPECT_EQ(lines[0], "# Virtual workspace contract");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "Source lives in trelm, not the original checkout or the current shell directory.");
  EXPECT_EQ(lines[3], "");
  for (int i = 4; i < 32; ++i) EXPECT_EQ(lines[i].rfind("- ", 0), 0u) << i;
  EXPECT_EQ(lines[32], "");
  EXPECT_EQ(lines[33],
            "This file governs consumers of virtual workspaces. The repository-root AGENTS.md governs development "
            "of trelm itself.");
  EXPECT_EQ(text.find('\n'), text.find("\r\n") + 1) << "no bare line feeds";
}

TEST_F(GooseFiles, RewritingGivesIdenticalFilesAndReplacesLinks) {
  fs::path out = dir / "out";
  ASSERT_TRUE(write_goose_integration("/h", "w", out, "/bin/trelm"));
  std::string first = slurp(out / "recipe.yaml") + slurp(out / "config.fragment.yaml") + slurp(out / "AGENTS.md") +
                      slurp(out / "plugin/hooks/hooks.json") + slurp(out / "plugin/plugin.json");
  // An existing symbolic link of a target's name is replaced, never followed.
  std::ofstream(dir / "victim") << "keep";
  fs::remove(out / "AGENTS.md");
  // If the writer opened the link instead of replacing it, the rules would land in "victim" and
  // its content would be lost.
  fs::create_symlink(dir / "victim", out / "AGENTS.md");
  // A second run must not clear the directory: files it does not write stay as they are.
  std::ofstream(out / "unrelated") << "stays";
  ASSERT_TRUE(write_goose_integration("/h", "w", out, "/bin/trelm"));
  std::string second = slurp(out / "recipe.yaml") + slurp(out / "config.fragment.yaml") + slurp(out / "AGENTS.md") +
                       slurp(out / "plugin/hooks/hooks.json") + slurp(out / "plugin/plugin.json");
  EXPECT_EQ(first, second);
  EXPECT_EQ(slurp(dir / "victim"), "keep");
  EXPECT_FALSE(fs::is_symlink(out / "AGENTS.md"));
  EXPECT_EQ(slurp(out / "unrelated"), "stays");
}

TEST_F(GooseFiles, InvalidWorkspaceCreatesNothing) {
  // The length limit is 100: 101 letters are refused here and 100 are accepted below. Dots alone,
  // a slash, a blank and the empty string are refused too.
  for (std::string id : {std::string(101, 'a'), std::string("."), std::string(".."), std::string("a/b"),
                         std::string(""), std::string("sp ace")}) {
    fs::path out = dir / "never";
    auto result = write_goose_integration("/h", id, out, "/bin/trelm");
    ASSERT_FALSE(result) << id;
    EXPECT_EQ(result.error().to_string(), "invalid identifier");
    EXPECT_FALSE(fs::exists(out));
  }
  EXPECT_TRUE(write_goose_integration("/h", std::string(100, 'a'), dir / "ok", "/bin/trelm"));
}

TEST_F(GooseFiles, WorkspaceIdsThatLookLikeOtherYamlTypesStayStrings) {
  fs::path out = dir / "out";
  ASSERT_TRUE(write_goose_integration("/h", "1.0", out, "/bin/trelm"));
  std::string parsed = run("python3 -c 'import yaml,sys,json; print(json.dumps(yaml.safe_load(open(sys.argv[1]))))' " +
                           (out / "config.fragment.yaml").string());
  // Index 4 is the workspace, after --home, its path, mcp and --workspace. Written without quotes,
  // 1.0 would be read back as a number and differ from the string.
  EXPECT_EQ(nlohmann::json::parse(parsed)["extensions"]["trelm"]["args"][4], "1.0");
}

}  // namespace
}  // namespace trelm
