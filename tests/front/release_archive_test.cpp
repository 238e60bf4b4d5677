/*
 * Builds a small source tree in a temporary folder, packs it with write_source_package and reads
 * the result back through the external zipinfo and unzip tools, so the archive is judged by an
 * independent reader. The fixture gives each test a fresh tree, and tests pass either a stub
 * executable or std::nullopt as the binary. Several failure cases match on error text, so
 * rewording a message in the packer breaks them.
 */
#include "front/release_archive.hpp"

#include <gtest/gtest.h>

#include "tests/support/run_command.hpp"

#include <fstream>
#include <sstream>
#include <unistd.h>

namespace trelm {
namespace {

namespace fs = std::filesystem;

using test_support::run;
// The temporary stream closes at the end of its statement, so the content is flushed before the
// caller packs or reads the file. Binary mode keeps the bytes exact, which the executable stubs
// rely on.
void write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Entry names of an archive in stored order.
std::vector<std::string> entries(const fs::path& zip) {
  std::istringstream in(run("zipinfo -1 " + zip.string()));
  std::vector<std::string> names;
  for (std::string line; std::getline(in, line);) names.push_back(line);
  return names;
}

class ReleaseArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keeps tests running in parallel out of each other's folders.
    dir = fs::temp_directory_path() / ("release-" + std::to_string(getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    root = dir / "tree";
    write(root / "CMakeLists.txt", "project(x)\n");
    write(root / "README.md", "readme\n");
    write(root / ".gitignore", "/build/\n");
    // Sits in the root beside packed files, yet must not appear in the archive.
    write(root / "NOTES.txt", "not selected\n");
    write(root / "src" / "main.cpp", "int main() {}\n");
    write(root / "src" / "deep" / "a.hpp", "#pragma once\n");
    write(root / "tests" / "t.cpp", "// test\n");
    write(root / "docs" / "d.md", "doc\n");
    write(root / "examples" / "e.txt", "example\n");
    write(root / ".github" / "ci.yml", "on: push\n");
    write(root / "cmake" / "x.cmake", "# cmake\n");
    write(dir / "outside.txt", "secret\n");
    fs::create_symlink(dir / "outside.txt", root / "src" / "link.txt");
    // This link leads to the parent of the root, so a walk that followed it would re-enter
    // tree/src/dirlink without end.
    fs::create_directory_symlink(dir, root / "src" / "dirlink");
  }
  void TearDown() override {
    // Setting the variable to any value, even an empty one, keeps the folder for inspection.
    if (!getenv("KEEP_RELEASE_TEST")) fs::remove_all(dir);
  }

  // A 0x100-byte stub with the fields the check reads; each call gets a folder of its own.
  fs::path exe(const std::string& name, std::uint16_t machine, bool mz = true, bool pe = true) {
    std::string bytes(0x100, '\0');
    if (mz) bytes[0] = 'M', bytes[1] = 'Z';
    // In a PE file, offset 60 holds the little-endian position of the PE header: 0x80 here, with
    // the three higher bytes left zero.
    bytes[60] = 0x80;
    if (pe) bytes[0x80] = 'P', bytes[0x81] = 'E';
    // The machine field follows the four-byte signature at 0x80, low byte first: 0x8664 is stored
    // as 0x64, 0x86.
    bytes[0x84] = static_cast<char>(machine & 0xff);
    bytes[0x85] = static_cast<char>(machine >> 8);
    fs::path p = dir / ("bin" + std::to_string(++stubs)) / name;
    write(p, bytes);
    return p;
  }

  fs::path dir, root;
  int stubs = 0;
};

TEST_F(ReleaseArchive, PacksTheSelectionInOrderWithFixedEntryOptions) {
  fs::path out = dir / "out" / "release.zip";
  auto binary = exe("trelm.exe", 0x8664);
  ASSERT_TRUE(write_source_package(root, binary, out)) << write_source_package(root, binary, out).error().to_string();
  auto names = entries(out);
  // Must stay fatal: the indexing and the begin() + 3 to end() - 1 range below need at least four
  // entries.
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(names[0], "trelm/CMakeLists.txt");
  EXPECT_EQ(names[1], "trelm/README.md");
  EXPECT_EQ(names[2], "trelm/.gitignore");
  EXPECT_EQ(names.back(), "trelm/bin/trelm.exe");
  std::vector<std::string> expected_rest = {"trelm/src/main.cpp", "trelm/src/deep/a.hpp", "trelm/tests/t.cpp",
                                            "trelm/docs/d.md",    "trelm/examples/e.txt", "trelm/.github/ci.yml",
                                            "trelm/cmake/x.cmake"};
  std::vector<std::string> middle(names.begin() + 3, names.end() - 1);
  // Sorting drops the order but keeps duplicates, so a missing, extra or repeated entry still
  // fails the comparison.
  std::vector<std::string> sorted_middle = middle, sorted_expected = expected_rest;
  std::sort(sorted_middle.begin(), sorted_middle.end());
  std::sort(sorted_expected.begin(), sorted_expected.end());
  EXPECT_EQ(sorted_middle, sorted_expected) << "no links, nothing outside the selection";
  // Subtrees come in the fixed order, whatever order files come in within one.
  auto pos = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(pos("trelm/src/main.cpp"), pos("trelm/tests/t.cpp"));
  EXPECT_LT(pos("trelm/tests/t.cpp"), pos("trelm/docs/d.md"));
  EXPECT_LT(pos("trelm/.github/ci.yml"), pos("trelm/cmake/x.cmake"));

  // Columns are padded with blanks; fold them so the checks read as "field: value".
  std::string verbose = run("zipinfo -v " + out.string() + " | tr -s ' '");
  // Each property below should show up once per entry: 3 root files, 7 subtree files and the
  // executable make 11, so a single deviating entry lowers its count.
  std::size_t count = names.size();
  auto occurrences = [&](const std::string& needle) {
    std::size_t n = 0;
    for (auto at = verbose.find(needle); at != std::string::npos; at = verbose.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(occurrences("compression method: deflated"), count) << verbose;
  EXPECT_EQ(occurrences("1980 Jan 1 00:00:00"), count);
  EXPECT_EQ(occurrences("Unix file attributes (100644 octal): -rw-r--r--"), count);
  EXPECT_EQ(occurrences("length of extra field: 0 bytes"), count);
  EXPECT_EQ(occurrences("extended local header: no"), count);
  EXPECT_EQ(run("unzip -p " + out.string() + " trelm/src/deep/a.hpp"), "#pragma once\n");
}

TEST_F(ReleaseArchive, PackingTwiceGivesTheSameEntries) {
  ASSERT_TRUE(write_source_package(root, std::nullopt, dir / "a.zip"));
  ASSERT_TRUE(write_source_package(root, std::nullopt, dir / "b.zip"));
  // The first line of zipinfo output names the archive, which differs between the two, so tail
  // drops it.
  EXPECT_EQ(run("zipinfo " + (dir / "a.zip").string() + " | tail -n +2"),
            run("zipinfo " + (dir / "b.zip").string() + " | tail -n +2"));
}

TEST_F(ReleaseArchive, MissingSubtreeFailsNamingThePath) {
  fs::remove_all(root / "examples");
  auto result = write_source_package(root, std::nullopt, dir / "x.zip");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().to_string().find((root / "examples").string()), std::string::npos)
      << result.error().to_string();
}

TEST_F(ReleaseArchive, ExecutableChecksInOrder) {
  struct Case {
    fs::path binary;
    std::string message;
  };
  // Each stub passes the checks before the one it targets, so the message shows which check fired.
  // The name comparison is case-sensitive, and a missing PE signature gives the same message as a
  // wrong machine value.
  const Case cases[] = {
      {exe("trelm.EXE", 0x8664), "release binary must be named trelm.exe"},
      {exe("trelm.exe", 0x8664, /*mz=*/false), "only Windows PE release binaries are permitted"},
      {exe("trelm.exe", 0x014c), "release executable must target Windows x64"},
      {exe("trelm.exe", 0x8664, true, /*pe=*/false), "release executable must target Windows x64"},
  };
  for (const auto& c : cases) {
    fs::path out = dir / "never.zip";
    auto result = write_source_package(root, c.binary, out);
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().to_string(), c.message);
    EXPECT_FALSE(fs::exists(out)) << "checked before anything is written";
  }
  // Starts with MZ but ends before offset 60, so there is no header position to read.
  write(dir / "short" / "trelm.exe", "MZ");
  EXPECT_FALSE(write_source_package(root, dir / "short" / "trelm.exe", dir / "never.zip"));
}

TEST_F(ReleaseArchive, NeverPacksItselfOrFilesOutsideTheRoot) {
  // The output lies in a packed subtree, where the walk could pick it up.
  fs::path inside = root / "src" / "release.zip";
  ASSERT_TRUE(write_source_package(root, std::nullopt, inside));
  auto names = entries(inside);
  EXPECT_EQ(std::count(names.begin(), names.end(), "trelm/src/release.zip"), 0);

  fs::remove(root / "README.md");
  // A link in place of a file selected by name makes packing fail, whereas links inside a subtree
  // are left out and packing succeeds.
  fs::create_symlink(dir / "outside.txt", root / "README.md");
  auto result = write_source_package(root, std::nullopt, dir / "y.zip");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().to_string().find("outside the source root"), std::string::npos);
}

TEST_F(ReleaseArchive, MissingRootFailsWithTheSystemError) {
  auto result = write_source_package(dir / "nope", std::nullopt, dir / "z.zip");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().to_string().find("No such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace trelm
