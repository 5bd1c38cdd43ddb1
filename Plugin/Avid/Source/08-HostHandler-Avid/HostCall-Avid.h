// How every operation the editor calls meets failure.
//
// No exception may reach the editor. An operation's body runs inside GuardHostCall: a thrown
// ACFRESULT (an empty ACFPtr throws ACF_E_POINTER) becomes the operation's result, anything else,
// a failed check included, becomes ACF_E_UNEXPECTED. The log line names the operation and the
// cause (the exception's own text), which the editor's result code alone cannot tell.
//
//   ACFRESULT DeviceControl::GetPosition(int64_t* outPosition) {
//     return GuardHostCall("Tamsel::Avid::DeviceControl::GetPosition", [&] { … return ACF_OK; });
//   }
#pragma once

#include <type_traits>
#include <utility>

#include "01-Base1/DebugLog.h"
#include "01-Base1/ExceptionText.h"
#include "08-HostHandler-Avid/DebugDesc-Avid.h"
#include "ACF/ACFTypes.h"
#include "ACF/ErrorHelper.h"

// Reports a failure to the editor's error log with this source position and answers what the
// error helper answers (the code, or ACF_E_NOERRORLOG while no log is kept).
#define TAMSEL_PLUGIN_LOG_ERR(code, text) Plugin_LogErr((code), __FILE__, __LINE__, (text))

namespace Tamsel::Avid {

// Runs `body` for the host operation `operationName`; for operations that answer something other
// than a result code, `failureValue` is what an exception turns into.
template <typename Result, typename Body>
Result GuardHostCallOr(const char* operationName, Result failureValue, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (ACFRESULT result) {
    DebugLog("Tamsel::Avid::GuardHostCall: {}: Error: {}", operationName, DebugDesc(result));
    if constexpr (std::is_same_v<Result, ACFRESULT>) {
      return result;
    } else {
      return failureValue;
    }
  } catch (...) {
    DebugLog("Tamsel::Avid::GuardHostCall: {}: Error: {}", operationName, GetCurrentExceptionText());
    return failureValue;
  }
}

template <typename Body>
ACFRESULT GuardHostCall(const char* operationName, Body&& body) noexcept {
  return GuardHostCallOr<ACFRESULT>(operationName, ACF_E_UNEXPECTED, std::forward<Body>(body));
}

}  // namespace Tamsel::Avid
