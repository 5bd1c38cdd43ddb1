// The editor's error log, handed to the device when it is set up (IPlugin_Setup::Construct).
#pragma once

#include "ACF/IACFUnknown.h"

inline constexpr acfUID IID_IErrLog = MakeAcfUID("38ddfd86-19fe-4da7-8e6a-ff5bde9511b5");

namespace HWSDK {

class IErrLog : public IACFUnknown {
 public:
  // An error the editor should know of, with the source position that reports it.
  virtual ACFRESULT LogError(ACFRESULT code, const char* sourceFile, int32_t line, const char* text) = 0;
  virtual ACFRESULT FatalAssertionOccured(ACFRESULT code, const char* sourceFile, int32_t line,
                                          const char* text) = 0;
  // Performance measurements. `id` names a sample or interval; StartInterval fills it, StopInterval
  // ends the interval it names.
  virtual ACFRESULT TakeSample(int32_t* id, const char* text, int32_t value) = 0;
  virtual ACFRESULT StartInterval(int32_t* id, const char* text) = 0;
  virtual ACFRESULT StopInterval(int32_t* id) = 0;

 protected:
  ~IErrLog() = default;
};

}  // namespace HWSDK
