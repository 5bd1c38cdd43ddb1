/*
 * Turns printf-style error reports into finished text and hands them, with their code and source
 * position, to the editor's error log. Both formatting entry points meet in FormatAndLogError,
 * which works in a fixed buffer on the stack; fatal texts, samples and intervals are forwarded as
 * they stand. The reference taken in the constructor keeps the editor's log alive as long as the
 * logger. DummyErrLog needs no log behind it.
 */
#include "08-HostHandler-Avid/ErrorLogger-Avid.h"

#include "01-Base1/Check.h"
#include "HWcommon/HWcommon_TcharSupport.h"

namespace Tamsel {
namespace Avid {

ErrorLogger::ErrorLogger(HWSDK::IErrLog* logger) : _logger(logger) { Check(!_logger.isNull()); }

ErrorLogger::~ErrorLogger() = default;

ACFRESULT ErrorLogger::LogError(uint32_t code, const char* sourceFile, int line, const char* format, ...) {
  if (_logger.isNull()) return static_cast<ACFRESULT>(code);
  va_list arguments;
  va_start(arguments, format);
  // The log's own result is dropped here, so a caller can return this call directly and still pass
  // its own code up.
  FormatAndLogError(code, sourceFile, line, format, arguments);
  va_end(arguments);
  return static_cast<ACFRESULT>(code);
}

ACFRESULT ErrorLogger::LogError_vaList(uint32_t code, const char* sourceFile, int line, const char* format,
                                       va_list arguments) {
  if (_logger.isNull()) return static_cast<ACFRESULT>(code);
  // The caller started `arguments` and has to end it; after this call it may not be read again.
  return FormatAndLogError(code, sourceFile, line, format, arguments);
}

ACFRESULT ErrorLogger::FatalAssertionOccured(uint32_t code, const char* sourceFile, int line, const char* text) {
  if (_logger.isNull()) return static_cast<ACFRESULT>(code);
  return _logger->FatalAssertionOccured(static_cast<ACFRESULT>(code), sourceFile, line, text);
}

uint32_t ErrorLogger::GetErrorCount() const { return 0; }

ACFRESULT ErrorLogger::TakeSample(int32_t* id, const char* text, int32_t value) {
  return _logger->TakeSample(id, text, value);
}

ACFRESULT ErrorLogger::StartInterval(int32_t* id, const char* text) { return _logger->StartInterval(id, text); }

ACFRESULT ErrorLogger::StopInterval(int32_t* id) { return _logger->StopInterval(id); }

ACFRESULT ErrorLogger::FormatAndLogError(uint32_t code, const char* sourceFile, int line, const char* format,
                                         va_list arguments) {
  char message[kMaxMessageLength + 1] = {};
  int length = HWcommon::HWcommon_TcharSupport_RTN_EXPORTS::hwc_c_snprintf_va(
      message, sizeof message, HWcommon::kHwcWriteAsMuchAsFits, format, arguments);
  // A text that was cut (or could not be formatted) fills the buffer: no line feed then.
  if (length >= 0 && length <= kMaxMessageLength) {
    // At length 1022 two bytes are left, enough for the line feed and the terminator. At 1023 the
    // one byte left goes to the terminator, so the line feed is dropped.
    HWcommon::hwc_c_snprintf(message + length, sizeof message - static_cast<std::size_t>(length),
                             HWcommon::kHwcWriteAsMuchAsFits, "\n");
  }
  return _logger->LogError(static_cast<ACFRESULT>(code), sourceFile, line, message);
}

}  // namespace Avid

ACFRESULT DummyErrLog::LogError(uint32_t, const char*, int, const char*, ...) { return 0; }

ACFRESULT DummyErrLog::LogError_vaList(uint32_t, const char*, int, const char*, va_list) { return 0; }

ACFRESULT DummyErrLog::FatalAssertionOccured(uint32_t, const char*, int, const char*) { return 0; }

uint32_t DummyErrLog::GetErrorCount() const { return 0; }

}  // namespace Tamsel
