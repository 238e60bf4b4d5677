// Recovery when a database is opened: a file that was not closed cleanly (its in-use mark is
// still set) is repaired before the handle is handed out. The repair picks the newest commit whose
// trees all verify against their checksums, rebuilds the record of which pages are in use from
// what that commit reaches, and records the choice; nothing is written before that last step, so
// an aborted or failed repair leaves the file as it was. A repair callback, called synchronously on
// the opening thread, is told the progress and may stop the repair: the open then fails with
// DatabaseError::RepairAborted.
#pragma once

#include <functional>

namespace kelb {

// What the repair callback is told at each step. The callback sets `aborted` to stop the repair.
struct RepairSession {
  double progress = 0.0;
  bool aborted = false;
};

// Called synchronously on the repairing thread; an empty callback means "go on".
using RepairCallback = std::function<void(RepairSession&)>;

// The repair callback that aborts at its first call: the caller then learns that a repair is
// needed before anything was written.
void abort_repair_callback(RepairSession& session);
// The repair callback that writes "Database recovery: {}%" (whole percent) to standard error.
void print_repair_progress_callback(RepairSession& session);

}  // namespace kelb
