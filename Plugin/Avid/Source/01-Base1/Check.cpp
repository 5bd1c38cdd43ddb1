/*
 * Logs a failed check as five lines in a fixed order and only then throws, so the report is
 * written before any stack unwinding starts.
 */
#include "01-Base1/Check.h"

#include "01-Base1/DebugLog.h"

namespace Tamsel {

[[noreturn]] [[gnu::noinline, gnu::cold]] void ReportFailedCheck(const char* file, int line,
                                                                   const char* condition) {
  DebugLog("Tamsel: **********************************");
  DebugLog("Tamsel: ********** Check Failed **********");
  DebugLog("Tamsel: **********************************");
  DebugLog("Tamsel: File: {}, Line: {}", file, line);
  DebugLog("Tamsel: Condition: {}", condition);
  throw CheckException();
}

}  // namespace Tamsel
