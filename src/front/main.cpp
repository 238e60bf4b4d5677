#include "front/cli.hpp"
#include "platform/process_runner.hpp"

int main(int argc, char** argv) {
  // A start as a job's subreaper is not a command line of ours: it must not parse arguments,
  // touch the home or print anything before the job's child runs.
  if (int status = trelm::platform::run_subreaper_if_requested(argc, argv); status >= 0) return status;
  return trelm::cli_main(argc, argv);
}
