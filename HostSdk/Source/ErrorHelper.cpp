/*
 * Keeps one error log for the whole process behind a mutex and reports to it through a reference
 * copied under the lock, so neither LogError nor the log's release runs while the mutex is held.
 */
#include "ACF/ErrorHelper.h"

#include <mutex>
#include <utility>

#include "ACF/ACFPtr.h"
#include "HWSDK/IErrLog.h"

namespace {

std::mutex sErrLogMutex;
ACFPtr<HWSDK::IErrLog> sErrLog;  // guarded by sErrLogMutex

}  // namespace

ACFRESULT InitializeErrorHelper(HWSDK::IErrLog* errLog) {
  if (errLog == nullptr) return ACF_E_POINTER;
  ACFPtr<HWSDK::IErrLog> previous;
  {
    std::lock_guard lock(sErrLogMutex);
    previous = std::exchange(sErrLog, ACFPtr<HWSDK::IErrLog>(errLog));
  }
  // `previous` is released here, outside the lock: the editor's Release may call back.
  return ACF_OK;
}

void ReleaseErrorHelper() noexcept {
  // Declared before the lock and so destroyed after it, when the mutex is free again.
  ACFPtr<HWSDK::IErrLog> previous;
  std::lock_guard lock(sErrLogMutex);
  previous = std::move(sErrLog);
}

ACFRESULT Plugin_LogErr(ACFRESULT code, const char* sourceFile, int32_t line, const char* text) noexcept {
  ACFPtr<HWSDK::IErrLog> errLog;
  {
    std::lock_guard lock(sErrLogMutex);
    // The copy holds its own reference, so the log survives a ReleaseErrorHelper on another thread
    // during the call.
    errLog = sErrLog;
  }
  if (errLog.isNull()) return ACF_E_NOERRORLOG;
  errLog.get()->LogError(code, sourceFile, line, text);
  return code;
}
