// A display that the video monitor can use: one platform screen (NativeScreen-Linux.h), with the
// name the desktop gives it and a stable text identifier, its uid, which the settings store.
//
// The uid of a screen is its screen number (the id of the monitor's first RandR output) in decimal,
// "63"; a monitor that shows no output gets "0x" and its name atom in hexadecimal, stable for the
// server's lifetime as well. Neither is ever one of the settings' special values "-" and "window".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Tamsel {

class NativeScreen;

class Display {
 public:
  // `nativeScreenVp`: a NativeScreen, which the display keeps alive (one shared owner per display)
  // until it goes; null is a failed check.
  explicit Display(void* nativeScreenVp);
  // A copy shares the screen; a moved-from display has no screen.
  Display(const Display& other) = default;
  Display(Display&& other) noexcept = default;
  Display& operator=(const Display& other) = default;
  Display& operator=(Display&& other) noexcept = default;
  ~Display() = default;

  const std::string& GetName() const { return _name; }
  const std::string& GetUid() const { return _uid; }
  // The NativeScreen, without a share of its ownership; null once moved from.
  void* GetNativeScreenVp() const { return _nativeScreenSp.get(); }

  // Equal names and equal uids, byte for byte; the screen takes no part.
  bool operator==(const Display& other) const;

 private:
  std::string _name;
  std::string _uid;
  std::shared_ptr<NativeScreen> _nativeScreenSp;
};

// The uid of a NativeScreen (see above); "-" for null.
std::string MakeDisplayUidFromNativeScreenQVp(void* nativeScreenQVp);

// The replacement for a stored display uid, none when it may stay: "-" and "window" stay, as does
// the uid of a listed display; anything else (an empty text, any uid while the list is empty)
// becomes "-".
std::optional<std::string> FixDisplayUid(const std::vector<Display>& displays, const std::string& uid);

}  // namespace Tamsel
