// One unit of work of a thread the plug-in owns (a clock tick, a queued command, a task): nothing
// that it throws may leave the thread, where it would end the editor's process.
//
//   for (;;) {
//     RunThreadWork("Tamsel::StreamerImp::RunCommandThread", [&] { RunCommand(command); });
//   }
//
// An escaped exception is logged with the place and the unit counts as done; the thread goes on
// with its next unit, so it keeps its pace and its commands keep their answers. A failed check has
// already written its own lines; this adds where it ended.
#pragma once

#include <utility>

#include "01-Base1/DebugLog.h"
#include "01-Base1/ExceptionText.h"

namespace Tamsel {

// Returns whether `work` ran to its end.
template <typename Work>
bool RunThreadWork(const char* where, Work&& work) noexcept {
  try {
    std::forward<Work>(work)();
    return true;
  } catch (...) {
    DebugLog("{}: Error: {}; the thread goes on", where, GetCurrentExceptionText());
  }
  return false;
}

}  // namespace Tamsel
