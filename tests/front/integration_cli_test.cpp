// The hook, goose and package commands through the real program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// The status is the exit code, or -1 when the shell could not be started or was ended by a signal.
struct Outcome {
  int status;
  std::string out;
};

// Runs a shell command line; standard error is folded into the output.
Outcome sh(const std::string& command) {
  Outcome o{-1, {}};
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return o;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) o.out.append(buf, n);
  // pclose gives a wait status, not an exit code, so it has to be unpacked. For a pipeline the
  // shell reports its last command, which is trelm in these tests and not printf.
  int raw = pclose(p);
  o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return o;
}

// Falls back to the current directory when the variable is unset, so the result can be a relative
// path.
std::string trelm() {
  const char* dir = std::getenv("TRELM_TEST_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/trelm";
}

class IntegrationCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep apart tests that run at the same time. Leftovers under
    // a reused name are removed before the directory is made.
    dir = fs::temp_directory_path() / ("trelm-icli-" + std::to_string(getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(IntegrationCommands, HookAnswersOnStandardOutput) {
  auto allow = sh("printf '%s' '{\"tool_name\":\"trelm_files_read\"}' | " + trelm() + " hook");
  EXPECT_EQ(allow.status, 0);
  EXPECT_EQ(allow.out, "{\"decision\":\"allow\"}\n");
  // A refusal is still a successful run: the decision travels in the JSON and the exit status
  // stays 0. Malformed input, below, gives 1.
  auto block = sh("printf '%s' '{\"tool_name\":\"Shell\"}' | " + trelm() + " hook");
  EXPECT_EQ(block.status, 0);
  EXPECT_EQ(block.out.rfind("{\"decision\":\"block\",\"reason\":", 0), 0u) << block.out;
  auto bad = sh("printf '}' | " + trelm() + " hook");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out.rfind("trelm: expected value at line 1 column 1", 0), 0u) << bad.out;
}

TEST_F(IntegrationCommands, GooseWritesFilesAndSaysWhere) {
  fs::path out = dir / "goose";
  auto ok = sh(trelm() + " --home " + (dir / "home").string() + " goose --workspace ws --output " + out.string());
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_EQ(ok.out, "Generated " + out.string() +
                        ". Merge config.fragment.yaml into Goose config; recipes alone may retain globally enabled "
                        "extensions. See docs/goose.md.\n");
  for (auto name : {"config.fragment.yaml", "recipe.yaml", "AGENTS.md", "plugin/hooks/hooks.json", "plugin/plugin.json"})
    EXPECT_TRUE(fs::is_regular_file(out / name)) << name;
  // The hook command names this very program.
  std::ifstream hooks(out / "plugin/hooks/hooks.json");
  std::string text((std::istreambuf_iterator<char>(hooks)), std::istreambuf_iterator<char>());
  // canonical turns a path such as ./trelm into the absolute one with links resolved. The file
  // must hold that form, whatever path started the program.
  EXPECT_NE(text.find("'" + fs::canonical(trelm()).string() + "' hook"), std::string::npos) << text;

  // The identifier has to be checked before anything is written, so the output directory must not
  // appear.
  auto bad = sh(trelm() + " goose --workspace .. --output " + (dir / "never").string());
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "trelm: invalid identifier\n");
  EXPECT_FALSE(fs::exists(dir / "never"));
}

TEST_F(IntegrationCommands, PackagePrintsTheArchivePath) {
  for (auto sub : {"src", "tests", "docs", "examples", ".github", "cmake"}) {
    fs::create_directories(dir / "tree" / sub);
    std::ofstream(dir / "tree" / sub / "f.txt") << sub;
  }
  // The directory "rel" does not exist yet, so the command has to create the parent itself.
  fs::path out = dir / "rel" / "t.zip";
  auto ok = sh(trelm() + " package --root " + (dir / "tree").string() + " --output " + out.string());
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_EQ(ok.out, out.string() + "\n");
  EXPECT_TRUE(fs::is_regular_file(out));
  // Wrong usage exits with 2, while a run that fails exits with 1.
  auto missing = sh(trelm() + " package --root " + (dir / "tree").string());
  EXPECT_EQ(missing.status, 2) << "--output is required";
  // The name differs from trelm.exe only in case, which is enough to be refused.
  std::ofstream(dir / "trelm.EXE") << "MZ";
  auto wrong = sh(trelm() + " package --root " + (dir / "tree").string() + " --binary " + (dir / "trelm.EXE").string() +
                  " --output " + (dir / "x.zip").string());
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.out, "trelm: release binary must be named trelm.exe\n");
}

}  // namespace
