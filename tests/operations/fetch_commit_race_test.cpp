// A fetch and a commit into Git of a workspace of the same repository, run at the same time,
// both change the repository's references: neither may lose the other's.
#include <thread>

#include "o2_fixture.hpp"

namespace trelm {
namespace {

using namespace o2_test;
using nlohmann::json;

// Each of six rounds prepares an edited workspace and a new upstream branch, then runs the fetch
// and the commit on two threads. Once both have joined, the repository is loaded from the engine
// and its references must hold both results. All rounds share one home, so a later round can also
// reveal the loss of an earlier commit reference.
class FetchCommitRaceTest : public O2Test {
 protected:
  void SetUp() override { open_home({{"a.txt", "one\n"}}); }
};

TEST_F(FetchCommitRaceTest, BothReferencesLand) {
  const std::string g = git(repo_);
  for (int round = 0; round < 6; ++round) {
    const std::string name = "w" + std::to_string(round);
    const std::string branch = "b" + std::to_string(round);
    create(name);
    const std::string head = edit(name, {{"a.txt", "round " + std::to_string(round) + "\n"}});
    write_file(repo_ / "a.txt", "upstream " + std::to_string(round) + "\n");
    // The uncommitted edit of a.txt carries over to the new branch and is committed there; the
    // last checkout returns to the starting branch, so every round branches from the same commit.
    sh(g + "checkout -q -b " + branch + " && " + g + "commit -q -am up && " + g + "checkout -q -");
    const std::string upstream = git_out(repo_, "rev-parse " + branch);

    // Each thread writes only its own result, and neither is read before both joins.
    std::optional<Result<json>> fetched, committed;
    std::thread fetcher([&] { fetched = call("repo_fetch", {{"repo", "r1"}}); });
    std::thread committer([&] {
      committed = call("workspace_commit", {{"workspace", name}, {"expected_revision", head}, {"message", "c"}});
    });
    fetcher.join();
    committer.join();
    ASSERT_TRUE(*fetched) << fetched->error().to_string();
    ASSERT_TRUE(*committed) << committed->error().to_string();

    auto repository = engine_->load_repository("r1");
    ASSERT_TRUE(repository) << repository.error().to_string();
    const std::string reference = (**committed)["reference"];
    ASSERT_TRUE(repository->refs.contains(reference)) << round;
    EXPECT_EQ(repository->refs.at(reference), (**committed)["commit"]);
    ASSERT_TRUE(repository->refs.contains("refs/heads/" + branch)) << round;
    EXPECT_EQ(repository->refs.at("refs/heads/" + branch), upstream);
    // Every earlier round's commit reference is still there.
    for (int before = 0; before < round; ++before) {
      // Round 3 checks w0, w1 and w2, each expecting exactly one reference.
      std::size_t found = 0;
      for (const auto& [ref, id] : repository->refs)
        if (ref.starts_with("refs/trelm/commits/w" + std::to_string(before) + "/")) ++found;
      EXPECT_EQ(found, 1u) << "round " << round << " lost w" << before;
    }
  }
}

}  // namespace
}  // namespace trelm
