// The two error logs the plug-in gives to the editor's code.
//
// Avid::ErrorLogger passes errors, fatal assertions and performance samples on to the error log
// that the editor handed to the device; the device control owns one. DummyErrLog swallows
// everything; the editor's timer gets one, so that it has a log that needs no editor object.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "ACF/ACFPtr.h"
#include "HWSDK/IErrLog.h"
#include "HWcommon/ErrLog_unowned.h"

namespace Tamsel {
namespace Avid {

// Performance measurements, as the editor's error log takes them.
class PerformanceLogger {
 public:
  virtual ~PerformanceLogger() = default;

  virtual ACFRESULT TakeSample(int32_t* id, const char* text, int32_t value) = 0;
  virtual ACFRESULT StartInterval(int32_t* id, const char* text) = 0;
  virtual ACFRESULT StopInterval(int32_t* id) = 0;
};

class ErrorLogger final : public HWcommon::ErrLog_unowned, public PerformanceLogger {
 public:
  // Holds a reference on `logger` for the logger's whole life; null is a failed check.
  explicit ErrorLogger(HWSDK::IErrLog* logger);
  ~ErrorLogger() override;
  ErrorLogger(const ErrorLogger&) = delete;
  ErrorLogger& operator=(const ErrorLogger&) = delete;

  // Formats the message (cut at kMaxMessageLength characters; a line feed added when there is room)
  // and hands it on. Answers `code`, whatever the editor's log answers.
  ACFRESULT LogError(uint32_t code, const char* sourceFile, int line, const char* format, ...) override
      __attribute__((format(printf, 5, 6)));
  // The same, but answers what the editor's log answers.
  ACFRESULT LogError_vaList(uint32_t code, const char* sourceFile, int line, const char* format,
                            va_list arguments) override __attribute__((format(printf, 5, 0)));
  ACFRESULT FatalAssertionOccured(uint32_t code, const char* sourceFile, int line, const char* text) override;
  // Always 0: the editor's log keeps the count.
  uint32_t GetErrorCount() const override;

  ACFRESULT TakeSample(int32_t* id, const char* text, int32_t value) override;
  ACFRESULT StartInterval(int32_t* id, const char* text) override;
  ACFRESULT StopInterval(int32_t* id) override;

  static constexpr int kMaxMessageLength = 1023;

 private:
  // Formats and hands on; answers the editor's log's result.
  ACFRESULT FormatAndLogError(uint32_t code, const char* sourceFile, int line, const char* format,
                              va_list arguments) __attribute__((format(printf, 5, 0)));

  ACFPtr<HWSDK::IErrLog> _logger;
};

}  // namespace Avid

// Every operation does nothing and answers 0.
class DummyErrLog final : public HWcommon::ErrLog_unowned {
 public:
  ACFRESULT LogError(uint32_t code, const char* sourceFile, int line, const char* format, ...) override;
  ACFRESULT LogError_vaList(uint32_t code, const char* sourceFile, int line, const char* format,
                            va_list arguments) override;
  ACFRESULT FatalAssertionOccured(uint32_t code, const char* sourceFile, int line, const char* text) override;
  uint32_t GetErrorCount() const override;
};

}  // namespace Tamsel
