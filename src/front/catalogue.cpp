/*
 * Describes the server's tools as data and turns that data into the JSON descriptors a client
 * reads, with the usage text that goes with them. Constant parameter lists feed one table of
 * tools; a descriptor is built from a table row by mapping its parameter types to JSON Schema and
 * deriving its hints from the read/write flag and the tool's name. The table holds bare names,
 * while descriptors carry TOOL_PREFIX, so a lookup in a built catalogue needs the prefixed name.
 * The tables are constant and a catalogue is built anew on each request, so no call order matters.
 * Tools are described here, not run.
 */
#include "front/catalogue.hpp"

#include <array>
#include <string>

namespace trelm {
namespace {

using P = ToolParam;

// Names for the third field of a parameter row. REQ puts the parameter in the schema's "required"
// list; OPT still publishes it under "properties", so callers may send it or leave it out.
constexpr bool REQ = true;
constexpr bool OPT = false;

// Parameter lists, one per tool that takes any. Their order is the order of "required".
constexpr std::array<P, 2> REPO_REGISTER{{{"repo", "string", REQ}, {"path", "string", REQ}}};
// Same shape as REPO_REGISTER, but the second name differs: cloning takes a "source", which may be
// a URL, where registering takes a "path". The names are the keys callers send, so renaming one
// changes the tool's interface.
constexpr std::array<P, 2> REPO_CLONE{{{"repo", "string", REQ}, {"source", "string", REQ}}};
// The source is optional because a registration normally has a saved one to fall back on. Leaving
// out "prune" keeps branches and tags that vanished upstream.
constexpr std::array<P, 3> REPO_FETCH{
    {{"repo", "string", REQ}, {"source", "string", OPT}, {"prune", "boolean", OPT}}};
// Takes a limit but no offset, unlike the paged workspace and file lists. Reading further back
// means passing an older commit as the reference.
constexpr std::array<P, 3> REPO_LOG{
    {{"repo", "string", REQ}, {"reference", "string", OPT}, {"limit", "integer", OPT}}};
// When the server is bound to a workspace, "required" for this list shrinks from workspace and
// repo to repo alone.
constexpr std::array<P, 3> WORKSPACE_CREATE{
    {{"workspace", "string", REQ}, {"repo", "string", REQ}, {"reference", "string", OPT}}};
constexpr std::array<P, 2> WORKSPACE_FORK{{{"workspace", "string", REQ}, {"name", "string", REQ}}};
// With a bound workspace this list has nothing left to require: "required" becomes an empty array,
// and a call with no arguments fits the schema.
constexpr std::array<P, 1> WORKSPACE_ONLY{{{"workspace", "string", REQ}}};
// Shared by workspace_size and workspace_history, so a parameter added here appears in both tools.
constexpr std::array<P, 3> WORKSPACE_PAGED{
    {{"workspace", "string", REQ}, {"limit", "integer", OPT}, {"offset", "integer", OPT}}};
// Here the glob only narrows a listing and is optional. FILES_GLOB makes it required and has no
// "path", which is why the two tools need separate lists.
constexpr std::array<P, 5> FILES_LIST{{{"workspace", "string", REQ},
                                       {"path", "string", OPT},
                                       {"glob", "string", OPT},
                                       {"limit", "integer", OPT},
                                       {"offset", "integer", OPT}}};
constexpr std::array<P, 4> FILES_GLOB{{{"workspace", "string", REQ},
                                       {"glob", "string", REQ},
                                       {"limit", "integer", OPT},
                                       {"offset", "integer", OPT}}};
constexpr std::array<P, 4> FILES_STAT{{{"workspace", "string", REQ},
                                       {"path", "string", REQ},
                                       {"limit", "integer", OPT},
                                       {"offset", "integer", OPT}}};
// The line range applies to the text form; "binary" switches the answer to base64 bytes. Both
// range fields are plain integers with a minimum of 0 in the schema, so finer limits are not
// expressed here.
constexpr std::array<P, 5> FILES_READ{{{"workspace", "string", REQ},
                                       {"path", "string", REQ},
                                       {"start_line", "integer", OPT},
                                       {"line_count", "integer", OPT},
                                       {"binary", "boolean", OPT}}};
// Only the workspace and the pattern are required; the rest narrows, widens or pages the result.
// "context" is an integer like the paging fields, so the schema admits 0 but no negative value.
constexpr std::array<P, 7> FILES_SEARCH{{{"workspace", "string", REQ},
                                         {"pattern", "string", REQ},
                                         {"glob", "string", OPT},
                                         {"ignore_case", "boolean", OPT},
                                         {"context", "integer", OPT},
                                         {"limit", "integer", OPT},
                                         {"offset", "integer", OPT}}};
// "content" and "base64" are alternatives, so neither can be marked REQ. The schema does not
// express that choice: a call with both, or with neither, still fits it.
constexpr std::array<P, 6> FILES_WRITE{{{"workspace", "string", REQ},
                                        {"expected_revision", "string", REQ},
                                        {"path", "string", REQ},
                                        {"content", "string", OPT},
                                        {"base64", "string", OPT},
                                        {"mode", "string", OPT}}};
// Both texts are required, so deleting a passage means sending an empty "after" and not omitting
// it. "occurrences" is the exact number of matches expected, 1 when left out, not an upper limit.
constexpr std::array<P, 6> FILES_REPLACE{{{"workspace", "string", REQ},
                                          {"expected_revision", "string", REQ},
                                          {"path", "string", REQ},
                                          {"before", "string", REQ},
                                          {"after", "string", REQ},
                                          {"occurrences", "integer", OPT}}};
// The one list that uses the "edits" type, a tag known to param_schema and not a JSON Schema type.
// It expands there to an array of edit objects.
constexpr std::array<P, 4> FILES_APPLY_PATCH{{{"workspace", "string", REQ},
                                              {"expected_revision", "string", REQ},
                                              {"edits", "edits", REQ},
                                              {"message", "string", OPT}}};
constexpr std::array<P, 4> FILES_DELETE{{{"workspace", "string", REQ},
                                         {"expected_revision", "string", REQ},
                                         {"path", "string", REQ},
                                         {"recursive", "boolean", OPT}}};
// Shared by files_copy and files_rename, which take the same arguments and differ in whether the
// original path stays. A change here reaches both.
constexpr std::array<P, 4> FILES_MOVE{{{"workspace", "string", REQ},
                                       {"expected_revision", "string", REQ},
                                       {"path", "string", REQ},
                                       {"destination", "string", REQ}}};
// Shared by workspace_status and workspace_diff. Without "against_revision" the comparison is with
// the base Git commit, so that field has to stay optional.
constexpr std::array<P, 4> WORKSPACE_COMPARE{{{"workspace", "string", REQ},
                                              {"against_revision", "string", OPT},
                                              {"limit", "integer", OPT},
                                              {"offset", "integer", OPT}}};
// Two revisions with different roles: "expected_revision" is the one the caller believes is
// current and guards against lost updates, while "revision" is the older one to bring back.
constexpr std::array<P, 3> WORKSPACE_RESTORE{{{"workspace", "string", REQ},
                                              {"expected_revision", "string", REQ},
                                              {"revision", "string", REQ}}};
// "source" names the other workspace. The relaxation for a bound workspace goes by the parameter
// name "workspace", so "source" stays required there too.
constexpr std::array<P, 3> WORKSPACE_MERGE{{{"workspace", "string", REQ},
                                            {"expected_revision", "string", REQ},
                                            {"source", "string", REQ}}};
constexpr std::array<P, 3> WORKSPACE_COMMIT{{{"workspace", "string", REQ},
                                             {"expected_revision", "string", REQ},
                                             {"message", "string", REQ}}};
// "purpose" is required so that a caller has to give a reason for a physical copy; the lifetime
// may be left out.
constexpr std::array<P, 4> WORKSPACE_TEMPORARY{{{"workspace", "string", REQ},
                                                {"expected_revision", "string", REQ},
                                                {"purpose", "string", REQ},
                                                {"ttl_seconds", "integer", OPT}}};
// Renewing and releasing identify the copy by its lease and take no workspace, so their schemas
// are the same whether or not the server is bound to one.
constexpr std::array<P, 2> TEMPORARY_RENEW{
    {{"lease", "string", REQ}, {"ttl_seconds", "integer", OPT}}};
constexpr std::array<P, 2> TEMPORARY_RELEASE{
    {{"lease", "string", REQ}, {"discard_changes", "boolean", OPT}}};
// Takes no "expected_revision", unlike the file edits: an export writes physical files and leaves
// the virtual tree as it is.
constexpr std::array<P, 3> WORKSPACE_EXPORT{
    {{"workspace", "string", REQ}, {"destination", "string", REQ}, {"glob", "string", OPT}}};
// "paths" is required because nothing is imported unless it is named. This is the one use of the
// "strings" type, which param_schema turns into an array of strings.
constexpr std::array<P, 4> WORKSPACE_IMPORT{{{"workspace", "string", REQ},
                                             {"expected_revision", "string", REQ},
                                             {"source", "string", REQ},
                                             {"paths", "strings", REQ}}};
// Shared by package_list and task_list, which look things up by repository and not by workspace.
constexpr std::array<P, 1> REPO_ONLY{{{"repo", "string", REQ}}};
// The lease is optional: with one, the run reuses that temporary copy, which is prepared again
// first. Edits made in the copy must therefore be imported before the call.
constexpr std::array<P, 5> PACKAGE_RUN{{{"workspace", "string", REQ},
                                        {"expected_revision", "string", REQ},
                                        {"project", "string", REQ},
                                        {"action", "string", REQ},
                                        {"lease", "string", OPT}}};
constexpr std::array<P, 4> WORKSPACE_RUN_TASK{{{"workspace", "string", REQ},
                                               {"expected_revision", "string", REQ},
                                               {"task", "string", REQ},
                                               {"lease", "string", OPT}}};
constexpr std::array<P, 2> WORKSPACE_DROP{
    {{"workspace", "string", REQ}, {"expected_revision", "string", REQ}}};

// Names for the last field of a table row. That flag alone sets three of the four hints in a
// descriptor, so a wrong value misleads clients about whether a call changes anything.
constexpr bool READS = true;
constexpr bool WRITES = false;

// The order of rows is the order in the catalogue. The array size must follow the number of rows:
// too small does not compile, too large leaves blank rows that would be published as tools. Names
// are written without the prefix, and reaches_network compares them in that form. An empty list of
// parameters, as in repo_list, gives a schema that accepts only an empty object. The descriptions
// are sent to clients as they stand, so a change in a tool's behaviour needs its text changed too.
const std::array<ToolSpec, 39> TOOLS{{
    {"storage_info",
     "Read daemon-wide shared storage counters and deduplication scopes: base manifests, "
     "compressed blobs, workspace and revision metadata. Needs no probe workspace and no native "
     "command line. Counts retained records that are not yet collected; it is not a "
     "per-workspace disk allocation.",
     {}, READS},
    {"repo_list",
     "List registered Git repositories. Reuse an existing registration for additional "
     "workspaces before cloning another copy.",
     {}, READS},
    {"repo_register",
     "Import all Git objects, references and committed source of an existing repository at an "
     "absolute path into kelb under a new repository id. The source repository's own checkout, "
     "index and references are left untouched. Refresh the registration later with repo_fetch; "
     "reuse one registration across virtual workspaces.",
     REPO_REGISTER, WRITES},
    {"repo_clone",
     "Clone a Git source the user chose into kelb under a new repository id. All persistent "
     "objects and references stay in kelb; temporary transfer packs are cleaned after the import "
     "or a restart. Accepts HTTPS, SSH, Git and file URLs, SSH host:path and absolute local "
     "repository paths; no passwords or query tokens in URLs and no arbitrary Git arguments. "
     "Create workspaces afterwards from HEAD or registered branch names.",
     REPO_CLONE, WRITES},
    {"repo_fetch",
     "Fetch new Git objects and branch and tag references into an existing repository from its "
     "saved source. The optional source chooses a Git URL or absolute repository path and is "
     "saved after success (older registrations may need it once). Existing workspaces stay "
     "pinned and private commits are preserved; a workspace created from the fetched reference "
     "sees the new source. prune=true removes branches and tags that vanished upstream; by "
     "default they stay. No checkout and no Git command-line transport.",
     REPO_FETCH, WRITES},
    {"repo_log",
     "Read actual Git commit history without a checkout. Virtual edit history is "
     "workspace_history.",
     REPO_LOG, READS},
    {"workspace_list", "List virtual workspaces and their revision ids.", {}, READS},
    {"workspace_create",
     "Create a virtual workspace from a registered repository and Git reference, without "
     "checking out files.",
     WORKSPACE_CREATE, WRITES},
    {"workspace_fork",
     "Create an independent workspace sharing this workspace's immutable snapshot.",
     WORKSPACE_FORK, WRITES},
    {"workspace_info",
     "Get current revision, base commit and file count. Read this before mutations.",
     WORKSPACE_ONLY, READS},
    {"workspace_size",
     "Rank virtual directories by logical byte size without extracting contents. For shared "
     "physical storage and deduplication scopes, use trelm_storage_info.",
     WORKSPACE_PAGED, READS},
    {"files_list",
     "List virtual files and sizes under an optional relative directory. Pagination uses "
     "offset/limit.",
     FILES_LIST, READS},
    {"files_glob",
     "Find virtual paths by glob, for example **/*.rs for every Rust file at any depth. "
     "Replaces find and rg --files.",
     FILES_GLOB, READS},
    {"files_stat", "Inspect virtual file metadata without materializing files.", FILES_STAT,
     READS},
    {"files_read",
     "Read UTF-8 lines from virtual source, or base64 bytes with binary=true. Returns revision "
     "and content hash.",
     FILES_READ, READS},
    {"files_search",
     "Regex search virtual contents, respecting edits and deletions. Replaces grep/rg. Returns "
     "line numbers and context; no filesystem export. Patterns use RE2 syntax: \\w \\d \\s \\b "
     "match ASCII only (use \\p{L} or \\p{N} for other scripts); no backreferences or "
     "look-around.",
     FILES_SEARCH, READS},
    {"files_write",
     "Write UTF-8 content OR base64 bytes into a virtual file; expected_revision prevents lost "
     "updates.",
     FILES_WRITE, WRITES},
    {"files_replace",
     "Replace exact text in a virtual UTF-8 file. occurrences defaults to 1 and must match "
     "exactly.",
     FILES_REPLACE, WRITES},
    {"files_apply_patch",
     "Atomically replace/delete multiple virtual files. edits contains {path,content} or "
     "{path,base64} or {path,delete:true}; not unified diff syntax.",
     FILES_APPLY_PATCH, WRITES},
    {"files_delete",
     "Delete a virtual file, or subtree with recursive=true. Does not delete original Git "
     "files.",
     FILES_DELETE, WRITES},
    {"files_copy",
     "Copy a virtual file to a new path, sharing its content blob and retaining the original. "
     "Destination must not exist.",
     FILES_MOVE, WRITES},
    {"files_rename",
     "Move a virtual file to a new path, sharing its content blob and deleting the original "
     "path. Destination must not exist.",
     FILES_MOVE, WRITES},
    {"workspace_status",
     "List changed paths and change kinds relative to the base Git commit or against_revision. "
     "Use workspace_diff for patch text.",
     WORKSPACE_COMPARE, READS},
    {"workspace_diff",
     "Return bounded unified patch text for virtual changes relative to the base Git commit or "
     "against_revision, plus changed-path information.",
     WORKSPACE_COMPARE, READS},
    {"workspace_history",
     "Read immutable virtual edit history; distinct from Git commit history.", WORKSPACE_PAGED,
     READS},
    {"workspace_restore", "Restore an older revision as a new edit, preserving history.",
     WORKSPACE_RESTORE, WRITES},
    {"workspace_merge",
     "Three-way merge another virtual workspace. Conflicts leave destination unchanged.",
     WORKSPACE_MERGE, WRITES},
    {"workspace_commit",
     "Store exact virtual snapshot in kelb as a real Git commit under refs/trelm/commits. Does "
     "not change original branch/index or push.",
     WORKSPACE_COMMIT, WRITES},
    {"workspace_temporary",
     "Create a tracked temporary filesystem copy, only for a tool that needs physical files; "
     "state the reason in purpose and use the virtual tools otherwise. Returns lease id, path "
     "and expiry. Import wanted edits and save wanted artefacts, then release the copy right "
     "after use; expiry reclaims it with bounded source recovery.",
     WORKSPACE_TEMPORARY, WRITES},
    {"temporary_list",
     "Inspect active copies, expiry, cleanup failures and recent recovery workspaces. Use this "
     "to release forgotten copies.",
     {}, READS},
    {"temporary_renew",
     "Extend an existing ready copy while a filesystem tool still needs it. Maximum TTL is "
     "configured by the human; release promptly afterward.",
     TEMPORARY_RENEW, WRITES},
    {"temporary_release",
     "Remove an owned temporary copy with all its dependencies and artefacts. By default "
     "unimported source edits are saved in a separate recovery workspace; import desired changes "
     "first. discard_changes=true discards the remaining edits. Active trelm jobs prevent the "
     "removal.",
     TEMPORARY_RELEASE, WRITES},
    {"workspace_export",
     "Explicitly materialize files to an empty absolute destination or a managed export. Native "
     "filesystem access; only use when needed.",
     WORKSPACE_EXPORT, WRITES},
    {"workspace_import",
     "Import explicitly named edited/deleted files from this workspace's managed export. "
     "Unknown files are never imported automatically.",
     WORKSPACE_IMPORT, WRITES},
    {"package_list",
     "List human-configured npm, Cargo, pip, uv and CDK projects and their allowed actions.",
     REPO_ONLY, READS},
    {"package_run",
     "Run a configured package action in the serialized build checkout. Returns manifest and "
     "lock-file changes for an explicit workspace_import and never changes virtual source by "
     "itself. lease reuses an existing temporary copy of this workspace; import its wanted "
     "physical edits first, because the copy is prepared again.",
     PACKAGE_RUN, WRITES},
    {"task_list", "List human-configured native build/test tasks for a repository.", REPO_ONLY,
     READS},
    {"workspace_run_task",
     "Materialize a pinned virtual revision into the repository's serialized build checkout, run "
     "a configured task and return bounded output and the tested revision. Pass an existing "
     "lease of this workspace to avoid another copy; import wanted edits first, since "
     "preparation restores the requested virtual snapshot.",
     WORKSPACE_RUN_TASK, WRITES},
    {"workspace_drop",
     "Drop this workspace reference. Other forks and Git commits remain intact; physical exports "
     "are not removed.",
     WORKSPACE_DROP, WRITES},
}};

// Only cloning and fetching reach outside the home directory.
bool reaches_network(std::string_view name) { return name == "repo_clone" || name == "repo_fetch"; }

}  // namespace

// A view of the table itself, without a copy. The table has static storage, so the view stays
// valid while the program runs.
std::span<const ToolSpec> tool_specs() { return TOOLS; }

// Maps a parameter's type tag to its schema. Tags that are JSON Schema types already pass through,
// while "strings" and "edits" are shorthand expanded here. A new shorthand needs its own branch,
// or it would reach the last line and be published as a type that JSON Schema does not know.
nlohmann::json param_schema(std::string_view type) {
  using nlohmann::json;
  if (type == "string" || type == "boolean") return json{{"type", type}};
  // Applies to each integer parameter, be it a limit, an offset or a lifetime: -1 breaks the
  // schema, 0 fits it, and there is no upper bound.
  if (type == "integer") return json{{"minimum", 0}, {"type", "integer"}};
  if (type == "strings") return json{{"items", json{{"type", "string"}}}, {"type", "array"}};
  if (type == "edits") {
    // One edit. Only "path" is required, because the other fields depend on the form used:
    // {"path":"a","delete":true} and {"path":"a","content":"x"} both fit, while {"content":"x"}
    // does not. Unlisted keys are refused by "additionalProperties". "mode" is limited to three
    // values here, whereas the "mode" of files_write is a plain string. json::array makes the
    // lists arrays explicitly, since nlohmann::json may read a braced list as an object.
    json edit = {
        {"additionalProperties", false},
        {"properties",
         {{"base64", {{"type", "string"}}},
          {"content", {{"type", "string"}}},
          {"delete", {{"type", "boolean"}}},
          {"mode", {{"enum", json::array({"100644", "100755", "120000"})}, {"type", "string"}}},
          {"path", {{"type", "string"}}}}},
        {"required", json::array({"path"})},
        {"type", "object"}};
    return json{{"items", std::move(edit)}, {"type", "array"}};
  }
  // An unlisted tag is passed on as the type name and raises no error, so a misspelt tag in a
  // parameter list shows up only in the published schema.
  return json{{"type", type}};
}

// Appends one tool's descriptor to `out`, which must be an array or null; nlohmann::json turns
// null into an array on push_back and throws for other types. `workspace_bound` affects only the
// "required" list. For files_read that list is ["workspace","path"] when unbound and ["path"] when
// bound, with "workspace" still among the properties so that a caller may name it.
void tool_descriptor_json(bool workspace_bound, const ToolSpec& spec, nlohmann::json& out) {
  using nlohmann::json;
  // Started as an explicit object and array because a default json value is null: a tool without
  // parameters must publish {} and [], not null.
  json properties = json::object();
  json required = json::array();
  for (const ToolParam& param : spec.params) {
    // The object sorts its keys by name, so the order of a parameter list survives only in
    // "required", which is an array. A name listed twice would collapse to one property here but
    // appear twice there if required.
    properties[std::string(param.name)] = param_schema(param.type);
    // A bound workspace is filled in by the server, so the caller may leave it out.
    if (param.required && !(workspace_bound && param.name == "workspace"))
      required.push_back(param.name);
  }
  // Tested on the bare name, before the prefix is added below; the prefixed name would never
  // match.
  const bool network = reaches_network(spec.name);
  // The hints are derived, not stored per tool. Each writing tool is marked destructive and not
  // idempotent, even one that only adds something, such as workspace_fork; each reading tool gets
  // the opposite. "additionalProperties" is false, so a misspelt argument breaks the schema
  // instead of being ignored.
  json descriptor = {
      {"annotations",
       {{"destructiveHint", !spec.read_only},
        {"idempotentHint", spec.read_only},
        {"openWorldHint", network},
        {"readOnlyHint", spec.read_only}}},
      {"description", spec.description},
      {"inputSchema",
       {{"additionalProperties", false},
        {"properties", std::move(properties)},
        {"required", std::move(required)},
        {"type", "object"}}},
      {"name", std::string(TOOL_PREFIX) + std::string(spec.name)}};
  // The descriptor is appended only once complete, so an exception while building it leaves `out`
  // as it was.
  out.push_back(std::move(descriptor));
}

// Builds the whole list on each call, in table order. Callers that look tools up repeatedly can
// keep the result, since it depends only on the flag.
nlohmann::json tool_catalogue(bool workspace_bound) {
  nlohmann::json tools = nlohmann::json::array();
  for (const ToolSpec& spec : TOOLS) tool_descriptor_json(workspace_bound, spec, tools);
  return tools;
}

// Finds a descriptor by its full name, prefix included, with a linear scan that stops at the first
// match. The result points into `catalogue`: it is valid only while that value lives and is not
// changed, so do not pass a temporary. Null means no match or a catalogue that is not an array.
const nlohmann::json* find_tool(const nlohmann::json& catalogue, std::string_view name) {
  if (!catalogue.is_array()) return nullptr;
  for (const nlohmann::json& descriptor : catalogue) {
    if (!descriptor.is_object()) continue;
    auto found = descriptor.find("name");
    // The order of these tests matters: the iterator may be dereferenced only if the key exists,
    // and get_ref throws if the value is not a string. Taking a reference compares the name
    // without copying it.
    if (found != descriptor.end() && found->is_string() && found->get_ref<const std::string&>() == name)
      return &descriptor;
  }
  return nullptr;
}

// Guidance for the client on how to use the tools together. It names them without the prefix, and
// the compiler cannot check names inside prose, so renaming or removing a table row means editing
// this text as well.
std::string_view mcp_instructions() {
  // Adjacent literals join into one text with no line breaks, so each piece but the last needs its
  // trailing space or two words run together. Being static, the text outlives the call and the
  // returned view stays valid.
  static constexpr std::string_view TEXT =
      "Work virtually in trelm. Use repo_list; reuse existing registrations. For setup the "
      "user wants, repo_register imports the committed state of an absolute repository path "
      "and repo_clone imports a selected URL into kelb. repo_fetch refreshes a registration "
      "from its saved source; an older import may need \"source\" once. A fetch never updates "
      "existing workspace snapshots; create a new workspace from the fetched reference when "
      "wanted. All persistent Git objects, references and source contents live in kelb, with "
      "no permanent checkout. Use files_read, files_list, files_glob, files_search, "
      "workspace_info, workspace_status, workspace_diff and workspace_history, not the native "
      "filesystem or a shell. Get the current revision before edits, pass expected_revision, "
      "reconcile conflicts. files_apply_patch takes whole-file replacements and deletions. Use "
      "package_list and package_run for configured npm, Cargo, pip, uv and CDK actions, "
      "workspace_run_task for other configured tools; these runs take their own tracked "
      "temporary copy and return its lease, expiry, exact revision, exit status and "
      "source_changes. Request workspace_temporary only when a file-system-only tool cannot "
      "work virtually, giving the reason in \"purpose\". Import wanted edits explicitly; call "
      "temporary_release as soon as finished. Do not retain copies just in case. Use "
      "temporary_list to find forgotten copies and clean-up errors; renew a lease before "
      "expiry while still needed. Clean-up at expiry or start-up saves bounded, non-ignored "
      "source changes to a separate recovery workspace and deletes the copy; dependencies, "
      "environments and build outputs are disposable, so save wanted artefacts before "
      "releasing. Never use discard_changes unless those edits are unwanted. Clean-up failures "
      "stay visible and block unlimited accumulation. Use workspace_export only for durable "
      "files the user explicitly wants to keep. Never claim success unless the tool reports "
      "success. Use storage_info for shared storage accounting; never create probe workspaces "
      "to measure sharing: Git objects are shared daemon-wide by object id, edited blobs by "
      "content hash, base manifests within a registration and commit, and forks share "
      "immutable history. Tasks, package configurations and global maintenance remain human "
      "command-line operations. CDK supports local synth/list actions, not deployments.";
  return TEXT;
}

}  // namespace trelm
