/*
 * Decides which clone sources are accepted and brings local repositories into the database.
 * import_local_repository opens the repository, refuses one that overlaps the engine's home,
 * chooses its fetch source and imports the objects; the record it returns still has to be passed
 * to store_new_repository. It takes the URL of "origin" only if validate_clone_source accepts it.
 * The order of tests there matters: absolute paths are settled first, then URLs with "://", then
 * the host:path form.
 */
#include "git/registration.hpp"

#include <filesystem>

#include "git/git_error.hpp"
#include "engine/record_store.hpp"
#include "git/git_import.hpp"
#include "platform/links.hpp"
#include "util/utf8.hpp"

namespace trelm {

namespace {

// Every code point of the text; invalid UTF-8 bytes come out as U+FFFD.
std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t before = pos;
    auto cp = decode_utf8(text, pos);
    if (!cp) {
      out.push_back(0xFFFD);
      pos = before + 1;
    } else {
      out.push_back(*cp);
    }
  }
  return out;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Tab, line feed and U+0085 are not listed because validate_clone_source has already refused them
// through is_control.
bool is_white_space(char32_t c) {
  return c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// Component-wise: `inner` equals `outer` or lies inside it.
bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    // Whole components are compared, so "/srv/ab" is not inside "/srv/a" although its text begins
    // the same.
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace

bool is_absolute_local_path(std::string_view path) { return !path.empty() && path[0] == '/'; }

std::string libgit2_path(std::string_view path) { return std::string(path); }

Result<std::string> validate_clone_source(std::string_view source) {
  if (source.empty() || source.size() > 8192 || source[0] == '-') return fail("invalid clone source");
  std::vector<char32_t> cps = code_points(source);
  for (char32_t c : cps)
    if (is_control(c)) return fail("invalid clone source");
  // Returned before the whitespace test, so "/srv/my repo" is accepted, while control characters
  // have already been refused.
  if (is_absolute_local_path(source)) return libgit2_path(source);
  for (char32_t c : cps)
    if (is_white_space(c)) return fail("clone URL cannot contain whitespace");
  // Has to come before the host:path form, because a URL contains a colon too. Schemes are matched
  // exactly: "HTTPS" is refused.
  if (std::size_t sep = source.find("://"); sep != std::string_view::npos) {
    std::string_view scheme = source.substr(0, sep);
    if (scheme != "ssh" && scheme != "git" && scheme != "http" && scheme != "https" && scheme != "file")
      return fail("unsupported Git transport");
    std::string_view rest = source.substr(sep + 3);
    if (rest.find_first_of("#?") != std::string_view::npos)
      return fail("use configured Git credentials, not URL query tokens or fragments");
    std::string_view authority = rest.substr(0, rest.find('/'));
    if (authority.empty()) {
      if (scheme == "file") return std::string(source);
      return fail("clone URL needs a host");
    }
    std::string_view host = authority;
    // The last "@" ends the user part. In "git@host:22" that part is "git" and passes, the port's
    // colon coming after it; "user:pw@host" has a colon before the "@" and is refused.
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      if (authority.substr(0, at).find(':') != std::string_view::npos)
        return fail("use configured Git credentials, not a password in the URL");
      host = authority.substr(at + 1);
    }
    if (!host.empty() && host[0] == '-') return fail("invalid clone host");
    return std::string(source);
  }
  std::size_t p = source.find(':');
  if (p == std::string_view::npos)
    return fail("clone source must be an HTTPS/SSH/Git/file URL, SSH host:path, or absolute local path");
  std::string_view before = source.substr(0, p);
  std::string_view host = before;
  if (std::size_t at = before.rfind('@'); at != std::string_view::npos) host = before.substr(at + 1);
  // The length test guards the read of source[p + 1]: "host:" has its colon at 4 and a size of 5,
  // so it is refused before that read. "dir/x:y" is refused for the slash before its colon.
  if (p == 0 || before.find_first_of("/\\") != std::string_view::npos || p + 1 >= source.size() ||
      source[p + 1] == ':' || (!host.empty() && host[0] == '-'))
    return fail("invalid SSH clone source");
  return std::string(source);
}

Status store_new_repository(kelb::Database& database, const Repository& repository) {
  std::string text;
  TRELM_TRY_VOID(repository.write_json(text));
  auto txn = database.begin_write();
  if (!txn) return kelb_fail(txn.error());
  {
    auto records = txn->open_table(RECORDS_TABLE);
    if (!records) return kelb_fail(records.error());
    std::string key = "r/" + repository.id;
    auto present = records->get(key);
    if (!present) return kelb_fail(present.error());
    if (present->has_value()) return fail("repository id already registered");  // abandoned: rolled back
    if (auto rc = records->insert(key, std::string_view(text)); !rc) return kelb_fail(rc.error());
  }
  if (auto rc = txn->commit(); !rc) return kelb_fail(rc.error());
  return {};
}

Result<Repository> import_local_repository(std::shared_ptr<kelb::Database> database, const std::string& home,
                                           int compression_level, std::uint64_t time_limit_seconds,
                                           std::string_view id, std::string_view path) {
  if (!is_absolute_local_path(path)) return fail("registration requires an absolute repository path");
  ensure_libgit2();
  std::string path_text(path);
  git_repository* raw = nullptr;
  if (int rc = git_repository_open(&raw, path_text.c_str()); rc < 0) return git_fail(rc);
  RepositoryPtr repo(raw);
  // A bare repository has no work tree and gives null here; its own directory then serves as the
  // checkout, and `git_dir` comes out the same.
  const char* workdir = git_repository_workdir(repo.get());
  std::string checkout = TRELM_TRY(platform::canonical_path(workdir ? workdir : git_repository_path(repo.get())));
  if (path_within(checkout, home) || path_within(home, checkout))
    return fail("trelm home and registered repository must not overlap");
  std::string git_dir = TRELM_TRY(platform::canonical_path(git_repository_path(repo.get())));

  std::string fetch_source = libgit2_path(path);
  git_remote* remote_raw = nullptr;
  if (git_remote_lookup(&remote_raw, repo.get(), "origin") == 0) {
    RemotePtr remote(remote_raw);
    const char* url = git_remote_url(remote.get());
    // UTF-8 is tested separately because validate_clone_source reads invalid bytes as U+FFFD,
    // which it does not refuse. A missing or refused "origin" is no error: the fetch source stays
    // the given path.
    if (url && is_valid_utf8(url) && validate_clone_source(url)) fetch_source = url;
  }
  // A failed lookup leaves its message in libgit2's per-thread error state; clearing it keeps that
  // message from being taken for a later failure's.
  git_error_clear();

  Repository record;
  record.id = std::string(id);
  record.path = checkout;
  record.git_dir = git_dir;
  record.stored = false;
  record.fetch_source = std::move(fetch_source);
  TRELM_TRY_VOID(import_repository(*database, repo.get(), record, compression_level, time_limit_seconds));
  return record;
}

}  // namespace trelm
