#include "01-Base1/MiscFuncs-Avid.h"

#include <cstdint>
#include <limits>

#include "01-Base1/Check.h"

namespace Tamsel {

ACFPtr<IACFString> MakeACFStringFromUtf8StdStringView(std::string_view text,
                                                      IACFComponentFactory* factory) {
  Check(factory != nullptr);
  // The string takes a 32-bit byte count; our texts are names and short messages.
  Check(text.size() <= std::numeric_limits<uint32_t>::max());
  ACFPtr<IACFString> string;
  ACFRESULT result =
      factory->CreateInstance(ACFCompID_ACFString, nullptr, IID_IACFString, string.outVoidArg());
  Check(ACFSUCCEEDED(result));
  if (string.isNull()) throw ACF_E_POINTER;
  // `string` releases what was made if the check below throws.
  result = string->SetText(kACFStringEncoding_UTF8, text.data(), static_cast<uint32_t>(text.size()));
  Check(ACFSUCCEEDED(result));
  return string;
}

std::unique_ptr<HWcommon::TimerBase> CreateHwcTimer(HWcommon::ErrLog_unowned& errLog,
                                                    HWcommon::TimerType_t timerType) {
  HWcommon::TimerBase* timer = nullptr;
  HWcommon::HWCerr createTimerResult =
      HWcommon::HWcommon_Timer_RTN_EXPORTS::CreateHWC_Timer(errLog, timerType, &timer);
  std::unique_ptr<HWcommon::TimerBase> timerUp(timer);
  Check(HWcommon::kHWCerr_NoError == createTimerResult);
  return timerUp;
}

}  // namespace Tamsel
