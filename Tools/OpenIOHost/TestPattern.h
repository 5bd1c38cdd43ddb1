// The sequence the stand-in editor plays: a picture of the chosen size and pixel format with colour
// bars, a bar that moves one step per frame, the frame's number in large digits and, along the top,
// the number as blocks that a receiver reads back after scaling to 1920x1080 (Tests/Support's
// TestPicture layout, stretched to the picture's size).
#pragma once

#include <cstdint>
#include <memory>

#include "FakeHost/FakeVideoBuffer.h"

namespace Tamsel::OpenIOHost {

class TestPattern {
 public:
  virtual ~TestPattern() = default;
  // Draws frame `frameNumber` into `pixels` (rows of width x bytes per pixel, no padding).
  virtual void Draw(uint8_t* pixels, int64_t frameNumber) = 0;
};

std::unique_ptr<TestPattern> CreateTestPatternUp(FakeHost::FakePixelFormat format, int width, int height);

}  // namespace Tamsel::OpenIOHost
