/*
 * Turns window frames into text and back, and decides where a window goes on a screen. Parsing
 * runs a small reader over the text and gives up at the first token that does not fit; the
 * saved-frame check then drops sizes too small to use. Placement takes such a frame, or the
 * window's own, cuts it to the visible area and either keeps the saved origin or centres. The
 * functions share no state, so the results depend on the arguments alone.
 */
#include "04-Monitors/VideoMonitorWindowGeometry.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

namespace Tamsel {
namespace {

// Checked before rounding, so each accepted number fits an int32_t; 32767.4 is refused although it
// would round to 32767.
constexpr double kMinCoordinate = -32768;
constexpr double kMaxCoordinate = 32767;

// Reads the text token by token; blanks between tokens are skipped.
class FrameTextReader {
 public:
  // Keeps a view only: the text must outlive the reader.
  explicit FrameTextReader(std::string_view text) : _text(text) {}

  // On a mismatch the blanks are gone but the character stays unread.
  bool Take(char expected) {
    SkipBlanks();
    if (_position >= _text.size() || _text[_position] != expected) return false;
    ++_position;
    return true;
  }

  // The fixed format takes no exponent: "1e9" reads as 1 and leaves "e9", which the caller then
  // refuses for want of a comma or brace.
  std::optional<double> TakeNumber() {
    SkipBlanks();
    double value = 0;
    const char* begin = _text.data() + _position;
    const char* end = _text.data() + _text.size();
    // Locale-independent, unlike strtod; "nan" and "inf" read as numbers and are refused below.
    auto [next, error] = std::from_chars(begin, end, value, std::chars_format::fixed);
    if (error != std::errc() || next == begin) return std::nullopt;
    _position += static_cast<size_t>(next - begin);
    if (!std::isfinite(value) || value < kMinCoordinate || value > kMaxCoordinate) return std::nullopt;
    return value;
  }

  bool IsAtEnd() {
    SkipBlanks();
    return _position == _text.size();
  }

 private:
  void SkipBlanks() {
    while (_position < _text.size() && (_text[_position] == ' ' || _text[_position] == '\t' ||
                                        _text[_position] == '\n' || _text[_position] == '\r')) {
      ++_position;
    }
  }

  std::string_view _text;
  size_t _position = 0;
};

// "{a,b}"
std::optional<std::array<double, 2>> TakePair(FrameTextReader& reader) {
  if (!reader.Take('{')) return std::nullopt;
  std::optional<double> first = reader.TakeNumber();
  if (!first || !reader.Take(',')) return std::nullopt;
  std::optional<double> second = reader.TakeNumber();
  if (!second || !reader.Take('}')) return std::nullopt;
  return std::array<double, 2>{*first, *second};
}

// 10.5 becomes 11 and -20.5 becomes -21.
int32_t RoundHalfAwayFromZero(double value) { return static_cast<int32_t>(std::lround(value)); }

// Halves are kept until the end: a width of 961 on a screen from 1000 to 2920 gives 1960 - 480.5 =
// 1479.5, hence x 1480.
ScreenRect CenterOnScreen(int32_t width, int32_t height, const ScreenRect& screenFrame) {
  double midX = screenFrame.x + screenFrame.width / 2.0;
  double midY = screenFrame.y + screenFrame.height / 2.0;
  return ScreenRect{RoundHalfAwayFromZero(midX - width / 2.0), RoundHalfAwayFromZero(midY - height / 2.0),
                    width, height};
}

}  // namespace

std::string MakeWindowFrameText(const ScreenRect& frame) {
  // Doubled braces are fmt's escape for a single one; the remaining pairs are the four numbers.
  return fmt::format("{{{{{},{}}},{{{},{}}}}}", frame.x, frame.y, frame.width, frame.height);
}

std::optional<ScreenRect> ParseWindowFrameTextQ(std::string_view text) {
  FrameTextReader reader(text);
  if (!reader.Take('{')) return std::nullopt;
  std::optional<std::array<double, 2>> origin = TakePair(reader);
  if (!origin || !reader.Take(',')) return std::nullopt;
  std::optional<std::array<double, 2>> size = TakePair(reader);
  // Text after the closing brace makes the whole frame invalid; trailing blanks do not.
  if (!size || !reader.Take('}') || !reader.IsAtEnd()) return std::nullopt;
  return ScreenRect{RoundHalfAwayFromZero((*origin)[0]), RoundHalfAwayFromZero((*origin)[1]),
                    RoundHalfAwayFromZero((*size)[0]), RoundHalfAwayFromZero((*size)[1])};
}

std::optional<ScreenRect> MakeSavedWindowFrameQ(std::string_view frameText) {
  if (frameText.empty()) return std::nullopt;
  std::optional<ScreenRect> frameQ = ParseWindowFrameTextQ(frameText);
  // Judged after rounding, so a width of 1.4 is refused and 1.5 passes as 2. Negative sizes, which
  // the parser lets through, end here.
  if (!frameQ || frameQ->width <= 1 || frameQ->height <= 1) return std::nullopt;
  return frameQ;
}

bool DoesScreenRectContainRect(const ScreenRect& outer, const ScreenRect& inner) {
  return inner.x >= outer.x && inner.y >= outer.y &&
         int64_t{inner.x} + inner.width <= int64_t{outer.x} + outer.width &&
         int64_t{inner.y} + inner.height <= int64_t{outer.y} + outer.height;
}

bool DoesScreenRectContainPoint(const ScreenRect& rect, int64_t x, int64_t y) {
  return x >= rect.x && y >= rect.y && x < int64_t{rect.x} + rect.width &&
         y < int64_t{rect.y} + rect.height;
}

std::optional<ScreenRect> PlaceWindowFrameOnScreenQ(const ScreenRect& windowFrame,
                                                    const ScreenRect& screenFrame,
                                                    const ScreenRect& visibleFrame,
                                                    bool firstAppearance,
                                                    const std::optional<ScreenRect>& savedFrameQ) {
  if (visibleFrame.width <= 0 || visibleFrame.height <= 0) return std::nullopt;
  // A saved frame overrides staying put, so it is applied on later shows as well.
  if (!firstAppearance && !savedFrameQ && DoesScreenRectContainRect(visibleFrame, windowFrame)) {
    return std::nullopt;
  }
  const ScreenRect& sizeSource = savedFrameQ ? *savedFrameQ : windowFrame;
  int32_t width = std::min(sizeSource.width, visibleFrame.width);
  int32_t height = std::min(sizeSource.height, visibleFrame.height);
  if (width <= 0 || height <= 0) return std::nullopt;
  if (savedFrameQ) {
    // The last pixel covered, hence the -1. A saved {2000,30,3000,500} cut to 1920 wide ends at x
    // 3919; if the visible area ends at 2919, the saved origin is dropped and the window centred.
    int64_t farX = int64_t{savedFrameQ->x} + width - 1;
    int64_t farY = int64_t{savedFrameQ->y} + height - 1;
    if (DoesScreenRectContainPoint(visibleFrame, savedFrameQ->x, savedFrameQ->y) &&
        DoesScreenRectContainPoint(visibleFrame, farX, farY)) {
      return ScreenRect{savedFrameQ->x, savedFrameQ->y, width, height};
    }
  }
  return CenterOnScreen(width, height, screenFrame);
}

}  // namespace Tamsel
