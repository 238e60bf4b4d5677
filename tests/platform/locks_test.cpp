// Whole-file locks: two descriptors conflict even in one process, unlocking or closing releases,
// and a launched program never inherits the descriptor.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/locks.hpp"
#include "platform/process.hpp"

namespace trelm::platform {
namespace {

class LockFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "trelm-locks-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(LockFileTest, SecondDescriptorIsRefusedUntilRelease) {
  const auto path = dir_ / "daemon.lock";
  auto first = LockFile::open(path);
  auto second = LockFile::open(path);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->try_lock_exclusive(), Result<bool>(true));
  EXPECT_EQ(first->try_lock_exclusive(), Result<bool>(true));  // the holder may ask again
  EXPECT_EQ(second->try_lock_exclusive(), Result<bool>(false));
  ASSERT_TRUE(first->unlock());
  EXPECT_EQ(second->try_lock_exclusive(), Result<bool>(true));
  EXPECT_EQ(first->try_lock_exclusive(), Result<bool>(false));
  {
    LockFile moved = std::move(*second);  // the lock moves with its descriptor
    EXPECT_EQ(first->try_lock_exclusive(), Result<bool>(false));
  }
  EXPECT_EQ(first->try_lock_exclusive(), Result<bool>(true));  // closing released it
}

TEST_F(LockFileTest, OpenCreatesWithoutTruncatingAndIsPrivate) {
  const auto path = dir_ / "startup.lock";
  { std::ofstream(path) << "keep"; }
  ASSERT_TRUE(LockFile::open(path));
  std::ifstream in(path);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");

  const auto fresh = dir_ / "fresh.lock";
  ASSERT_TRUE(LockFile::open(fresh));
  struct stat st{};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);

  auto missing_dir = LockFile::open(dir_ / "no" / "such.lock");
  ASSERT_FALSE(missing_dir);
  EXPECT_NE(missing_dir.error().to_string().find("No such file or directory"), std::string::npos);
}

TEST_F(LockFileTest, LaunchedProgramDoesNotInheritTheLock) {
  const auto path = dir_ / "daemon.lock";
  auto held = LockFile::open(path);
  ASSERT_TRUE(held);
  ASSERT_EQ(held->try_lock_exclusive(), Result<bool>(true));
  // The child outlives this test's lock only if it inherited it: let it run while we release.
  auto child = spawn_detached("/bin/sleep", {"2"}, dir_ / "log");
  ASSERT_TRUE(child) << child.error().to_string();
  held = LockFile::open(path);  // closes the old descriptor
  ASSERT_TRUE(held);
  auto other = LockFile::open(path);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->try_lock_exclusive(), Result<bool>(true));
  ::kill(child->pid(), SIGKILL);
  (void)child->wait();
}

}  // namespace
}  // namespace trelm::platform
