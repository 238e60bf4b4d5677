// The services of the whole program: the Git bridge's implementations of the engine's Git slots,
// the operation dispatcher as its `dispatch` with the operations of the libraries above the
// workspace operations (temporary copies, task runs, packages), and their start-up and periodic
// sweeps.
#pragma once

#include <memory>

#include "git/git_services.hpp"
#include "operations/dispatcher.hpp"

namespace trelm {

class ProgramServices : public GitServices {
 public:
  ProgramServices();

  Status reclaim_legacy_builds(Engine& engine) override;
  Status sweep_leases(Engine& engine) override;

  Result<nlohmann::json> dispatch(Engine& engine, std::string_view operation,
                                  const nlohmann::json& arguments) override;
  Result<nlohmann::json> dispatch_patch(Engine& engine, std::string_view operation, PatchCall&& call) override;
  Result<nlohmann::json> dispatch_owned(Engine& engine, std::string_view operation,
                                        nlohmann::json&& arguments) override;
  Result<Answer> dispatch_written(Engine& engine, std::string_view operation, nlohmann::json&& arguments) override;

 private:
  LateOperations late_;
};

std::shared_ptr<EngineServices> make_program_services();

}  // namespace trelm
