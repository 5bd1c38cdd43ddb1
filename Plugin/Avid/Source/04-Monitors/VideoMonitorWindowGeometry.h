// The monitor window's geometry rules, on their own: its frame text and where it is placed on a
// display. Rectangles are in root-window pixels (origin at the top left of the desktop).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "04-Monitors/NativeScreen-Linux.h"

namespace Tamsel {

// "{{x,y},{w,h}}", the form in which the settings keep the window's frame.
std::string MakeWindowFrameText(const ScreenRect& frame);

// Reads a frame text, blanks allowed anywhere between its parts ("{{10, 20}, {640, 360}}"),
// numbers with or without decimals (rounded to whole pixels). None for anything else, and for a
// number that is not finite or lies outside what X can address (-32768 to 32767): the text comes
// from the control page and must never turn into arithmetic on NaN or an overflow.
std::optional<ScreenRect> ParseWindowFrameTextQ(std::string_view text);

// The saved frame in a settings text: a parsed frame wider and taller than 1 pixel; none for an
// empty text, a text that does not parse, or a smaller frame.
std::optional<ScreenRect> MakeSavedWindowFrameQ(std::string_view frameText);

// `inner` lies wholly inside `outer`, edges included.
bool DoesScreenRectContainRect(const ScreenRect& outer, const ScreenRect& inner);
// The pixel (`x`, `y`) lies inside `rect`: left and top edges in, right and bottom edges out.
bool DoesScreenRectContainPoint(const ScreenRect& rect, int64_t x, int64_t y);

// Where the window goes when it is placed on a screen without full screen; none when it stays
// where it is (`windowFrame`).
//  - Not its first appearance, fully inside the visible area and no saved frame: it stays.
//  - A saved frame: its size, cut to the visible area's; at the saved origin when that and the far
//    corner (origin + size - 1) lie in the visible area, otherwise centred.
//  - No saved frame: the window's size, cut to the visible area's, centred.
// Centring uses the middle of the whole screen frame, halves rounded away from zero. A screen
// without visible area places nothing.
std::optional<ScreenRect> PlaceWindowFrameOnScreenQ(const ScreenRect& windowFrame,
                                                    const ScreenRect& screenFrame,
                                                    const ScreenRect& visibleFrame,
                                                    bool firstAppearance,
                                                    const std::optional<ScreenRect>& savedFrameQ);

}  // namespace Tamsel
