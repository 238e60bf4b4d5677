/*
 * Turns a revision text into a commit id and lists the commits reachable from one. Names are
 * looked up in the repository record's own reference map, so libgit2 only receives a full id with
 * its suffix. Each function opens a read snapshot over the database for its Git objects and
 * refuses a repository that is not marked as stored.
 */
#include "git/git_revisions.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "git/git_error.hpp"
#include "git/git_store.hpp"
#include "util/utf8.hpp"

namespace trelm {

namespace {

bool is_hex40(std::string_view s) {
  return s.size() == 40 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace

Result<std::string> resolve_revision(std::shared_ptr<kelb::Database> database, const Repository& repository,
                                     std::string_view text) {
  if (text.empty() || text[0] == '-' || text.find('\0') != std::string_view::npos) return fail("invalid revision");
  // Cuts at the first of these characters: "main~2^1" gives the base "main" and the suffix "~2^1".
  // The suffix is left for libgit2 to parse.
  std::size_t cut = text.find_first_of(":^~");
  std::string_view base = cut == std::string_view::npos ? text : text.substr(0, cut);
  std::string_view suffix = cut == std::string_view::npos ? std::string_view() : text.substr(cut);

  const std::string b(base);
  const std::string candidates[] = {b, "refs/" + b, "refs/heads/" + b, "refs/tags/" + b, "refs/remotes/" + b};
  std::vector<std::string> hits;
  for (const std::string& name : candidates) {
    if (auto it = repository.refs.find(name); it != repository.refs.end()) hits.push_back(it->second);
  }
  // Equal ids are merged before counting, so a branch and a tag of one name are ambiguous only
  // when their ids differ. The sort is needed because std::unique removes neighbours only.
  std::sort(hits.begin(), hits.end());
  hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
  std::string base_id;
  if (hits.size() > 1) return fail("ambiguous revision");
  if (hits.size() == 1) {
    // Stored references come first: a branch whose name is 40 hex digits resolves to the id it
    // holds, not to its name.
    base_id = hits[0];
  } else if (is_hex40(base)) {
    base_id = b;
  } else {
    return fail("unknown reference; use a registered ref or full commit ID");
  }
  if (!repository.stored) return fail("repository has not been imported into kelb");

  RepositoryPtr repo = TRELM_TRY(open_database_snapshot_repository(std::move(database), repository.id));
  std::string spec = fmt::format("{}{}", base_id, suffix);
  git_object* raw = nullptr;
  if (int rc = git_revparse_single(&raw, repo.get(), spec.c_str()); rc < 0) return git_fail(rc);
  ObjectPtr object(raw);
  git_object* peeled_raw = nullptr;
  // Peeling leads from an annotated tag to its commit. An object that leads to no commit, such as
  // a blob named by "HEAD:file", fails here.
  if (int rc = git_object_peel(&peeled_raw, object.get(), GIT_OBJECT_COMMIT); rc < 0) return git_fail(rc);
  ObjectPtr peeled(peeled_raw);
  return oid_hex(*git_object_id(peeled.get()));
}

Result<std::string> repository_history(std::shared_ptr<kelb::Database> database, const Repository& repository,
                                       std::string_view commit, std::uint64_t limit) {
  if (!repository.stored) return fail("repository has not been imported into kelb");
  RepositoryPtr repo = TRELM_TRY(open_database_snapshot_repository(std::move(database), repository.id));
  git_revwalk* walk_raw = nullptr;
  if (int rc = git_revwalk_new(&walk_raw, repo.get()); rc < 0) return git_fail(rc);
  RevwalkPtr walk(walk_raw);
  if (int rc = git_revwalk_sorting(walk.get(), GIT_SORT_TOPOLOGICAL | GIT_SORT_TIME); rc < 0) return git_fail(rc);
  git_oid start;
  if (int rc = git_oid_fromstrn(&start, commit.data(), commit.size()); rc < 0) return git_fail(rc);
  if (int rc = git_revwalk_push(walk.get(), &start); rc < 0) return git_fail(rc);
  std::string out;
  for (std::uint64_t taken = 0; taken < limit; ++taken) {
    git_oid id;
    int rc = git_revwalk_next(&id, walk.get());
    if (rc == GIT_ITEROVER) break;
    if (rc < 0) return git_fail(rc);
    git_commit* c_raw = nullptr;
    if (int r = git_commit_lookup(&c_raw, repo.get(), &id); r < 0) return git_fail(r);
    CommitPtr c(c_raw);
    // A null summary becomes empty text, so the line keeps its three fields.
    const char* summary = git_commit_summary(c.get());
    std::string_view text = summary ? summary : "";
    if (!is_valid_utf8(text)) return fail("commit summary is not valid UTF-8");
    out += fmt::format("{}\t{}\t{}\n", oid_hex(*git_commit_id(c.get())), git_commit_time(c.get()), text);
  }
  return out;
}

}  // namespace trelm
