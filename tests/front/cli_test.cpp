/*
 * Checks the command line from two sides. The Cli tests start the built program as a child process
 * through run_trelm and compare its exit status, its two output streams and the files it leaves
 * behind. The CliParse tests call parse_cli and resolve_home inside the test process, where the
 * parsed options can be looked at directly. The child runs need TRELM_TEST_BINARY_DIR to name the
 * folder with the program, and commands that write get a home or data folder inside a TempDir.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "front/catalogue.hpp"
#include "front/cli.hpp"
#include "operations/dispatcher.hpp"
#include "tests/support/default_config.hpp"

// Declared outside the namespaces because it has to name the C library's global variable; inside
// trelm it would be a different one.
extern char** environ;

namespace trelm {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, the same as an empty file. Tests that expect
// no output therefore check the exit status as well.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The status is the child's exit code, or -1 when it did not exit normally, for example when a
// signal ended it. run_trelm's child also uses 126 when it cannot enter the working directory and
// 127 when the program cannot be started.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Owns a fresh directory and removes it with all its contents at the end of the scope. mkdtemp
// writes the final name into the pattern in place, which is why the pattern is a writable string.
// Removal takes an error code, because an exception leaving the destructor would end the test
// program.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "trelm-cli-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Runs the real program with `args`. `env` replaces variables of this process's environment
// (an empty optional removes one); `cwd` is the working directory.
RunResult run_trelm(const std::vector<std::string>& args,
                    const std::map<std::string, std::optional<std::string>>& env = {},
                    const fs::path& cwd = {}) {
  // Without the variable the expectation fails, but the run goes on with the current directory, so
  // a second failure may follow from the same cause.
  const char* dir = std::getenv("TRELM_TEST_BINARY_DIR");
  EXPECT_NE(dir, nullptr);
  fs::path binary = fs::path(dir ? dir : ".") / "trelm";

  TempDir capture;
  fs::path out_path = capture.path() / "out";
  fs::path err_path = capture.path() / "err";

  std::vector<std::string> env_strings;
  // Variables named in env are left out here whether or not they have a value, and the next loop
  // adds back those that do. {"HOME", nullopt} thus removes HOME, and a replaced variable does not
  // appear twice.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    if (env.count(name) == 0) env_strings.push_back(entry);
  }
  for (const auto& [name, value] : env) {
    if (value) env_strings.push_back(name + "=" + *value);
  }
  // The pointers refer into env_strings, so they are taken after the last push_back: growing the
  // vector would move the strings and leave them dangling. The same holds for argv below. execve
  // needs a null pointer at the end of both lists.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_strings{binary.string()};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  // All strings and pointer lists are ready before the fork, so the child has little to do but
  // make system calls until it becomes the new program. It leaves through _exit on failure, so
  // that it does not run the test process's exit handlers or flush its copied buffers.
  pid_t pid = ::fork();
  if (pid == 0) {
    // Standard input is /dev/null, so a command that reads it sees the end at once and cannot hang
    // waiting for a terminal.
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  RunResult result;
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  result.out = slurp(out_path);
  result.err = slurp(err_path);
  return result;
}

// The expected text holds the version number, so a new program version needs a change here too.
TEST(Cli, VersionPrintsNameAndVersion) {
  for (const char* flag : {"-V", "--version"}) {
    RunResult r = run_trelm({flag});
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_EQ(r.out, "trelm 0.3.1\n") << flag;
    EXPECT_EQ(r.err, "");
  }
}

// Running the program without arguments counts as a usage error, so the help goes to standard
// error and standard output stays empty for scripts. The two phrases come from the program's
// description and from a subcommand's summary, which shows that it is the full help and not a
// short hint.
TEST(Cli, NoArgumentsPrintsHelpOnStandardErrorWithStatus2) {
  RunResult r = run_trelm({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Compressed virtual workspaces and MCP tools for coding agents"), std::string::npos);
  EXPECT_NE(r.err.find("Create configuration without overwriting existing settings"), std::string::npos);
}

// The home "h" is named but not created. Several cases are a good init call plus one mistake, and
// init would create the home, so its absence afterwards shows that the whole line is checked
// before anything runs.
TEST(Cli, UsageErrorsExitWith2AndRunNothing) {
  TempDir home;
  const std::string h = (home.path() / "h").string();
  const std::vector<std::vector<std::string>> cases = {
      {"--home", h, "bogus"},                     // unknown subcommand
      {"--home", h, "init", "--bogus"},           // unknown option
      {"--home", h, "init", "extra"},             // unexpected argument
      {"--home", h, "call"},                      // missing OPERATION
      {"--home", h, "goose", "--workspace", "w"}, // missing required --output
      {"--home", h, "package", "--root", "."},    // missing required --output
      {"--home", h, "call", "op", "--json"},      // option without its value
      {"--home", h, "mcp", "--no-auto-start=no"}, // a value where none belongs
      {"--home", h, "init", "-V"},                // version belongs to the program only
      {"--home", h},                              // no subcommand
      {"--home", h, "init", "serve"},             // two subcommands
  };
  for (const auto& args : cases) {
    RunResult r = run_trelm(args);
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    EXPECT_EQ(r.status, 2) << joined;
    EXPECT_EQ(r.out, "") << joined;
    EXPECT_FALSE(r.err.empty()) << joined;
    EXPECT_FALSE(fs::exists(h)) << "a usage error must not run the command: " << joined;
  }
}

// In the second case --home takes "init" as its value, which leaves "bogus" as the subcommand. The
// message must name that word and not the one after the option.
TEST(Cli, UnknownSubcommandIsNamed) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"bogus"}, {"--home", "init", "bogus"}}) {
    RunResult r = run_trelm(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("unrecognized subcommand 'bogus'"), std::string::npos) << r.err;
  }
}

TEST(Cli, HelpGoesToStandardOutputWithStatus0) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"--help"}, "Compressed virtual workspaces and MCP tools for coding agents"},
      {{"-h"}, "Gracefully stop the database owner after in-flight work"},
      {{"help"}, "Verify Git, configuration and daemon connectivity"},
      {{"mcp", "--help"}, "Require an already-running daemon; never launch one from this bridge"},
      {{"help", "call"}, "Call an operation through the daemon. JSON may also be read from stdin with --json -"},
      {{"package", "-h"}, "Create a source ZIP, optionally including a Windows PE executable"},
      {{"compact", "--help"}, "Compact the database, through the daemon when one runs, else directly"},
  };
  for (const auto& c : cases) {
    RunResult r = run_trelm(c.args);
    EXPECT_EQ(r.status, 0) << c.args[0];
    EXPECT_NE(r.out.find(c.expected), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
  // Each subcommand's help shows its value names.
  RunResult goose = run_trelm({"goose", "--help"});
  EXPECT_NE(goose.out.find("--workspace WORKSPACE"), std::string::npos) << goose.out;
  EXPECT_NE(goose.out.find("--output OUTPUT"), std::string::npos) << goose.out;
  EXPECT_NE(goose.out.find("--home HOME"), std::string::npos) << goose.out;
}

// `trelm help call` gives every operation the dispatcher answers a line of its own that says what
// it does, and lists the ones agents cannot reach as MCP tools apart from the tools.
TEST(Cli, HelpOfCallDescribesEveryOperationOfTheDispatcher) {
  RunResult r = run_trelm({"help", "call"});
  ASSERT_EQ(r.status, 0) << r.err;
  struct Listed {
    std::string summary;
    bool among_tools = false;
  };
  // Built by reading the printed help line by line. For "  repo_list  List registered..." the name
  // runs from column 2 to the space at column 11, and the summary starts at the next character
  // that is not a space.
  std::map<std::string, Listed> listed;
  bool among_tools = false;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    // A line ending in a colon is taken as a heading and sets the section for the entries after
    // it. The words "not MCP tools" in a heading are what separates the two groups, so rewording
    // it in the help breaks this test.
    if (line.ends_with(":")) among_tools = line.find("not MCP tools") == std::string::npos;
    // An entry is "  name  summary"; continuation lines and options start differently.
    if (line.size() < 3 || !line.starts_with("  ") || !std::islower(static_cast<unsigned char>(line[2]))) continue;
    const std::size_t end = line.find(' ', 2);
    const std::string name = line.substr(2, end - 2);
    // Drops lines whose first word is not made of lower-case letters and underscores alone, such
    // as ordinary text with punctuation in its first word.
    if (!std::all_of(name.begin(), name.end(), [](char c) { return std::islower(static_cast<unsigned char>(c)) || c == '_'; }))
      continue;
    const std::size_t text = end == std::string::npos ? std::string::npos : line.find_first_not_of(' ', end);
    EXPECT_FALSE(listed.contains(name)) << name << " is listed twice\n" << r.out;
    listed[name] = {text == std::string::npos ? "" : line.substr(text), among_tools};
  }
  auto is_tool = [](std::string_view name) {
    const auto tools = tool_specs();
    return std::any_of(tools.begin(), tools.end(), [&](const ToolSpec& spec) { return spec.name == name; });
  };
  const std::vector<OperationName> operations = dispatcher_operations();
  ASSERT_GE(operations.size(), tool_specs().size());
  std::vector<std::string> expected;
  for (const OperationName& op : operations) expected.emplace_back(op.name);
  // Those the daemon answers before its dispatcher.
  for (const char* own : {"maintenance_status", "database_compact", "stop"}) expected.emplace_back(own);
  for (const std::string& name : expected) {
    auto found = listed.find(name);
    ASSERT_NE(found, listed.end()) << name << " is missing\n" << r.out;
    EXPECT_GE(found->second.summary.size(), 20u) << name << " has no description\n" << r.out;
    EXPECT_EQ(found->second.among_tools, is_tool(name)) << name << "\n" << r.out;
  }
  for (const char* person_only : {"task_set", "package_configure", "workspace_squash", "export_forget", "gc", "stats"}) {
    ASSERT_TRUE(listed.contains(person_only)) << person_only;
    EXPECT_FALSE(listed[person_only].among_tools) << person_only;
  }
  // A tool keeps the first sentence of its catalogue description.
  EXPECT_EQ(listed["repo_list"].summary, "List registered Git repositories.");
  // Each expected name has been found above and duplicates are refused while reading, so equal
  // counts mean that the help lists nothing beyond the expected operations.
  EXPECT_EQ(listed.size(), expected.size()) << r.out;
}

// Neither "nested" nor "home" exists at first, so init has to create the parents as well. The home
// must end up with mode 0700, open to its owner alone. The second run meets an edited file and
// still succeeds, but must leave its bytes as they are, comment line included.
TEST(Cli, InitWritesDefaultsPrintsHomeAndKeepsAnExistingFile) {
  TempDir dir;
  fs::path home = dir.path() / "nested" / "home";
  RunResult r = run_trelm({"--home", home.string(), "init"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, home.string() + "\n");
  EXPECT_EQ(slurp(home / "config.toml"), test_support::DEFAULT_CONFIG_TEXT);
  struct stat st {};
  ASSERT_EQ(::stat(home.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const std::string edited = "port = 8080\n# mine\n";
  { std::ofstream(home / "config.toml", std::ios::binary | std::ios::trunc) << edited; }
  r = run_trelm({"init", "--home", home.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(home / "config.toml"), edited);
  // Nothing but the configuration file is left in the home (no temporary files).
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(home)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"config.toml"});
}

// The files are checked as well as the status: if the option were accepted in one place but
// ignored, init would succeed and write somewhere else.
TEST(Cli, HomeOptionWorksBeforeAndAfterTheSubcommand) {
  TempDir dir;
  fs::path before = dir.path() / "before";
  fs::path after = dir.path() / "after";
  EXPECT_EQ(run_trelm({"--home", before.string(), "init"}).status, 0);
  EXPECT_EQ(run_trelm({"init", "--home", after.string()}).status, 0);
  EXPECT_TRUE(fs::exists(before / "config.toml"));
  EXPECT_TRUE(fs::exists(after / "config.toml"));
}

// Goes down the order of choice one step at a time: --home, then XDG_DATA_HOME with "trelm" added,
// then .local/share/trelm under HOME, then ./trelm. The second run sets both variables, so it also
// shows that XDG_DATA_HOME wins over HOME.
TEST(Cli, HomeResolution) {
  TempDir dir;
  fs::path xdg = dir.path() / "xdg";
  fs::path user = dir.path() / "user";
  fs::path work = dir.path() / "work";
  fs::create_directories(work);

  // --home is used unchanged: "." is the working directory itself.
  RunResult dot = run_trelm({"--home", ".", "init"}, {}, work);
  EXPECT_EQ(dot.status, 0) << dot.err;
  EXPECT_EQ(dot.out, ".\n");
  EXPECT_TRUE(fs::exists(work / "config.toml"));

  RunResult r = run_trelm({"init"}, {{"XDG_DATA_HOME", xdg.string()}, {"HOME", user.string()}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, (xdg / "trelm").string() + "\n");
  EXPECT_TRUE(fs::exists(xdg / "trelm" / "config.toml"));

  r = run_trelm({"init"}, {{"XDG_DATA_HOME", std::nullopt}, {"HOME", user.string()}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, (user / ".local" / "share" / "trelm").string() + "\n");
  EXPECT_TRUE(fs::exists(user / ".local" / "share" / "trelm" / "config.toml"));

  // A relative data folder is not trusted; with no usable folder at all the home is ./trelm.
  fs::remove_all(work);
  // The first run left a config.toml in the working directory. Starting from an empty one makes
  // sure that what is found afterwards was written by this run.
  fs::create_directories(work);
  r = run_trelm({"init"}, {{"XDG_DATA_HOME", "relative"}, {"HOME", std::nullopt}}, work);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "./trelm\n");
  EXPECT_TRUE(fs::exists(work / "trelm" / "config.toml"));
  EXPECT_FALSE(fs::exists(work / "relative"));
}

// Status 1 is for commands that ran and failed, as against 2 for usage errors. The first case
// compares the whole message, which ends in the system's own text for a path that goes through a
// regular file.
TEST(Cli, FailuresPrintTheErrorChainAndExit1) {
  TempDir dir;
  fs::path file = dir.path() / "file";
  { std::ofstream(file) << "x"; }
  // The home lies below a regular file: creating it fails with the system's error.
  RunResult r = run_trelm({"--home", (file / "home").string(), "init"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "trelm: Not a directory\n");

  r = run_trelm({"--home", "", "init"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("trelm: ")) << r.err;

  // A client command without a daemon reports that none runs, after what it could print.
  r = run_trelm({"--home", (dir.path() / "h").string(), "doctor"});
  // doctor prints the Git version and the settings before it tries the daemon, so standard output
  // is filled although the command fails. No configuration exists in this home, so the compression
  // level of 3 is the default.
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with("git version ")) << r.out;
  EXPECT_NE(r.out.find("\nhome=" + (dir.path() / "h").string() + " compression_level=3\n"), std::string::npos) << r.out;
  EXPECT_TRUE(r.err.starts_with("trelm: daemon not running; run trelm start: ") && r.err.ends_with("\n")) << r.err;
}

// The parsed options reach each subcommand's run complete, defaults included.
TEST(CliParse, OptionsAreCarriedIntoTheCommand) {
  std::ostringstream out, err;
  // When parsing fails, the expectation is recorded and an empty ParsedCli is returned, so the
  // lambda does not read a missing value. The text in err, collected over all calls of this test,
  // is shown with the failure.
  auto parse = [&](std::vector<std::string> args) {
    ParseOutcome outcome = parse_cli(args, out, err);
    EXPECT_TRUE(outcome.parsed.has_value()) << err.str();
    return outcome.parsed.value_or(ParsedCli{});
  };

  ParsedCli call = parse({"call", "workspace_list"});
  // The index says which kind of command the variant holds, and it is asserted first because
  // std::get throws when the kind is a different one. The numbers are positions in the list of
  // names at the end of this test: 4 is "call", 5 "mcp", 7 "goose" and 10 "package".
  ASSERT_EQ(call.command.index(), 4u);
  EXPECT_EQ(std::get<CallOptions>(call.command).operation, "workspace_list");
  EXPECT_EQ(std::get<CallOptions>(call.command).json, "{}");
  EXPECT_FALSE(call.home.has_value());

  call = parse({"call", "--json", "-", "health", "--home", "/h"});
  EXPECT_EQ(std::get<CallOptions>(call.command).json, "-");
  EXPECT_EQ(std::get<CallOptions>(call.command).operation, "health");
  EXPECT_EQ(call.home, "/h");

  ParsedCli mcp = parse({"--home", "/x", "mcp"});
  ASSERT_EQ(mcp.command.index(), 5u);
  EXPECT_FALSE(std::get<McpOptions>(mcp.command).workspace.has_value());
  EXPECT_FALSE(std::get<McpOptions>(mcp.command).no_auto_start);
  EXPECT_EQ(mcp.home, "/x");
  mcp = parse({"mcp", "--workspace", "", "--no-auto-start"});
  EXPECT_EQ(std::get<McpOptions>(mcp.command).workspace, "");
  EXPECT_TRUE(std::get<McpOptions>(mcp.command).no_auto_start);

  ParsedCli goose = parse({"goose", "--output", "out dir", "--workspace", "ws"});
  ASSERT_EQ(goose.command.index(), 7u);
  EXPECT_EQ(std::get<GooseOptions>(goose.command).workspace, "ws");
  EXPECT_EQ(std::get<GooseOptions>(goose.command).output, fs::path("out dir"));

  ParsedCli package = parse({"package", "--output", "a.zip"});
  ASSERT_EQ(package.command.index(), 10u);
  EXPECT_EQ(std::get<PackageOptions>(package.command).root, fs::path("."));
  EXPECT_FALSE(std::get<PackageOptions>(package.command).binary.has_value());
  package = parse({"package", "--output", "a.zip", "--root", "src", "--binary", "t.exe"});
  EXPECT_EQ(std::get<PackageOptions>(package.command).root, fs::path("src"));
  EXPECT_EQ(std::get<PackageOptions>(package.command).binary, fs::path("t.exe"));

  const std::vector<std::string> names = {"init", "serve", "start", "stop", "call", "mcp",
                                          "hook", "goose", "doctor", "compact", "package"};
  // Ties each subcommand's name to its place in the variant, so a new kind added in the middle
  // shifts the numbers used above. "call", "goose" and "package" get the arguments they cannot be
  // parsed without.
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::vector<std::string> args = {names[i]};
    if (names[i] == "call") args.push_back("op");
    if (names[i] == "goose") args.insert(args.end(), {"--workspace", "w", "--output", "o"});
    if (names[i] == "package") args.insert(args.end(), {"--output", "o"});
    EXPECT_EQ(parse(args).command.index(), i) << names[i];
  }
}

// The trailing slash is part of the check: fs::path compares "rel/dir/" and "rel/dir" as
// different, so cleaning up the path or making it absolute would fail here.
TEST(CliParse, ResolveHomeUsesTheOptionUnchanged) {
  EXPECT_EQ(resolve_home(std::string(".")), fs::path("."));
  EXPECT_EQ(resolve_home(std::string("rel/dir/")), fs::path("rel/dir/"));
}

}  // namespace
}  // namespace trelm
