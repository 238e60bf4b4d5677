/*
 * Exercises temporary copies from allocation through renewal, repeated preparation and listing,
 * comparing each tool's JSON answer with the stored lease record, the files on disk and what Git
 * reports. Limits are read from config_, so a test that needs other ones sets them before open().
 * Most requests go through the engine's tools; the ownership check and the repeated preparation
 * are called directly, and lease records are stored by hand to reach states such as "creating" or
 * "deleting". Edits and allocations must name the workspace's current head, which is why head() is
 * read again after every change.
 */
#include <atomic>
#include <thread>
#include <vector>

#include "engine/paths.hpp"
#include "temporary_fixture.hpp"

namespace trelm::temporary_test {
namespace {

namespace fs = std::filesystem;

// Strips trailing line ends only, so Git output that is empty or a bare line end compares equal to
// "", while "a\nb\n" keeps its inner break and becomes "a\nb".
std::string lines(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The copy is a real Git work tree: Git sees the workspace's edits as staged changes against the
// base commit, and nothing as changed in the work tree.
TEST_F(TemporaryCopyTest, FreshLeaseIsAGitCopyOfTheWorkspace) {
  open();
  // Read before the allocation: the lease must record exactly this revision, and taking a copy
  // must not be tied to a newer one.
  const std::string before = head();
  json view = lease("look at files", {{"ttl_seconds", 120}});
  const std::string id = view["id"];
  // The length is checked apart from the alphabet because an empty id would also contain no
  // foreign character.
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(view["state"], "ready");
  EXPECT_EQ(view["workspace"], "w");
  EXPECT_EQ(view["repo"], "r1");
  EXPECT_EQ(view["revision"], before);
  EXPECT_EQ(view["purpose"], "look at files");
  EXPECT_EQ(view["build"], false);
  EXPECT_TRUE(view["cleanup_error"].is_null());
  const std::uint64_t expires = view["expires_at"];
  // The clock is read after the lease was made, so the expiry can only be 120 seconds ahead or
  // slightly less. A lease made at 1000 expires at 1120; if the clock reads 1002 here, the lower
  // bound is 1002 + 118 = 1120 and still holds.
  const std::uint64_t now = unix_time_seconds();
  EXPECT_GE(expires, now + 118);
  EXPECT_LE(expires, now + 120);
  EXPECT_EQ(view["path"], (dir(id) / "tree").string());
  // A fixed length, unlike the comparisons with LEASE_INSTRUCTION further down, does not follow
  // the constant: rewording the instruction to another length has to be acknowledged here.
  EXPECT_EQ(std::string(view["instruction"]).size(), 277u);
  std::vector<std::string> keys;
  // Comparing the whole key list makes an added field fail as well as a missing one. The expected
  // names are in alphabetical order, the order in which the JSON object is walked.
  for (auto& [k, v] : view.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"build", "cleanup_error", "expires_at", "id", "instruction", "path",
                                            "purpose", "repo", "revision", "state", "workspace"}));
  // The marker is the bare id without a line end; the ownership check refuses anything else.
  EXPECT_EQ(slurp(dir(id) / "owner"), id);
  EXPECT_EQ(load_lease(id).state, "ready");

  const fs::path tree = dir(id) / "tree";
  EXPECT_EQ(slurp(tree / "a.txt"), "edited\n");
  EXPECT_FALSE(fs::exists(tree / "b.txt"));
  // A plain diff compares the work tree with the index, so empty output means the exported files
  // agree with what the temporary view staged.
  EXPECT_EQ(lines(git_out(tree, "diff")), "");
  // Without an exclude option this lists ignored files too, so the export's own marker is the
  // single file in the tree that Git does not track.
  EXPECT_EQ(lines(git_out(tree, "ls-files --others")), ".trelm-managed.json");
  EXPECT_EQ(git_out(tree, "rev-parse HEAD"), git_out(repo_, "rev-parse HEAD"));
  // This compares the index with the base commit, so all four workspace edits appear: a changed, a
  // deleted and an added file, and run.sh, whose staged mode is checked next.
  EXPECT_EQ(git_out(tree, "diff --cached --name-status HEAD"), "M\ta.txt\nD\tb.txt\nA\tnew.txt\nM\trun.sh");
  EXPECT_EQ(git_out(tree, "ls-files -s run.sh").substr(0, 6), "100755");
  EXPECT_EQ(git_out(tree, "for-each-ref --format='%(refname) %(objectname)'"),
            git_out(repo_, "for-each-ref --format='%(refname) %(objectname)'"));
  // A matching HEAD and matching refs say nothing about the objects behind them; fsck walks those
  // and fails if one is missing or malformed.
  EXPECT_EQ(run(git(tree) + "fsck --strict 2>&1").status, 0);

  // Hooks planted in the copy's Git directory never run, not even on a commit made in the copy.
  const fs::path ran = temp_.path() / "hook-ran";
  // One hook runs before a commit and one after it, so both sides are covered. They are made
  // executable because Git skips hooks that are not, which would let the test pass for the wrong
  // reason.
  for (const char* hook : {"pre-commit", "post-commit"}) {
    write_file(dir(id) / "git" / "hooks" / hook, "#!/bin/sh\ntouch " + quote(ran) + "\n");
    fs::permissions(dir(id) / "git" / "hooks" / hook, fs::perms::owner_all);
  }
  sh(git(tree) + "commit -q -m 'made in the copy'");
  // A moved HEAD proves that the commit took place, so the absent file means the hooks were
  // skipped and not that the commit failed. It also shows that the source repository did not
  // follow.
  EXPECT_NE(git_out(tree, "rev-parse HEAD"), git_out(repo_, "rev-parse HEAD"));
  EXPECT_FALSE(fs::exists(ran));
}

TEST_F(TemporaryCopyTest, ArgumentsAreCheckedWithTheirOwnMessages) {
  // A maximum that differs from the default shows that the error message and the bound both come
  // from the configuration.
  config_.temporary_max_ttl_seconds = 5000;
  open();
  const std::string h = head();
  struct Case {
    json args;
    std::string message;
  };
  const std::string p1024(1024, 'p');
  // Each case has one fault and is otherwise valid, so the message can only come from that fault.
  // A value of the wrong type reads as missing, an absent expected_revision counts as a conflict,
  // and a purpose of Unicode spaces counts as blank. The limits are tested one step outside: 1025
  // bytes of purpose, and 0 and 5001 seconds.
  const std::vector<Case> cases = {
      {{{"expected_revision", h}, {"purpose", "x"}}, "missing workspace"},
      {{{"workspace", 5}, {"expected_revision", h}, {"purpose", "x"}}, "missing workspace"},
      {{{"workspace", "nope"}, {"expected_revision", h}, {"purpose", "x"}}, "not found: w/nope"},
      {{{"workspace", "w"}, {"purpose", "x"}}, "revision conflict"},
      {{{"workspace", "w"}, {"expected_revision", "other"}, {"purpose", "x"}}, "revision conflict"},
      {{{"workspace", "w"}, {"expected_revision", h}}, "missing purpose"},
      {{{"workspace", "w"}, {"expected_revision", h}, {"purpose", 3}}, "missing purpose"},
      {{{"workspace", "w"}, {"expected_revision", h}, {"purpose", ""}}, "give a short reason the tool needs physical files"},
      {{{"workspace", "w"}, {"expected_revision", h}, {"purpose", " \t\n\u00a0\u3000\u2028"}},
       "give a short reason the tool needs physical files"},
      {{{"workspace", "w"}, {"expected_revision", h}, {"purpose", p1024 + "q"}},
       "give a short reason the tool needs physical files"},
      {{{"workspace", "w"}, {"expected_revision", h}, {"purpose", "x"}, {"ttl_seconds", 0}},
       "temporary TTL must be 1..5000 seconds"},
      {{{"workspace", "w"}, {"expected_revision", h}, {"purpose", "x"}, {"ttl_seconds", 5001}},
       "temporary TTL must be 1..5000 seconds"},
  };
  for (const Case& c : cases) EXPECT_EQ(error("workspace_temporary", c.args), c.message) << c.args.dump();
  // Refusals must come before any side effect: no lease record is stored, and even the parent
  // directory of the copies has not been created.
  EXPECT_EQ(count("lease/"), 0u);
  EXPECT_FALSE(fs::exists(engine_->home / "temporary"));

  // Values that are not non-negative integers give the default time-to-live; the purpose is kept
  // exactly as sent, and 1024 bytes are allowed.
  for (const json& ttl : {json(60.0), json(-5), json("60"), json(nullptr)}) {
    // The expiry is bracketed by a clock reading before the request and another after it, so a
    // slow allocation does not fail the test. 60.0 is a number but not an integer, hence 1800
    // seconds and not 60. The four leases made here fill the default limit of four, so a fifth
    // value would need a release first or a higher limit.
    const std::uint64_t now = unix_time_seconds();
    json view = lease(ttl.is_string() ? "  padded  " : p1024, {{"ttl_seconds", ttl}});
    const std::uint64_t expires = view["expires_at"];
    EXPECT_GE(expires, now + 1800) << ttl.dump();
    EXPECT_LE(expires, unix_time_seconds() + 1800) << ttl.dump();
    EXPECT_EQ(view["purpose"], ttl.is_string() ? "  padded  " : p1024);
  }
}

TEST_F(TemporaryCopyTest, TheLimitCountsLeasesInEveryState) {
  config_.max_temporary_copies = 3;
  open();
  // A build lease and a lease half-way through its release count like any other.
  Lease deleting{"d0", "w", "r1", head(), "old", false, 0, "deleting", std::nullopt};
  // Expiry plays no part in the count either: the other lease expired at 0, long ago, and this one
  // practically never expires, yet both take a place. With the limit at 3, one more allocation
  // fits and the next is refused.
  Lease build{"b0", "w", "r1", head(), "build", true, UINT64_MAX, "ready", std::nullopt};
  ASSERT_TRUE(store_lease(*engine_, deleting));
  ASSERT_TRUE(store_lease(*engine_, build));
  lease();
  EXPECT_EQ(error("workspace_temporary", {{"workspace", "w"}, {"expected_revision", head()}, {"purpose", "x"}}),
            "temporary copy limit reached; release an existing lease before allocating another");
  // Still three, so the refused request left no record behind.
  EXPECT_EQ(count("lease/"), 3u);
}

// Allocation counts and inserts under one lock: of twelve simultaneous requests exactly as many
// succeed as the limit allows.
TEST_F(TemporaryCopyTest, SimultaneousRequestsNeverExceedTheLimit) {
  open();
  const std::string h = head();
  std::atomic<int> made{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 12; ++i) {
    // The threads share h and the counters by reference, which is sound because all are joined
    // before these locals go away. Any error other than the limit message raises neither counter,
    // so it shows up as a total below twelve.
    threads.emplace_back([&] {
      auto r = engine_->call("workspace_temporary", {{"workspace", "w"}, {"expected_revision", h}, {"purpose", "race"}});
      if (r) ++made;
      else if (r.error().to_string() ==
               "temporary copy limit reached; release an existing lease before allocating another")
        ++refused;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(made.load(), 4);
  EXPECT_EQ(refused.load(), 8);
  EXPECT_EQ(count("lease/"), 4u);
  // Directories are counted as well as records, since a refused request could otherwise leave an
  // empty one behind.
  std::size_t dirs = 0;
  for (auto& e : fs::directory_iterator(engine_->home / "temporary")) dirs += e.is_directory();
  EXPECT_EQ(dirs, 4u);
}

TEST_F(TemporaryCopyTest, RenewalOnlyExtendsReadyLeases) {
  open();
  json view = lease("renew me", {{"ttl_seconds", 1000}});
  const std::string id = view["id"];
  const std::uint64_t first = view["expires_at"];

  // Ten seconds from now lies before the present expiry, about 1000 seconds away, so the later
  // time is kept and the call still succeeds.
  json shorter = ok("temporary_renew", {{"lease", id}, {"ttl_seconds", 10}});
  EXPECT_EQ(shorter["expires_at"], first);
  EXPECT_EQ(load_lease(id).expires_at, first);
  json longer = ok("temporary_renew", {{"lease", id}, {"ttl_seconds", 5000}});
  // The first expiry was the start plus 1000, and the renewal gives at least the start plus 5000,
  // which is 4000 later; one second is left as slack.
  EXPECT_GE(std::uint64_t(longer["expires_at"]), first + 3999);
  EXPECT_EQ(load_lease(id).expires_at, std::uint64_t(longer["expires_at"]));
  EXPECT_EQ(longer["instruction"], std::string(LEASE_INSTRUCTION));

  EXPECT_EQ(error("temporary_renew", {{"lease", id}, {"ttl_seconds", 0}}), "temporary TTL must be 1..86400 seconds");
  EXPECT_EQ(error("temporary_renew", json::object()), "missing lease");
  // Arguments that are not an object at all are answered like a missing lease. In the case of
  // "../x" below, the identifier is rejected before any lookup, otherwise the answer would be "not
  // found".
  EXPECT_EQ(error("temporary_renew", json::array()), "missing lease");
  EXPECT_EQ(error("temporary_renew", {{"lease", 7}}), "missing lease");
  EXPECT_EQ(error("temporary_renew", {{"lease", "../x"}}), "invalid identifier");
  EXPECT_EQ(error("temporary_renew", {{"lease", "absent"}}), "not found: lease/absent");

  Lease creating{"c0", "w", "r1", head(), "x", false, 5, "creating", std::nullopt};
  ASSERT_TRUE(store_lease(*engine_, creating));
  EXPECT_EQ(error("temporary_renew", {{"lease", "c0"}}), "temporary copy is not ready");

  {
    // A job of the repository holds its lock: renewal refuses rather than waits.
    auto lock = engine_->repository_lock("r1");
    // The lock is held by the very thread that makes the call, so a renewal that waited would hang
    // here for good. The guard is declared after the handle and is therefore released first.
    std::lock_guard<PoisonableMutex> held(*lock);
    EXPECT_EQ(error("temporary_renew", {{"lease", id}}), "repository job is active; retry after it finishes");
  }
  // The same request succeeds once the lock is free, so the refusal came from the lock alone and
  // left the lease renewable.
  ok("temporary_renew", {{"lease", id}});
}

// One layout of a lease directory and the answer expected for it. The message is compared as a
// prefix, because the symlink error ends with a path that depends on the test's temporary
// directory.
struct OwnershipCase {
  const char* name;
  std::function<void(const fs::path&, const std::string&)> make;  // lays out the lease directory
  std::string message;                                              // empty: the check passes
};

TEST_F(TemporaryCopyTest, OwnershipCheckReadsTheMarkerExactly) {
  open();
  const std::vector<OwnershipCase> cases = {
      {"absent", [](const fs::path&, const std::string&) {}, ""},
      {"marked", [](const fs::path& d, const std::string& id) { write_file(d / "owner", id); write_file(d / "x", "1"); }, ""},
      {"empty", [](const fs::path& d, const std::string&) { fs::create_directories(d); }, ""},
      {"line end", [](const fs::path& d, const std::string& id) { write_file(d / "owner", id + "\n"); },
       "temporary ownership mismatch"},
      {"foreign", [](const fs::path& d, const std::string&) { write_file(d / "owner", "someoneelse"); },
       "temporary ownership mismatch"},
      {"marker dir", [](const fs::path& d, const std::string&) { fs::create_directories(d / "owner"); },
       "temporary ownership mismatch"},
      {"unmarked", [](const fs::path& d, const std::string&) { write_file(d / "tree/a", "1"); },
       "unmarked temporary directory contains files"},
      {"linked marker",
       [](const fs::path& d, const std::string& id) {
         // The link leads to a file with the correct id, so following it would pass the check;
         // only the link itself can cause the refusal. The lease directory must then be created
         // explicitly, as create_symlink makes no parents.
         write_file(d.parent_path() / "elsewhere", id);
         fs::create_directories(d);
         fs::create_symlink(d.parent_path() / "elsewhere", d / "owner");
       },
       "symlink in physical path: "},
  };
  int n = 0;
  for (const OwnershipCase& c : cases) {
    // A fresh id for each case gives it a directory of its own, so nothing laid out for one case
    // is seen by the next.
    Lease l{"own" + std::to_string(n++), "w", "r1", head(), "x", false, 0, "ready", std::nullopt};
    fs::create_directories(engine_->home / "temporary");
    c.make(dir(l.id), l.id);
    Status checked = check_temporary_ownership(*engine_, l);
    if (c.message.empty()) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error().to_string();
    } else {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error().to_string().substr(0, c.message.size()), c.message) << c.name;
    }
  }
  // A linked lease directory is refused before anything in it is read.
  fs::create_directories(temp_.path() / "target");
  // The target is empty, and an empty real directory passes the check above, so this refusal can
  // only be due to the link.
  fs::create_symlink(temp_.path() / "target", dir("linked"));
  Lease linked{"linked", "w", "r1", head(), "x", false, 0, "ready", std::nullopt};
  Status checked = check_temporary_ownership(*engine_, linked);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().to_string(), "symlink in physical path: " + dir("linked").string());
}

// Preparing a ready lease again brings it to the workspace's current head.
TEST_F(TemporaryCopyTest, PreparingAgainRefreshesTheCopy) {
  open();
  json view = lease();
  Lease l = load_lease(view["id"]);
  const fs::path tree = dir(l.id) / "tree";
  ok("files_write", {{"workspace", "w"}, {"expected_revision", head()}, {"path", "a.txt"}, {"content", "later\n"}});
  ok("files_delete", {{"workspace", "w"}, {"expected_revision", head()}, {"path", "new.txt"}});
  auto w = engine_->load_workspace("w");
  ASSERT_TRUE(w);
  auto current = engine_->workspace_tree(*w);
  ASSERT_TRUE(current);
  // An arbitrary expiry, set only in memory, shows that preparation stores the lease it was handed
  // and does not reload the old record.
  l.expires_at = 77;
  {
    auto repo = prepare_lease(*engine_, l, *w, current->tree);
    ASSERT_TRUE(repo) << repo.error().to_string();
  }
  Lease stored = load_lease(l.id);
  EXPECT_EQ(stored.revision, w->head);
  EXPECT_EQ(stored.state, "ready");
  EXPECT_EQ(stored.expires_at, 77u);
  EXPECT_EQ(slurp(tree / "a.txt"), "later\n");
  EXPECT_FALSE(fs::exists(tree / "new.txt"));
  EXPECT_EQ(lines(git_out(tree, "ls-files --others")), ".trelm-managed.json");
  // new.txt existed only as a workspace addition, so deleting it removes its line altogether,
  // whereas b.txt is in the base commit and stays listed as deleted.
  EXPECT_EQ(git_out(tree, "diff --cached --name-status HEAD"), "M\ta.txt\nD\tb.txt\nM\trun.sh");

  // A foreign marker stops the preparation before anything is written.
  write_file(dir(l.id) / "owner", "intruder");
  // Another edit gives the refused preparation something to write: if files were exported before
  // the marker was checked, a.txt would read "again" instead of "later".
  ok("files_write", {{"workspace", "w"}, {"expected_revision", head()}, {"path", "a.txt"}, {"content", "again\n"}});
  w = engine_->load_workspace("w");
  current = engine_->workspace_tree(*w);
  auto refused = prepare_lease(*engine_, l, *w, current->tree);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "temporary ownership mismatch");
  EXPECT_EQ(slurp(tree / "a.txt"), "later\n");
}

TEST_F(TemporaryCopyTest, ListingShowsLeasesHistoryAndTransfers) {
  config_.max_run_history = 3;
  open();
  EXPECT_EQ(ok("temporary_list", json::object()).dump(), R"({"active":[],"recent":[],"transfers":[]})");

  json a = lease("first");
  json b = lease("second");
  // History written by earlier releases; one without a usable timestamp sorts as 0, equal
  // timestamps keep id order.
  ASSERT_TRUE(store_record(*engine_->database, "lease-history/h1", json{{"lease", "h1"}, {"timestamp", 50}}));
  ASSERT_TRUE(store_record(*engine_->database, "lease-history/h2", json{{"lease", "h2"}, {"timestamp", "9"}}));
  ASSERT_TRUE(store_record(*engine_->database, "lease-history/h3", json{{"lease", "h3"}, {"timestamp", 70}}));
  ASSERT_TRUE(store_record(*engine_->database, "lease-history/h4", json{{"lease", "h4"}, {"timestamp", 50}}));
  // Read as an unsigned number, a negative timestamp would become huge and push this entry to the
  // front of the list.
  ASSERT_TRUE(store_record(*engine_->database, "lease-history/h5", json{{"lease", "h5"}, {"timestamp", -3}}));
  ASSERT_TRUE(store_record(*engine_->database, "transfer/t1", json{{"created", 5}, {"repo", "r1"}}));

  json listed = ok("temporary_list", json::object());
  std::vector<std::string> active;
  for (auto& v : listed["active"]) active.push_back(v["id"]);
  // Lease ids do not follow the order of creation, so the expected ids are sorted to match a
  // listing ordered by id.
  std::vector<std::string> expected{a["id"], b["id"]};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(active, expected);
  EXPECT_EQ(listed["active"][0]["instruction"], std::string(LEASE_INSTRUCTION));
  std::vector<std::string> recent;
  for (auto& v : listed["recent"]) recent.push_back(v["lease"]);
  // Newest first, cut to the configured three: h3 at 70, then h1 and h4, both at 50 and in id
  // order. h2 and h5 have no usable timestamp, sort last and fall off.
  EXPECT_EQ(recent, (std::vector<std::string>{"h3", "h1", "h4"}));
  // The stored transfer holds only its creation time and repository; the listing adds the id,
  // taken from the record's key, and the path built from it.
  EXPECT_EQ(listed["transfers"],
            json::array({json{{"created", 5},
                              {"id", "t1"},
                              {"path", (engine_->home / "transfers" / "t1").string()},
                              {"repo", "r1"}}}));
}

TEST_F(TemporaryCopyTest, NoHistoryIsListedWithoutRunHistory) {
  config_.max_run_history = 0;
  open();
  // A record is stored first, so the empty list comes from the limit of zero and not from an empty
  // history.
  ASSERT_TRUE(store_record(*engine_->database, "lease-history/h1", json{{"lease", "h1"}, {"timestamp", 50}}));
  EXPECT_EQ(ok("temporary_list", json::object())["recent"], json::array());
}

}  // namespace
}  // namespace trelm::temporary_test
