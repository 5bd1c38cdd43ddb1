// Test pictures that carry their own number, so that a receiver can tell which of the pictures a
// test pushed came through an encoder, a network and a decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace Tamsel::Testing {

inline constexpr int kTestPictureWidth = 1920;
inline constexpr int kTestPictureHeight = 1080;
inline constexpr size_t kTestPictureStride = size_t{kTestPictureWidth} * 4;
inline constexpr size_t kTestPictureBytes = kTestPictureStride * kTestPictureHeight;
// Numbers run from 0 to kMaxTestPictureId.
inline constexpr uint32_t kMaxTestPictureId = (1u << 14) - 1;

// Draws picture number `id` into a 1920x1080 BGRA buffer: a flat grey picture with the number in
// its top rows (sixteen 96x96 blocks: a white marker, fourteen bits with white = 1, a black marker)
// and a patch of noise in the middle that differs from picture to picture. Cheap to encode, yet the
// patch takes every bit an encoder is allowed, so the bitrate a stream carries is the one its
// encoder is set to.
void DrawTestPicture(uint8_t* bgra, uint32_t id);

// The same picture as the editor hands it over in UYVY (BT.709, video range): 1920x1080, two bytes
// per pixel, rows of kTestPictureUyvyStride bytes. Its luma reads back as the BGRA picture's does.
inline constexpr size_t kTestPictureUyvyStride = size_t{kTestPictureWidth} * 2;
inline constexpr size_t kTestPictureUyvyBytes = kTestPictureUyvyStride * kTestPictureHeight;
void DrawTestPictureUyvy(uint8_t* uyvy, uint32_t id);

// Reads the number back from a decoded picture's luma plane (GRAY8 or the Y plane of a YUV
// format); none when the markers are not where they belong.
std::optional<uint32_t> ReadTestPictureId(const uint8_t* luma, size_t strideBytes, int width,
                                          int height);

}  // namespace Tamsel::Testing
