// The commands that need no daemon: the Goose hook, the Goose integration files and the release
// archive.
#include <cstdio>

#include "front/commands.hpp"
#include "front/integration.hpp"
#include "front/release_archive.hpp"

namespace trelm {
namespace {

// Runs the Goose hook, integration and packaging commands, each handing its work to one function;
// the latter two then report on standard output through a shared helper, which turns a short write
// or failed flush into an error.
Status print_line(const std::string& text) {
  std::string line = text + "\n";
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0)
    return fail("failed to write standard output");
  return {};
}

}  // namespace

Status run_hook(const std::filesystem::path&, const HookOptions&) { return run_goose_hook(stdin, stdout); }

Status run_goose(const std::filesystem::path& home, const GooseOptions& options) {
  TRELM_TRY_VOID(write_goose_integration(home, options.workspace, options.output));
  return print_line(fmt::format(
      "Generated {}. Merge config.fragment.yaml into Goose config; recipes alone may retain globally enabled "
      "extensions. See docs/goose.md.",
      options.output.string()));
}

Status run_package(const PackageOptions& options) {
  TRELM_TRY_VOID(write_source_package(options.root, options.binary, options.output));
  // Printed only once the archive is written; if printing fails, the command fails although the
  // archive stays in place.
  return print_line(options.output.string());
}

}  // namespace trelm
