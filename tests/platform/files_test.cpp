/*
 * Checks file lookup, directory creation, whole-file reads and atomic writes against a real file
 * system, then how the data directory is derived from the environment. The file tests work in a
 * fresh temporary directory that is removed afterwards, so they share nothing on disk. Results are
 * tested in two steps: first whether the call succeeded, then what it answered. Expected failures
 * are compared by their system error text.
 */
#include "platform/files.hpp"
#include "platform/home.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace trelm::platform {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the six X's in place, so the pattern must be a writable string; dir_ then
    // copies the finished path.
    std::string pattern = (fs::temp_directory_path() / "trelm-files-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing out of the
    // teardown.
    fs::remove_all(dir_, ec);
  }
  std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // Lists whatever is in dir_, so a leftover temporary file makes a comparison fail. Directory
  // iteration has no fixed order, hence the sort.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir_;
};

TEST_F(FilesTest, FileInfoTellsMissingFromFailure) {
  // The outer result says whether the lookup worked, the inner optional whether something is
  // there: a missing name is a success holding an empty optional.
  auto missing = file_info(dir_ / "nothing");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  std::ofstream(dir_ / "f") << "abc";
  auto present = file_info(dir_ / "f");
  ASSERT_TRUE(present && present->has_value());
  EXPECT_EQ((*present)->type, FileInfo::Type::regular);
  EXPECT_EQ((*present)->size, 3u);

  // Looking below a regular file is a failure, not "missing".
  auto below = file_info(dir_ / "f" / "x");
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().to_string(), "Not a directory");

  // The link's target does not exist. file_info follows the link and finds nothing, while
  // link_info describes the link itself.
  fs::create_symlink(dir_ / "gone", dir_ / "link");
  auto followed = file_info(dir_ / "link");
  ASSERT_TRUE(followed);
  EXPECT_FALSE(followed->has_value());
  auto link = link_info(dir_ / "link");
  ASSERT_TRUE(link && link->has_value());
  EXPECT_EQ((*link)->type, FileInfo::Type::symlink);
}

TEST_F(FilesTest, CreateDirectoriesMakesEveryMissingLevelWithTheMode) {
  fs::path deep = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(create_directories(deep, 0700));
  for (const fs::path& p : {dir_ / "a", dir_ / "a" / "b", deep}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  // Existing directories are accepted and keep their mode.
  ::chmod((dir_ / "a").c_str(), 0755);
  ASSERT_TRUE(create_directories(deep, 0700));
  // Appending an empty component gives the path a trailing slash, which must be accepted too.
  ASSERT_TRUE(create_directories(dir_ / "a" / "b" / "c" / "", 0700));
  struct stat st {};
  ::stat((dir_ / "a").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  std::ofstream(dir_ / "file") << "x";
  auto blocked = create_directories(dir_ / "file" / "sub", 0700);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().to_string(), "Not a directory");
  EXPECT_FALSE(create_directories(dir_ / "file", 0700));
  EXPECT_FALSE(create_directories("", 0700));
}

TEST_F(FilesTest, ReadFileReportsSystemErrors) {
  // The explicit length keeps the zero byte: without it the string would end after "a".
  std::string content("a\0b\xff", 4);
  std::ofstream(dir_ / "f", std::ios::binary) << content;
  auto read = read_file(dir_ / "f");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, content);
  EXPECT_EQ(read_file(dir_).error().to_string(), "Is a directory");
  EXPECT_EQ(read_file(dir_ / "none").error().to_string(), "No such file or directory");

  // Larger than one read buffer.
  std::string big(200000, 'z');
  // One odd byte among equal ones shows up blocks put together in the wrong order, which the size
  // alone would not.
  big[123457] = 'q';
  std::ofstream(dir_ / "big", std::ios::binary) << big;
  EXPECT_EQ(read_file(dir_ / "big").value(), big);
}

TEST_F(FilesTest, CreateNewWritesOnceAndNeverReplaces) {
  fs::path target = dir_ / "config.toml";
  auto first = write_file_atomic(target, "one\n", WriteMode::create_new);
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  EXPECT_EQ(slurp(target), "one\n");

  // Finding the target taken is not an error: the call succeeds and answers false, and the first
  // content stays.
  auto second = write_file_atomic(target, "two\n", WriteMode::create_new);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(slurp(target), "one\n");

  // An entry of another kind is left alone too, and no temporary file stays behind.
  fs::create_directory(dir_ / "d");
  auto onto_dir = write_file_atomic(dir_ / "d", "x", WriteMode::create_new);
  ASSERT_TRUE(onto_dir);
  EXPECT_FALSE(*onto_dir);
  EXPECT_EQ(names(), (std::vector<std::string>{"config.toml", "d"}));
}

TEST_F(FilesTest, ReplaceSwapsContentAtomically) {
  fs::path target = dir_ / "state.json";
  ASSERT_TRUE(write_file_atomic(target, "old", WriteMode::replace));
  ASSERT_TRUE(write_file_atomic(target, "new content", WriteMode::replace, 0600));
  EXPECT_EQ(slurp(target), "new content");
  struct stat st {};
  ::stat(target.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(names(), std::vector<std::string>{"state.json"});

  auto failed = write_file_atomic(dir_ / "missing" / "x", "data", WriteMode::replace);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "No such file or directory");
}

TEST_F(FilesTest, RacingCreatorsLeaveExactlyOneCompleteFile) {
  fs::path target = dir_ / "race";
  std::vector<std::thread> threads;
  // Ints, not bools: vector<bool> packs its elements into shared words, so threads writing
  // neighbouring ones would race.
  std::vector<int> wrote(8, 0);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Thread i writes its own letter 10000 times (i = 3 writes "d"), so a file mixed from two
      // writers cannot match a repeat of its first character.
      auto r = write_file_atomic(target, std::string(10000, static_cast<char>('a' + i)), WriteMode::create_new);
      wrote[i] = r && *r ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  int winners = 0;
  for (int w : wrote) winners += w;
  EXPECT_EQ(winners, 1);
  std::string content = slurp(target);
  ASSERT_EQ(content.size(), 10000u);
  EXPECT_EQ(content, std::string(10000, content[0]));
  EXPECT_EQ(names(), std::vector<std::string>{"race"});
}

TEST(Home, LocalDataDirFollowsTheEnvironment) {
  const char* old_xdg = std::getenv("XDG_DATA_HOME");
  const char* old_home = std::getenv("HOME");
  // Copied now because the setenv calls below may invalidate the pointers getenv returned.
  std::string saved_xdg = old_xdg ? old_xdg : "";
  std::string saved_home = old_home ? old_home : "";

  ::setenv("XDG_DATA_HOME", "/data/x", 1);
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(local_data_dir(), fs::path("/data/x"));
  ::setenv("XDG_DATA_HOME", "", 1);
  // An empty or relative XDG_DATA_HOME counts as unset, and the path is built from HOME.
  EXPECT_EQ(local_data_dir(), fs::path("/home/u/.local/share"));
  ::setenv("XDG_DATA_HOME", "relative/x", 1);
  EXPECT_EQ(local_data_dir(), fs::path("/home/u/.local/share"));
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  EXPECT_EQ(local_data_dir(), std::nullopt);

  // Both variables are unset here, so one that was absent at the start needs no restoring.
  if (old_xdg) ::setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1);
  if (old_home) ::setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace trelm::platform
