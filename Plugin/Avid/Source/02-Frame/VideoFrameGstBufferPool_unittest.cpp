#include "02-Frame/VideoFrameGstBufferPool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace Tamsel {
namespace {

// A Gui frame on a 4x4 BGRA picture whose bytes count up from `first`.
VideoFrame MakePicture(int first, VideoSize size = {4, 4}) {
  auto bufferSp = ProvideVideoFrameBufferSp();
  bufferSp->Set2(size_t{4} * size.width * size.height, size);
  for (size_t i = 0; i < bufferSp->GetByteCount(); ++i) bufferSp->GetMutableBytes()[i] = static_cast<char>(first + i);
  return VideoFrame(VideoFrameKind::Gui, BufferedVideoFrame(std::move(bufferSp)));
}

// The buffer's bytes, and where they live.
struct Contents {
  std::vector<char> bytes;
  const void* data = nullptr;
};

Contents Read(GstBuffer* buffer) {
  GstMapInfo map;
  EXPECT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
  Contents contents{std::vector<char>(map.data, map.data + map.size), map.data};
  gst_buffer_unmap(buffer, &map);
  return contents;
}

std::vector<char> BytesOf(const VideoFrame& frame) {
  const VideoFrameBuffer& picture = frame.GetBufferedVideoFrame().GetBuffer();
  return {picture.GetBytes(), picture.GetBytes() + picture.GetByteCount()};
}

class VideoFrameGstBufferPoolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

TEST_F(VideoFrameGstBufferPoolTest, CopiesGoIntoMemoryThatComesBack) {
  VideoFrameGstBufferPool pool(64);
  VideoFrame a = MakePicture(1);
  VideoFrame b = MakePicture(100);

  GstBuffer* first = pool.CreateGstBufferVpFromVideoFrame(a);
  Contents firstContents = Read(first);
  EXPECT_EQ(firstContents.bytes, BytesOf(a));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(firstContents.data) % 64, 0u);
  gst_buffer_unref(first);

  // Released by the pipeline, the same memory takes the next picture.
  GstBuffer* second = pool.CreateGstBufferVpFromVideoFrame(b);
  Contents secondContents = Read(second);
  EXPECT_EQ(secondContents.bytes, BytesOf(b));
  EXPECT_EQ(secondContents.data, firstContents.data);

  // Memory a pipeline still holds is never handed out again.
  GstBuffer* third = pool.CreateGstBufferVpFromVideoFrame(a);
  Contents thirdContents = Read(third);
  EXPECT_NE(thirdContents.data, secondContents.data);
  EXPECT_EQ(thirdContents.bytes, BytesOf(a));
  EXPECT_EQ(Read(second).bytes, BytesOf(b));
  gst_buffer_unref(third);

  // Memory that another buffer shares (videorate repeats a picture so) is not taken back while
  // that one lives, and is taken back once it is gone.
  GstBuffer* shared = gst_buffer_copy(second);
  const void* sharedData = Read(shared).data;
  gst_buffer_unref(second);
  GstBuffer* fourth = pool.CreateGstBufferVpFromVideoFrame(b);
  EXPECT_NE(Read(fourth).data, sharedData);
  EXPECT_EQ(Read(shared).bytes, BytesOf(b));
  gst_buffer_unref(shared);
  gst_buffer_unref(fourth);
  GstBuffer* fifth = pool.CreateGstBufferVpFromVideoFrame(a);
  GstBuffer* sixth = pool.CreateGstBufferVpFromVideoFrame(a);
  EXPECT_TRUE(Read(fifth).data == sharedData || Read(sixth).data == sharedData) << "the shared memory never came back";
  gst_buffer_unref(fifth);
  gst_buffer_unref(sixth);

  // A picture of another size gets a copy of its own.
  VideoFrame small = MakePicture(7, {2, 2});
  GstBuffer* other = pool.CreateGstBufferVpFromVideoFrame(small);
  EXPECT_EQ(Read(other).bytes, BytesOf(small));
  gst_buffer_unref(other);

  for (VideoFrame* frame : {&a, &b, &small}) RecycleVideoFrame(std::move(*frame));
}

// A stall piles pictures up in a pipeline's queues; once they have gone through, the pool keeps
// a few blocks for the next copies, not all of them.
TEST_F(VideoFrameGstBufferPoolTest, KeepsAFewBlocksAfterABurst) {
  VideoFrameGstBufferPool pool(64);
  VideoFrame picture = MakePicture(3);
  std::vector<GstBuffer*> held;
  for (int i = 0; i < 40; ++i) held.push_back(pool.CreateGstBufferVpFromVideoFrame(picture));
  EXPECT_EQ(pool.GetIdleBlockCount(), 0u);
  for (GstBuffer* buffer : held) gst_buffer_unref(buffer);
  EXPECT_EQ(pool.GetIdleBlockCount(), 8u);
  // The kept ones serve the next copies.
  GstBuffer* next = pool.CreateGstBufferVpFromVideoFrame(picture);
  EXPECT_EQ(pool.GetIdleBlockCount(), 7u);
  EXPECT_EQ(Read(next).bytes, BytesOf(picture));
  gst_buffer_unref(next);
  RecycleVideoFrame(std::move(picture));
}

TEST_F(VideoFrameGstBufferPoolTest, ABufferOutlivesItsPool) {
  VideoFrame picture = MakePicture(5);
  GstBuffer* held = nullptr;
  {
    VideoFrameGstBufferPool pool(64);
    held = pool.CreateGstBufferVpFromVideoFrame(picture);
  }
  EXPECT_EQ(Read(held).bytes, BytesOf(picture));
  gst_buffer_unref(held);
  RecycleVideoFrame(std::move(picture));
}

}  // namespace
}  // namespace Tamsel
