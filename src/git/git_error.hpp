// libgit2 as the program uses it: the library initialised once per process, its failures turned
// into error values ("message; class=Name (n); code=Name (n)"), kelb's errors turned into ours,
// and owners that free libgit2's handles on every way out.
#pragma once

#include <memory>
#include <string>

#include <git2.h>

#include "util/error.hpp"

namespace trelm {

// Initialises libgit2 once for the process (never shut down: handles may outlive any caller),
// with the check of every object read against its id switched on.
void ensure_libgit2();

// The error value of the libgit2 call that just returned `code` on this thread.
Error git_error_value(int code);
inline std::unexpected<Error> git_fail(int code) { return std::unexpected<Error>(git_error_value(code)); }

// An error value carrying a kelb error's display text.
template <class E>
Error kelb_error(const E& error) {
  return Error(error.to_string());
}
template <class E>
std::unexpected<Error> kelb_fail(const E& error) {
  return std::unexpected<Error>(kelb_error(error));
}

// The 40 lower-case hex digits of an object id.
std::string oid_hex(const git_oid& oid);
// Parses exactly 40 hex digits of either case (libgit2's parser); its error otherwise.
Result<git_oid> parse_oid(std::string_view text);

template <class T, void (*Free)(T*)>
struct GitDeleter {
  void operator()(T* p) const noexcept {
    if (p) Free(p);
  }
};
template <class T, void (*Free)(T*)>
using GitPtr = std::unique_ptr<T, GitDeleter<T, Free>>;

using OdbPtr = GitPtr<git_odb, git_odb_free>;
using OdbObjectPtr = GitPtr<git_odb_object, git_odb_object_free>;
using RepositoryPtr = GitPtr<git_repository, git_repository_free>;
using ReferencePtr = GitPtr<git_reference, git_reference_free>;
using ReferenceIteratorPtr = GitPtr<git_reference_iterator, git_reference_iterator_free>;
using ObjectPtr = GitPtr<git_object, git_object_free>;
using CommitPtr = GitPtr<git_commit, git_commit_free>;
using TreePtr = GitPtr<git_tree, git_tree_free>;
using TreeBuilderPtr = GitPtr<git_treebuilder, git_treebuilder_free>;
using ConfigPtr = GitPtr<git_config, git_config_free>;
using RevwalkPtr = GitPtr<git_revwalk, git_revwalk_free>;
using DiffPtr = GitPtr<git_diff, git_diff_free>;
using RemotePtr = GitPtr<git_remote, git_remote_free>;
using IndexPtr = GitPtr<git_index, git_index_free>;

// A libgit2 buffer freed with its owner.
struct GitBuf {
  git_buf buf = GIT_BUF_INIT;
  GitBuf() = default;
  GitBuf(const GitBuf&) = delete;
  GitBuf& operator=(const GitBuf&) = delete;
  ~GitBuf() { git_buf_dispose(&buf); }
  std::string_view view() const { return buf.ptr ? std::string_view(buf.ptr, buf.size) : std::string_view(); }
};

}  // namespace trelm
