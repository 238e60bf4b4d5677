// The services of the whole program: the Git bridge's implementations of the engine's Git slots
// and the operation dispatcher as its `dispatch`. Subsystems still to come keep the Git bridge's
// interim answers for their slots.
#pragma once

#include <memory>

#include "git/git_services.hpp"

namespace trelm {

class ProgramServices : public GitServices {
 public:
  // Temporary copies are not part of the program yet: nothing to reclaim or sweep beyond the
  // pending transfers (the Git bridge's clean-up).
  Status reclaim_legacy_builds(Engine& engine) override;
  Status sweep_leases(Engine& engine) override;

  Result<nlohmann::json> dispatch(Engine& engine, std::string_view operation,
                                  const nlohmann::json& arguments) override;
};

std::shared_ptr<EngineServices> make_program_services();

}  // namespace trelm
