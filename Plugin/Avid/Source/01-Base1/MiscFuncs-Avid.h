// Helpers for the editor's framework: its strings and its timer.
#pragma once

#include <memory>
#include <string_view>

#include "ACF/ACFPtr.h"
#include "ACF/IACFComponentFactory.h"
#include "ACF/IACFString.h"
#include "HWcommon/ErrLog_unowned.h"
#include "HWcommon/HWcommon_Timer.h"

namespace Tamsel {

// A new editor string holding `text` (UTF-8), made through the editor's `factory`. A factory or
// string that fails is a failed check; a factory that succeeds without an object throws the
// ACFRESULT ACF_E_POINTER, which the editor's operation that needed the string returns. Nothing
// made on the way is kept when it fails.
ACFPtr<IACFString> MakeACFStringFromUtf8StdStringView(std::string_view text,
                                                      IACFComponentFactory* factory);

// A new timer of the editor's framework; a failure to make one is a failed check. `errLog` must
// outlive the timer.
std::unique_ptr<HWcommon::TimerBase> CreateHwcTimer(HWcommon::ErrLog_unowned& errLog,
                                                    HWcommon::TimerType_t timerType);

}  // namespace Tamsel
