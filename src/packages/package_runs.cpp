/*
 * Stores and lists package projects, and keeps the record that tells whether a lease's environment
 * still fits a project's inputs. For a run the order is package_action_setup, the steps,
 * read_back_package_inputs, then package_run_result, with PackageRunSetup carrying the earlier
 * findings forward. The recorded fingerprint is removed before a preparing or clearing run and
 * written again only after a successful preparing one, so a run that breaks off midway leaves "not
 * prepared" behind and not an outdated match.
 */
#include "packages/package_runs.hpp"

#include "engine/arguments.hpp"
#include "engine/engine.hpp"
#include "engine/paths.hpp"
#include "engine/record_store.hpp"
#include "platform/tree_fs.hpp"

namespace trelm {

namespace {

nlohmann::json actions_json(const Project& project) {
  // Starts as an array so that a project without actions would give [] and not null.
  nlohmann::json out = nlohmann::json::array();
  for (auto& action : allowed_package_actions(project)) out.push_back(std::move(action));
  return out;
}

}  // namespace

Result<nlohmann::json> package_configure(Engine& engine, const nlohmann::json& arguments) {
  Project project = TRELM_TRY(record_argument<Project>(arguments));
  // Validation precedes the store because the repository and the name become parts of the record's
  // key.
  TRELM_TRY_VOID(validate_project(project));
  TRELM_TRY_VOID(engine.load_repository(project.repo));
  TRELM_TRY_VOID(store_record(*engine.database, "project/" + project.repo + "/" + project.name, project));
  return nlohmann::json{{"actions", actions_json(project)}, {"project", project.name}};
}

Result<nlohmann::json> package_list(Engine& engine, const nlohmann::json& arguments) {
  const std::string repo = TRELM_TRY(required_string_argument(arguments, "repo"));
  // Tells an unknown repository, which is an error, from a known one without projects, which gives
  // an empty list.
  TRELM_TRY_VOID(engine.load_repository(repo));
  // The closing slash keeps repository "app" from also matching the projects of "app2".
  const RecordList records = TRELM_TRY(list_records(*engine.database, "project/" + repo + "/"));
  nlohmann::json projects = nlohmann::json::array();
  for (const auto& [key, value] : records) {
    // One record that does not parse fails the whole listing.
    const Project project = TRELM_TRY(Project::from_json_text(value));
    projects.push_back({{"actions", actions_json(project)}, {"project", project.to_json_value()}});
  }
  return nlohmann::json{{"projects", std::move(projects)}};
}

// The lease is part of the key because each copy has its own environment: being prepared in one
// says nothing about another.
std::string package_state_key(std::string_view lease_id, const Project& project) {
  return fmt::format("package-state/{}/{}/{}", lease_id, project.repo, project.name);
}

Result<PackageRunSetup> package_action_setup(Engine& engine, const Project& project, std::string_view action,
                                             std::string_view lease_id, const std::filesystem::path& lease_root,
                                             const std::filesystem::path& checkout, const VirtualTree& tree) {
  PackageRunSetup setup;
  GitReaderContext git;
  for (const auto& path : collect_package_inputs(project, tree)) {
    const Entry* entry = tree.get(path);
    if (entry == nullptr) {
      // An input missing from the tree is kept as "absent", not left out, so a file that a step
      // creates there shows up as a change.
      setup.before.emplace(path, std::nullopt);
      continue;
    }
    setup.before.emplace(path, TRELM_TRY(engine.read_entry_content(project.repo, *entry, git)));
  }
  const std::string fingerprint = TRELM_TRY(package_inputs_fingerprint(project, setup.before));
  setup.state_key = package_state_key(lease_id, project);
  // Whatever keeps the state from reading as this fingerprint means "not prepared".
  auto recorded = load_record<std::string>(*engine.database, setup.state_key);
  const bool prepared = recorded && *recorded == fingerprint;
  setup.plan = TRELM_TRY(plan_package_action(project, action, lease_root, checkout, tree, prepared));
  // Done after planning, so a refused action leaves the recorded state as it was.
  if (setup.plan.prepares_environment || setup.plan.clears_environment) {
    TRELM_TRY_VOID(remove_record(*engine.database, setup.state_key));
  }
  return setup;
}

Result<PackageReadBack> read_back_package_inputs(const std::filesystem::path& checkout,
                                                 const PackageInputMap& before, std::uint64_t max_file_bytes) {
  PackageReadBack out;
  // If the checkout is gone, `root` is empty and each input reads as absent; those that had
  // content are then reported as changed.
  auto root = TRELM_TRY(platform::TreeDir::open_if_exists(checkout.native()));
  for (const auto& [path, old_content] : before) {
    // Steps may have put a link anywhere on the path, so each input is checked again before its
    // content is read.
    TRELM_TRY_VOID(reject_reparse_points((checkout / path).native()));
    std::optional<std::string> content;
    if (root) {
      auto read = root->read_file(path, max_file_bytes);
      // A name that cannot be examined (gone, or below something that is no directory) is absent.
      if (read && read->outcome == platform::TreeFileRead::Outcome::not_regular) {
        return fail("package input became a directory: {}", path);
      }
      if (!read) {
        // A second look after a failed read: if something is at the path, the read's own error is
        // returned; if nothing is there, or this look fails too, the input counts as absent.
        auto info = root->info(path);
        if (info) {
          if (*info) return fail(read.error());
        }
      } else if (read->outcome == platform::TreeFileRead::Outcome::regular) {
        // An oversized input fails the call, since a partial content could not be compared or
        // fingerprinted.
        if (read->exceeds) return fail("package input exceeds max_file_bytes: {}", path);
        content = std::move(read->bytes);
      }
    }
    // Absent and empty differ here: a missing file that now exists with no bytes is a change,
    // while absent before and after is none. The comparison has to come before the move on the
    // next line.
    if (content != old_content) out.input_changes.push_back(path);
    out.after.emplace(path, std::move(content));
  }
  return out;
}

Result<nlohmann::json> package_run_result(Engine& engine, const Project& project, std::string_view action,
                                          const PackageRunSetup& setup, const PackageReadBack& read_back,
                                          bool success) {
  if (success && setup.plan.prepares_environment) {
    // Fingerprints the inputs as they are after the steps, since an install may rewrite a lock
    // file. Once such changes are imported, the next setup computes the same fingerprint and finds
    // the environment prepared; without the import, the workspace's old files give another one and
    // it reads as not prepared.
    const std::string fingerprint = TRELM_TRY(package_inputs_fingerprint(project, read_back.after));
    TRELM_TRY_VOID(store_record(*engine.database, setup.state_key, fingerprint));
  }
  nlohmann::json package;
  package["action"] = std::string(action);
  package["artifacts"] = plain_path(setup.plan.artifacts_dir);
  package["environment"] =
      setup.plan.environment_dir ? nlohmann::json(plain_path(*setup.plan.environment_dir)) : nlohmann::json(nullptr);
  package["import_instruction"] = std::string(IMPORT_INSTRUCTION);
  package["input_changes"] = read_back.input_changes;
  package["manager"] = std::string(project.manager.name());
  package["project"] = project.name;
  return package;
}

}  // namespace trelm
