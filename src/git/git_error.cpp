/*
 * Starts libgit2 and translates between its C conventions and the program's own error and id
 * types. Error text is taken from the calling thread's last libgit2 error, so it has to be fetched
 * on the same thread and before another libgit2 call replaces it. Object ids are converted in both
 * directions and must have their full length.
 */
#include "git/git_error.hpp"

#include <mutex>

#include <fmt/format.h>

namespace trelm {

// call_once makes this cheap to repeat and correct when several threads arrive together: the
// others wait until the library is started and the option set.
void ensure_libgit2() {
  static std::once_flag once;
  std::call_once(once, [] {
    git_libgit2_init();
    // Every object read from a Git directory is hashed and compared with its id; the import
    // relies on this and does not hash what it reads a second time.
    git_libgit2_opts(GIT_OPT_ENABLE_STRICT_HASH_VERIFICATION, 1);
  });
}

namespace {

// The names become part of error messages, so changing one changes text that callers see. A class
// missing from the list reads "Unknown", but git_error_value prints its number beside it.
const char* class_name(int klass) {
  switch (klass) {
    case GIT_ERROR_NONE: return "None";
    case GIT_ERROR_NOMEMORY: return "NoMemory";
    case GIT_ERROR_OS: return "Os";
    case GIT_ERROR_INVALID: return "Invalid";
    case GIT_ERROR_REFERENCE: return "Reference";
    case GIT_ERROR_ZLIB: return "Zlib";
    case GIT_ERROR_REPOSITORY: return "Repository";
    case GIT_ERROR_CONFIG: return "Config";
    case GIT_ERROR_REGEX: return "Regex";
    case GIT_ERROR_ODB: return "Odb";
    case GIT_ERROR_INDEX: return "Index";
    case GIT_ERROR_OBJECT: return "Object";
    case GIT_ERROR_NET: return "Net";
    case GIT_ERROR_TAG: return "Tag";
    case GIT_ERROR_TREE: return "Tree";
    case GIT_ERROR_INDEXER: return "Indexer";
    case GIT_ERROR_SSL: return "Ssl";
    case GIT_ERROR_SUBMODULE: return "Submodule";
    case GIT_ERROR_THREAD: return "Thread";
    case GIT_ERROR_STASH: return "Stash";
    case GIT_ERROR_CHECKOUT: return "Checkout";
    case GIT_ERROR_FETCHHEAD: return "FetchHead";
    case GIT_ERROR_MERGE: return "Merge";
    case GIT_ERROR_SSH: return "Ssh";
    case GIT_ERROR_FILTER: return "Filter";
    case GIT_ERROR_REVERT: return "Revert";
    case GIT_ERROR_CALLBACK: return "Callback";
    case GIT_ERROR_CHERRYPICK: return "CherryPick";
    case GIT_ERROR_DESCRIBE: return "Describe";
    case GIT_ERROR_REBASE: return "Rebase";
    case GIT_ERROR_FILESYSTEM: return "Filesystem";
    case GIT_ERROR_PATCH: return "Patch";
    case GIT_ERROR_WORKTREE: return "Worktree";
    case GIT_ERROR_SHA1: return "Sha1";
    case GIT_ERROR_HTTP: return "Http";
    case GIT_ERROR_INTERNAL: return "Internal";
    default: return "Unknown";
  }
}

// Success and other values not listed also end up as "Unknown"; the number printed next to the
// name still tells them apart.
const char* code_name(int code) {
  switch (code) {
    case GIT_ERROR: return "GenericError";
    case GIT_ENOTFOUND: return "NotFound";
    case GIT_EEXISTS: return "Exists";
    case GIT_EAMBIGUOUS: return "Ambiguous";
    case GIT_EBUFS: return "BufSize";
    case GIT_EUSER: return "User";
    case GIT_EBAREREPO: return "BareRepo";
    case GIT_EUNBORNBRANCH: return "UnbornBranch";
    case GIT_EUNMERGED: return "Unmerged";
    case GIT_ENONFASTFORWARD: return "NotFastForward";
    case GIT_EINVALIDSPEC: return "InvalidSpec";
    case GIT_ECONFLICT: return "Conflict";
    case GIT_ELOCKED: return "Locked";
    case GIT_EMODIFIED: return "Modified";
    case GIT_EAUTH: return "Auth";
    case GIT_ECERTIFICATE: return "Certificate";
    case GIT_EAPPLIED: return "Applied";
    case GIT_EPEEL: return "Peel";
    case GIT_EEOF: return "Eof";
    case GIT_EINVALID: return "Invalid";
    case GIT_EUNCOMMITTED: return "Uncommitted";
    case GIT_EDIRECTORY: return "Directory";
    case GIT_EMERGECONFLICT: return "MergeConflict";
    case GIT_PASSTHROUGH: return "PassThrough";
    case GIT_ITEROVER: return "IterOver";
    case GIT_RETRY: return "Retry";
    case GIT_EMISMATCH: return "Mismatch";
    case GIT_EINDEXDIRTY: return "IndexDirty";
    case GIT_EAPPLYFAIL: return "ApplyFail";
    default: return "Unknown";
  }
}

}  // namespace

// Adds the class and code only where they say something. A callback failure with code -1 reads
// "unsupported authentication; class=Callback (26)", as -1 is the generic code and is left out. A
// missing reference with code -3 ends in "; class=Reference (4); code=NotFound (-3)".
Error git_error_value(int code) {
  const git_error* last = git_error_last();
  std::string text = last && last->message ? last->message : "an unknown error occurred";
  int klass = last ? last->klass : GIT_ERROR_NONE;
  if (klass != GIT_ERROR_NONE) text += fmt::format("; class={} ({})", class_name(klass), klass);
  if (code != GIT_ERROR) text += fmt::format("; code={} ({})", code_name(code), code);
  return Error(std::move(text));
}

std::string oid_hex(const git_oid& oid) {
  // 40 hex digits and the terminating NUL that git_oid_tostr writes; the returned string leaves
  // the NUL out.
  char buf[GIT_OID_HEXSZ + 1];
  git_oid_tostr(buf, sizeof buf, &oid);
  return std::string(buf, GIT_OID_HEXSZ);
}

Result<git_oid> parse_oid(std::string_view text) {
  git_oid oid;
  // Takes the length explicitly because a string_view need not end in NUL. A character that is not
  // a hex digit fails here with libgit2's own message.
  if (int rc = git_oid_fromstrn(&oid, text.data(), text.size()); rc < 0) return git_fail(rc);
  // git_oid_fromstrn accepts a shortened id and fills the rest with zeros, so "abcd" would come
  // through as a different, full-length id. The length check turns that into an error.
  if (text.size() != GIT_OID_HEXSZ) {
    // No libgit2 call has failed at this point, so the message is set by hand; otherwise the error
    // could carry the text of some earlier failure.
    git_error_set_str(GIT_ERROR_INVALID, "unable to parse OID - not 40 hex digits");
    return git_fail(GIT_ERROR);
  }
  return oid;
}

}  // namespace trelm
