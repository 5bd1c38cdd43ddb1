// The internal check. An invariant that the plug-in keeps itself (never one that outside input can
// break) is written as
//
//   Check(_useCount > 0);
//
// A failed check writes five log lines (a banner, the file and line, the condition as written) and
// throws CheckException. Nothing catches it by type: the operations the host calls turn every
// exception into a result code, and anywhere else it ends the process.
#pragma once

namespace Tamsel {

class CheckException {};

// Logs the failure block and throws CheckException. Kept out of line so that the common path of a
// check is one compare and branch.
[[noreturn]] void ReportFailedCheck(const char* file, int line, const char* condition);

}  // namespace Tamsel

#define Check(condition)                                                  \
  do {                                                                    \
    if (!(condition)) [[unlikely]] {                                      \
      ::Tamsel::ReportFailedCheck(__FILE__, __LINE__, #condition);        \
    }                                                                     \
  } while (false)
