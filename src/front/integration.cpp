/*
 * Prepares Goose to work on trelm's virtual source and answers the hook calls that the prepared
 * files set up. One path checks its inputs, builds YAML, JSON and Markdown text in memory, and
 * puts each file into the output folder through a temporary file and a rename. The other path
 * reads one JSON request, takes the tool name from it and writes back one decision. The two meet
 * in the native tool tables: the matcher written to the hook file and the decision made at run
 * time both come from them, so an edit there changes both, but files already written keep the old
 * matcher until they are written again.
 */
#include "front/integration.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <yaml-cpp/yaml.h>

#include "engine/paths.hpp"
#include "front/catalogue.hpp"
#include "platform/executable.hpp"
#include "util/json_reader.hpp"
#include "util/utf8.hpp"

namespace trelm {
namespace {

// Compared whole against a lower-cased tool name, so entries must be lower case. They also go
// unescaped into the matcher, so an entry with a regular expression metacharacter would change the
// pattern's meaning.
constexpr std::array<std::string_view, 12> NATIVE_TOOLS = {
    "shell",     "write",      "edit",      "tree",           "text_editor",  "read_file",
    "write_file", "edit_file", "list_directory", "search_files", "execute",      "run_command"};
// Compared with the start of the name, so `developer__` covers `developer__shell` and whatever
// else follows it. The lower-case and no-metacharacter rules of the table above hold here too.
constexpr std::array<std::string_view, 3> NATIVE_PREFIXES = {"developer__", "filesystem__", "terminal__"};
constexpr std::size_t HOOK_INPUT_LIMIT = 1048576;

// Sent as `reason` with a block decision, so it has to tell the caller which tools to use instead.
constexpr std::string_view BLOCK_REASON =
    "This session uses virtual source. Use trelm_files_* and trelm_workspace_* tools; native tools see a "
    "different filesystem. Use trelm_package_list/run for configured npm/Cargo/pip actions, or "
    "trelm_workspace_run_task for other builds. Import needed source_changes explicitly before the next action.";

// Written to AGENTS.md byte for byte, so the CR LF endings here are the ones in the file. A bullet
// may span several literals: just the last one carries the line ending, and the others need their
// trailing space to keep words apart.
constexpr std::string_view AGENTS_TEXT =
    "# Virtual workspace contract\r\n"
    "\r\n"
    "Source lives in trelm, not the original checkout or the current shell directory.\r\n"
    "\r\n"
    "- Reuse the registrations that `trelm_repo_list` shows. When the user asks for setup, use `trelm_repo_clone` "
    "or `trelm_repo_register`; they import objects, references and committed contents into kelb, so no "
    "persistent source checkout is needed.\r\n"
    "- Refresh a registration with `trelm_repo_fetch` instead of registering it again. Omitting `source` reuses "
    "the saved origin (an older import may need it once). Existing workspaces stay pinned to their revisions; "
    "create a new workspace from the fetched branch when you need newer source. `prune` removes only upstream "
    "references that vanished, never private commits or workspace snapshots.\r\n"
    "- Get the current revision with `trelm_workspace_info` before editing.\r\n"
    "- Read with `trelm_files_read`; discover paths with `trelm_files_list` and `trelm_files_glob`.\r\n"
    "- Search with `trelm_files_search`: regular expressions, glob filters, context lines and paging.\r\n"
    "- Edit with `trelm_files_replace`, `trelm_files_write` or `trelm_files_apply_patch`.\r\n"
    "- Every edit supplies `expected_revision`. On a conflict, reread the files and reconcile your change.\r\n"
    "- The patch tool takes whole-file replacement or deletion objects, not unified diffs.\r\n"
    "- Rename, copy and delete files with the corresponding virtual tools; file modes are preserved.\r\n"
    "- Use the virtual status, diff, history, restore and merge tools instead of Git in a shell.\r\n"
    "- Fork before independent work, and never change another agent's workspace unless you are assigned to "
    "it.\r\n"
    "- For storage and sharing questions read `trelm_storage_info`; never create or drop probe workspaces to "
    "find out. Base manifests are shared by repository id and commit, edited blobs across the daemon, and Git "
    "objects across registrations by object id whatever the remote URL. Logical workspace size is not physical "
    "disk allocation.\r\n"
    "- Native tools see a different file system: use no shell, grep, rg, find, cat, native editors or native Git "
    "on virtual source.\r\n"
    "- Builds and tests use `trelm_workspace_run_task` with a task name that a human configured. Report the "
    "tested revision, success, exit status and any truncated output accurately.\r\n"
    "- For npm, Cargo, pip, uv and CDK use `trelm_package_list` and `trelm_package_run` with a configured project "
    "and action. Never run package managers in a shell and never install packages into virtual paths.\r\n"
    "- Build tasks and package actions reuse one tracked temporary copy per repository while its lease lives. "
    "Native Git there reports the base commit as HEAD; virtual edits are staged and make `git describe --dirty` "
    "report dirty. It is not the user's own checkout.\r\n"
    "- Inspect the returned `source_changes` and the package `input_changes`. Import needed manifest, lock-file "
    "and source edits with explicit paths and the returned revision before another build switches or repairs "
    "the copy. Never import node_modules, target directories, virtual environments or caches.\r\n"
    "- When package inputs change, run the project's install action before npm scripts or pip and uv actions. "
    "Missing package projects need a human to configure them; do not invent executable overrides.\r\n"
    "- Prefer virtual operations. Request `trelm_workspace_temporary` only when a specific tool needs ordinary "
    "files, and explain the need in `purpose`.\r\n"
    "- Every build or package action returns `temporary.id`, a path and an expiry. After use, import wanted "
    "edits, save wanted artefacts and call `trelm_temporary_release` at once. Do not keep heavy copies just in "
    "case.\r\n"
    "- Renew before expiry while a tool still needs the copy. Check `trelm_temporary_list` for forgotten copies, "
    "failed clean-ups and recovery workspace names; active trelm jobs prevent deletion.\r\n"
    "- Clean-up at expiry and at restart saves bounded, non-ignored source edits into a separate recovery "
    "workspace in kelb, then removes the physical copy, its dependencies and outputs. Review recovery "
    "workspaces before deleting them, and use `discard_changes` only when the edits are meant to be "
    "discarded.\r\n"
    "- A failed clean-up stays visible for retry and counts against the copy limit. Report it rather than leave "
    "a heavy tree behind silently.\r\n"
    "- Use `trelm_workspace_export` only for durable files that the user wants to keep; such exports do not "
    "expire.\r\n"
    "- Import physical edits only with explicit paths and the matching exported revision.\r\n"
    "- Export a Git commit with `trelm_workspace_commit`: it stores the commit and a private reference inside "
    "kelb and neither pushes nor moves the repository's branch.\r\n"
    "- Conflicted merges change nothing; resolve them explicitly with edits that name the expected revision.\r\n"
    "- Never fabricate successful operations. Missing tools or task definitions need a human to configure "
    "them.\r\n"
    "\r\n"
    "This file governs consumers of virtual workspaces. The repository-root AGENTS.md governs development of "
    "trelm itself.\r\n";

// Text of a path for the YAML files; a path that is not valid UTF-8 cannot be written faithfully.
Result<std::string> path_text(const std::filesystem::path& path, std::string_view what) {
  // `string()` gives the path's own bytes on this platform, so the check sees exactly what would
  // be written. `what` opens the error message, as in "the home path is not valid UTF-8".
  std::string text = path.string();
  if (!is_valid_utf8(text)) return fail("{} is not valid UTF-8 and cannot be written into the Goose files", what);
  return text;
}

// Lossy conversion: invalid bytes become U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t start = pos;
    // Success moves `pos` past the character, and the original bytes between `start` and `pos` are
    // copied as they are.
    if (auto cp = decode_utf8(bytes, pos)) {
      out.append(bytes.substr(start, pos - start));
    } else {
      // Going on at `start + 1`, wherever the decoder left `pos`, guarantees progress and skips
      // one bad byte at a time: the bytes 41 FF 42 come out as 41 EF BF BD 42.
      out += "\xef\xbf\xbd";
      pos = start + 1;
    }
  }
  return out;
}

// Strips the Windows verbatim prefixes. On this platform host paths are handed to libgit2 as
// they are: a backslash is an ordinary file-name character here, so it is never rewritten.
std::string libgit2_path(std::string path) {
  // The longer prefix has to be tested first, as it also begins with the shorter one.
  // `\\?\UNC\srv\share` becomes `\\srv\share`; the second test alone would leave `UNC\srv\share`.
  // `\\?\C:\x` becomes `C:\x`.
  if (path.starts_with("\\\\?\\UNC\\")) return "\\\\" + path.substr(8);
  if (path.starts_with("\\\\?\\")) return path.substr(4);
  return path;
}

// The quoting applies to the next value alone, so it is given again for each string. Without it,
// text such as `true` or `12` would be read back as a boolean or a number.
void emit_string(YAML::Emitter& out, const std::string& s) { out << YAML::DoubleQuoted << s; }

// One sequence element for each argument, so a home path with spaces stays a single argument.
void emit_args(YAML::Emitter& out, const std::vector<std::string>& args) {
  out << YAML::BeginSeq;
  for (const auto& a : args) emit_string(out, a);
  out << YAML::EndSeq;
}

std::string config_fragment_yaml(const std::string& exe, const std::vector<std::string>& args) {
  YAML::Emitter out;
  out << YAML::BeginMap << YAML::Key << "extensions" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "developer" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "enabled" << YAML::Value << false;
  out << YAML::Key << "name" << YAML::Value;
  emit_string(out, "developer");
  out << YAML::Key << "type" << YAML::Value;
  emit_string(out, "builtin");
  out << YAML::EndMap;
  out << YAML::Key << "extensionmanager" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "enabled" << YAML::Value << false;
  out << YAML::Key << "name" << YAML::Value;
  emit_string(out, "extensionmanager");
  out << YAML::Key << "type" << YAML::Value;
  emit_string(out, "platform");
  out << YAML::EndMap;
  // The program and its arguments are separate values here, so `exe` goes in as it is, without the
  // shell quoting that the hook command needs.
  out << YAML::Key << "trelm" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "args" << YAML::Value;
  emit_args(out, args);
  out << YAML::Key << "cmd" << YAML::Value;
  emit_string(out, exe);
  out << YAML::Key << "enabled" << YAML::Value << true;
  out << YAML::Key << "name" << YAML::Value;
  emit_string(out, "trelm");
  out << YAML::Key << "timeout" << YAML::Value << 900;
  out << YAML::Key << "type" << YAML::Value;
  emit_string(out, "stdio");
  out << YAML::EndMap;
  // The map of the last extension is closed already; these two close `extensions` and the
  // document.
  out << YAML::EndMap << YAML::EndMap;
  // `c_str()` points into the emitter, which ends with this function, so the text is copied out.
  return std::string(out.c_str()) + "\n";
}

// Starts the same command as the configuration fragment, but lists extensions as a sequence whose
// entry carries its own name, where the fragment uses a map keyed by name.
std::string recipe_yaml(const std::string& exe, const std::vector<std::string>& args, std::string_view workspace,
                        std::string_view instructions) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  out << YAML::Key << "description" << YAML::Value;
  emit_string(out, "Coding with compressed virtual source");
  out << YAML::Key << "extensions" << YAML::Value << YAML::BeginSeq << YAML::BeginMap;
  out << YAML::Key << "args" << YAML::Value;
  emit_args(out, args);
  out << YAML::Key << "cmd" << YAML::Value;
  emit_string(out, exe);
  out << YAML::Key << "name" << YAML::Value;
  emit_string(out, "trelm");
  out << YAML::Key << "timeout" << YAML::Value << 900;
  out << YAML::Key << "type" << YAML::Value;
  emit_string(out, "stdio");
  out << YAML::EndMap << YAML::EndSeq;
  out << YAML::Key << "instructions" << YAML::Value;
  emit_string(out, std::string(instructions));
  out << YAML::Key << "title" << YAML::Value;
  emit_string(out, "trelm: " + std::string(workspace));
  out << YAML::Key << "version" << YAML::Value;
  emit_string(out, "1.0.0");
  out << YAML::EndMap;
  return std::string(out.c_str()) + "\n";
}

// `err` is a copy, so building the message cannot disturb it. Callers that clean up first must
// save `errno` beforehand.
std::string system_error_text(const std::filesystem::path& path, int err) {
  return fmt::format("{}: {}", path.string(), std::strerror(err));
}

// Writes through a temporary file in the same folder and renames it over the target, so an
// existing symbolic link of that name is replaced rather than followed.
Status write_file_replacing(const std::filesystem::path& path, std::string_view content) {
  // `mkostemp` needs the six X at the very end and overwrites them in place, hence a mutable
  // string. Sharing the target's folder keeps the later rename within one file system, which
  // `rename` requires.
  std::string tmp = path.string() + ".tmp-XXXXXX";
  // The new file starts with mode 0600, readable by its owner alone; the `fchmod` below opens it
  // to other readers whatever the umask.
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return fail(system_error_text(path, errno));
  std::size_t done = 0;
  while (done < content.size()) {
    // A write may take fewer bytes than offered: with 10 bytes and 4 accepted, the next round
    // offers the 6 from offset 4.
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved now because `close` and `unlink` may overwrite `errno`.
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail(system_error_text(path, err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, 0644) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(system_error_text(path, err));
  }
  // The rename swaps the whole file in at once, so a reader finds either the old content or the
  // new. If it fails, the old target stays and the temporary file is removed.
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(system_error_text(path, err));
  }
  return {};
}

// Creates missing parents too, and a folder that exists already is no error, so the integration
// can be written again over an earlier one.
Status make_directories(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("{}: {}", dir.string(), ec.message());
  return {};
}

}  // namespace

// Yields `(?i)^(?:(?:shell|write|...)$|(?:developer__|...))`. The `$` belongs to the first
// alternative alone: `SHELL` matches and `shell2` does not, while `developer__shell2` matches
// through its prefix.
std::string native_tool_pattern() {
  std::string pattern = "(?i)^(?:(?:";
  for (std::size_t i = 0; i < NATIVE_TOOLS.size(); ++i) {
    if (i) pattern += "|";
    pattern += NATIVE_TOOLS[i];
  }
  pattern += ")$|(?:";
  for (std::size_t i = 0; i < NATIVE_PREFIXES.size(); ++i) {
    if (i) pattern += "|";
    pattern += NATIVE_PREFIXES[i];
  }
  pattern += "))";
  return pattern;
}

// Returns just the inside of a quoted word; the caller adds the outer quotes. Used without them,
// the result would not protect spaces or `$`.
std::string shell_single_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // A single quote cannot be escaped inside single quotes, so the word is closed, a
    // double-quoted quote is added and the word is reopened: `it's` becomes `it'"'"'s`.
    if (c == '\'')
      out += "'\"'\"'";
    else
      out.push_back(c);
  }
  return out;
}

// For `/opt/it's/trelm` this gives `'/opt/it'"'"'s/trelm' hook`. The text is made valid UTF-8
// because the JSON library throws when it dumps anything else; when the integration is written,
// the executable path has passed that check already.
std::string goose_hook_command(const std::filesystem::path& executable) {
  std::string text = lossy_utf8(libgit2_path(executable.string()));
  return "'" + shell_single_quote(text) + "' hook";
}

// The view refers to a constant, so it stays valid for the whole run.
std::string_view goose_agents_text() { return AGENTS_TEXT; }

// Input that is no object, or whose `tool_name` is absent or not a string, leaves the name empty.
// An empty name matches no entry, so the answer is allow.
nlohmann::json goose_pre_tool_use_hook(const nlohmann::json& input) {
  std::string name;
  if (input.is_object()) {
    auto it = input.find("tool_name");
    if (it != input.end() && it->is_string()) name = it->get<std::string>();
  }
  // Mirrors the `(?i)` of the written matcher, so both treat letter case alike.
  std::string lower = utf8_to_lower(name);
  bool block = false;
  // trelm's own tools are let through before the tables are consulted, so a later table entry
  // cannot block them. Otherwise `Developer__Shell` is blocked by its prefix, while `shells`
  // matches nothing and is allowed.
  if (!lower.starts_with("trelm_")) {
    for (auto tool : NATIVE_TOOLS) block = block || lower == tool;
    for (auto prefix : NATIVE_PREFIXES) block = block || lower.starts_with(prefix);
  }
  if (!block) return nlohmann::json{{"decision", "allow"}};
  return nlohmann::json{{"decision", "block"}, {"reason", std::string(BLOCK_REASON)}};
}

// Fills in the running program as the command Goose will start. The name is checked here first, so
// a bad one is reported before the executable is looked up.
Status write_goose_integration(const std::filesystem::path& home, std::string_view workspace,
                               const std::filesystem::path& output) {
  TRELM_TRY_VOID(validate_identifier(workspace));
  auto exe = TRELM_TRY(platform::current_executable_path());
  return write_goose_integration(home, workspace, output, exe);
}

// The name and both paths are checked before anything is created, so bad input leaves `output`
// untouched. After that each file is replaced on its own: a failure part way keeps the files
// already written, and a repeated call replaces them.
Status write_goose_integration(const std::filesystem::path& home, std::string_view workspace,
                               const std::filesystem::path& output, const std::filesystem::path& executable) {
  TRELM_TRY_VOID(validate_identifier(workspace));
  std::string exe = TRELM_TRY(path_text(executable, "the executable path"));
  std::string home_text = TRELM_TRY(path_text(home, "the home path"));
  // `--home` comes before the `mcp` subcommand and `--workspace` after it. Both YAML files take
  // this one list, so they start the server alike.
  std::vector<std::string> args = {"--home", home_text, "mcp", "--workspace", std::string(workspace)};

  // Has to come before the writes, since each temporary file is created inside this folder.
  TRELM_TRY_VOID(make_directories(output));
  TRELM_TRY_VOID(write_file_replacing(output / "config.fragment.yaml", config_fragment_yaml(exe, args)));
  TRELM_TRY_VOID(write_file_replacing(output / "recipe.yaml", recipe_yaml(exe, args, workspace, mcp_instructions())));
  TRELM_TRY_VOID(write_file_replacing(output / "AGENTS.md", AGENTS_TEXT));

  // The explicit `array` calls matter: braces alone around string-keyed pairs would turn into an
  // object. The result is `hooks.PreToolUse[0]`, holding the matcher and a list with one command.
  nlohmann::json hooks = {
      {"hooks",
       {{"PreToolUse",
         nlohmann::json::array({{{"hooks", nlohmann::json::array({{{"command", goose_hook_command(executable)},
                                                                   {"on_failure", "block"},
                                                                   {"type", "command"}}})},
                                 {"matcher", native_tool_pattern()}}})}}}};
  nlohmann::json plugin = {{"description", "Route source operations to virtual workspace tools"},
                           {"name", "trelm-policy"},
                           {"version", "0.3.1"}};
  // Creates `plugin` on the way to `plugin/hooks`, so `plugin.json` below needs no call of its
  // own.
  TRELM_TRY_VOID(make_directories(output / "plugin" / "hooks"));
  TRELM_TRY_VOID(write_file_replacing(output / "plugin" / "hooks" / "hooks.json", hooks.dump(2)));
  TRELM_TRY_VOID(write_file_replacing(output / "plugin" / "plugin.json", plugin.dump(2)));
  return {};
}

// Handles one request and returns. Reading, UTF-8 and parsing errors return before anything is
// written, so a caller never gets a decision based on input that failed those checks.
Status run_goose_hook(std::FILE* input, std::FILE* output) {
  // Only the first MiB is read: a hook input is small, and a runaway writer must not make the
  // hook (and with it every tool call) wait or grow without bound.
  std::string text;
  // The full size is allocated up front so that `fread` can fill the string directly.
  text.resize(HOOK_INPUT_LIMIT);
  std::size_t got = 0;
  while (got < HOOK_INPUT_LIMIT) {
    // A short read is not the end of the input, as a pipe may deliver it in pieces. Zero bytes
    // means end or error, and `ferror` tells which.
    std::size_t n = std::fread(text.data() + got, 1, HOOK_INPUT_LIMIT - got, input);
    if (n == 0) {
      if (std::ferror(input)) return fail("failed to read standard input: {}", std::strerror(errno));
      break;
    }
    got += n;
  }
  // Drops the unused zero bytes, which would otherwise reach the checks and the parser as part of
  // the input.
  text.resize(got);
  // An input cut at the limit in the middle of a multi-byte character is refused here as well.
  if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  auto value = TRELM_TRY(json::read_json_value(text));
  // `dump()` without an indent escapes line breaks inside strings, so the reply is exactly one
  // line.
  std::string reply = goose_pre_tool_use_hook(value).dump() + "\n";
  // The flush is checked too, because `fwrite` may just fill a buffer and a closed or full output
  // can show up no earlier than here.
  if (std::fwrite(reply.data(), 1, reply.size(), output) != reply.size() || std::fflush(output) != 0)
    return fail("failed to write standard output: {}", std::strerror(errno));
  return {};
}

}  // namespace trelm
