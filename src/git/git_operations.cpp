/*
 * Answers the listing operations over stored repositories: one returns the records kept under a
 * key prefix as a JSON array, the other resolves a requested reference to a commit id and then
 * renders the history from that commit as text. A failure in a step ends the operation with that
 * step's error.
 */
#include "git/git_operations.hpp"

#include "engine/arguments.hpp"
#include "engine/engine.hpp"
#include "engine/paths.hpp"
#include "engine/record_store.hpp"
#include "git/git_error.hpp"
#include "git/git_revisions.hpp"
#include "git/registration.hpp"
#include "util/json_reader.hpp"

namespace trelm {

Result<nlohmann::json> repo_list(Engine& engine, const nlohmann::json&) {
  RecordList records = TRELM_TRY(list_records(*engine.database, "r/"));
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [key, value] : records) out.push_back(TRELM_TRY(json::read_json_value(value)));
  return out;
}

Result<nlohmann::json> repo_log(Engine& engine, const nlohmann::json& arguments) {
  std::string id = TRELM_TRY(required_string_argument(arguments, "repo"));
  Repository repository = TRELM_TRY(engine.load_repository(id));
  std::string reference = "HEAD";
  std::uint64_t limit = 20;
  if (arguments.is_object()) {
    if (auto it = arguments.find("reference"); it != arguments.end() && it->is_string())
      reference = it->get<std::string>();
    if (auto it = arguments.find("limit"); it != arguments.end()) {
      // A larger limit is cut, so 5000 lists at most 1000 commits; a negative, fractional or
      // non-numeric one leaves the default of 20 in place.
      if (it->is_number_unsigned()) limit = std::min<std::uint64_t>(it->get<std::uint64_t>(), 1000);
      else if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        limit = std::min<std::uint64_t>(static_cast<std::uint64_t>(it->get<std::int64_t>()), 1000);
    }
  }
  std::string commit = TRELM_TRY(resolve_revision(engine.database, repository, reference));
  std::string log = TRELM_TRY(repository_history(engine.database, repository, commit, limit));
  return nlohmann::json{{"log", std::move(log)}};
}

}  // namespace trelm
