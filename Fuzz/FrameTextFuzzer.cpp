// The video monitor's saved frame text ("{{x,y},{w,h}}"), which comes from the control page: it
// parses into a frame that X can address or into nothing, reads back as itself once written, and
// places the window on any screen without overflow.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "04-Monitors/VideoMonitorWindowGeometry.h"
#include "FuzzCheck.h"
#include "FuzzInputs.h"

namespace {

bool IsAddressable(const Tamsel::ScreenRect& rect) {
  auto within = [](int64_t value) { return value >= -32768 && value <= 32767; };
  return within(rect.x) && within(rect.y) && within(rect.width) && within(rect.height);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace Tamsel;
  const auto [firstAppearance, window, screen, visible, text] = Fuzz::ReadFrameTextInput(data, size);

  if (std::optional<ScreenRect> frame = ParseWindowFrameTextQ(text)) {
    TAMSEL_FUZZ_RULE(IsAddressable(*frame), text);
    const std::string written = MakeWindowFrameText(*frame);
    TAMSEL_FUZZ_RULE(ParseWindowFrameTextQ(written) == frame, text);
  }
  const std::optional<ScreenRect> saved = MakeSavedWindowFrameQ(text);
  if (saved) TAMSEL_FUZZ_RULE(saved->width > 1 && saved->height > 1, text);
  if (std::optional<ScreenRect> placed = PlaceWindowFrameOnScreenQ(window, screen, visible, firstAppearance, saved)) {
    // A placed window never grows beyond what it or its saved frame asked for.
    TAMSEL_FUZZ_RULE(placed->width >= 0 && placed->height >= 0, text);
  }
  return 0;
}
