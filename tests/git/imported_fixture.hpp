// A scratch database with the Git tables, and an import of a repository made by the test.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "git/git_import.hpp"
#include "git/git_store.hpp"
#include "git_fixture.hpp"

namespace trelm::git_test {

// A scratch database in a temporary folder, with the Git tables made.
struct GitTablesTest : ::testing::Test {
  TempDir dir;
  std::shared_ptr<kelb::Database> db;
  void SetUp() override {
    ensure_libgit2();
    db = make_database(dir.path() / "workspaces.kelb");
    ASSERT_TRUE(db);
    ASSERT_TRUE(create_git_tables(*db));
  }
};

struct ImportedRepoTest : GitTablesTest {
  // Imports every object and reference of the repository at `path` as repository `id`.
  Repository import(const std::filesystem::path& path, const std::string& id) {
    Repository record;
    record.id = id;
    git_repository* raw = nullptr;
    EXPECT_EQ(git_repository_open(&raw, path.c_str()), 0);
    RepositoryPtr r(raw);
    auto st = import_repository(*db, r.get(), record, 3, 600);
    EXPECT_TRUE(st) << failure(st);
    return record;
  }
};

}  // namespace trelm::git_test
