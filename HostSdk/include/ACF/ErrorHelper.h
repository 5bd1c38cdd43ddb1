// The process-wide link to the editor's error log, through which host-facing failures are
// reported:
//
//   return Plugin_LogErr(ACF_E_POINTER, __FILE__, __LINE__, "Error Code: ACF_E_POINTER");
//
// The link is set when the editor hands the plug-in its log and dropped at shut-down. Safe to use
// from any thread.
#pragma once

#include "ACF/ACFTypes.h"

namespace HWSDK {
class IErrLog;
}

// Keeps `errLog` (a reference taken) in place of any log kept before. ACF_E_POINTER for null,
// which leaves the kept log as it was.
ACFRESULT InitializeErrorHelper(HWSDK::IErrLog* errLog);
// Lets go of the kept log, if any.
void ReleaseErrorHelper() noexcept;
// Reports `code` with its source position and text to the kept log and answers `code`. With no
// log kept nothing is reported and the answer is ACF_E_NOERRORLOG.
ACFRESULT Plugin_LogErr(ACFRESULT code, const char* sourceFile, int32_t line, const char* text) noexcept;
