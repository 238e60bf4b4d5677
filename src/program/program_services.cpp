/*
 * Connects the engine's service interface to the free functions that do the work in the
 * dispatcher, lease, task and package libraries. Construction fills one table of operation entry
 * points, `late_`; the four dispatch methods hand it on with the call they were given, while the
 * lease and legacy-build methods forward without it.
 */
#include "program/program_services.hpp"

#include "engine/engine.hpp"
#include "leases/leases.hpp"
#include "leases/legacy_builds.hpp"
#include "packages/configured_runs.hpp"
#include "packages/package_runs.hpp"
#include "packages/task_runs.hpp"

namespace trelm {

// The table is filled here and not changed afterwards in this file, so it is complete before a
// dispatch can use it.
ProgramServices::ProgramServices() {
  late_.task_set = &task_set;
  late_.task_list = &task_list;
  late_.package_configure = &package_configure;
  late_.package_list = &package_list;
  late_.workspace_run_task = &workspace_run_task;
  late_.package_run = &package_run;
  late_.workspace_temporary = &workspace_temporary;
  late_.temporary_renew = &temporary_renew;
  late_.temporary_list = &temporary_list;
  late_.temporary_release = &temporary_release;
}

// The `trelm::` qualifier is required: the plain name would find this member first and call itself
// without end.
Status ProgramServices::reclaim_legacy_builds(Engine& engine) { return trelm::reclaim_legacy_builds(engine); }

// Pending transfers first, then, under the lifecycle lock held shared, the leases.
Status ProgramServices::sweep_leases(Engine& engine) { return trelm::sweep_leases(engine); }

Result<nlohmann::json> ProgramServices::dispatch(Engine& engine, std::string_view operation,
                                                 const nlohmann::json& arguments) {
  return trelm::dispatch(engine, operation, arguments, late_);
}

Result<nlohmann::json> ProgramServices::dispatch_owned(Engine& engine, std::string_view operation,
                                                       nlohmann::json&& arguments) {
  // A named rvalue reference is an lvalue, so the move is needed to pass the arguments on as an
  // rvalue.
  return trelm::dispatch(engine, operation, std::move(arguments), late_);
}

Result<Answer> ProgramServices::dispatch_written(Engine& engine, std::string_view operation,
                                                 nlohmann::json&& arguments) {
  return trelm::dispatch_written(engine, operation, std::move(arguments), late_);
}

Result<nlohmann::json> ProgramServices::dispatch_patch(Engine& engine, std::string_view operation, PatchCall&& call) {
  return trelm::dispatch(engine, operation, std::move(call), late_);
}

std::shared_ptr<EngineServices> make_program_services() { return std::make_shared<ProgramServices>(); }

}  // namespace trelm
