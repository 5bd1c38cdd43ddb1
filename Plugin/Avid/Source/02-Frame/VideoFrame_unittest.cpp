#include "02-Frame/VideoFrame.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "01-Base1/Check.h"
#include "01-Base1/MiscFuncs2-Linux.h"
#include "FakeHost/FakeObject.h"
#include "FakeHost/FakeVideoBuffer.h"
#include "Support/LogCapture.h"

namespace Tamsel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// An editor's video buffer that records the completion calls and releases in one sequence, and
// whose picture queries can be made to fail. The shared fake buffer serves the other tests.
class RecordingVideoBuffer final : public HWSDK::IVideo_Buffer, public FakeHost::FakeObject {
 public:
  RecordingVideoBuffer(VideoSize size, int bytesPerPixel, uint32_t offset = 0)
      : _size(size), _offset(offset),
        _memory(offset + static_cast<size_t>(size.width) * size.height * bytesPerPixel) {}

  uint32_t AddRef() override { return DoAddRef(); }
  uint32_t Release() override {
    Record("release");
    return DoRelease();
  }
  ACFRESULT QueryInterface(const acfUID& iid, void** out) override {
    if (FakeHost::AnswerFace<HWSDK::IVideo_Buffer>(iid, IID_IVideo_Buffer, this, out)) return ACF_OK;
    return ACF_E_NOINTERFACE;
  }
  ACFRESULT GetFrameSize(int32_t* width, int32_t* height) override {
    *width = _size.width;
    *height = _size.height;
    return ACF_OK;
  }
  ACFRESULT GetDataAddress(void** address) override {
    if (throwOnAddress) throw std::bad_alloc();
    *address = failAddress == ACF_OK && !nullAddress ? _memory.data() : nullptr;
    return failAddress;
  }
  ACFRESULT GetDataOffset(uint32_t* offset) override {
    *offset = _offset;
    return failOffset;
  }
  ACFRESULT SetCompletionPercent(int32_t percent) override {
    Record("percent " + std::to_string(percent));
    return ACF_OK;
  }
  ACFRESULT SignalCompletion(int32_t state, int32_t error, int32_t reserved) override {
    Record("signal " + std::to_string(state) + " " + std::to_string(error) + " " + std::to_string(reserved));
    return ACF_OK;
  }

  uint8_t* Pixels() { return _memory.data() + _offset; }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(_mutex);
    return _calls;
  }

  ACFRESULT failAddress = ACF_OK;
  ACFRESULT failOffset = ACF_OK;
  bool nullAddress = false;
  // Stands for any exception inside the conversion, such as an output that cannot be allocated.
  bool throwOnAddress = false;

 private:
  void Record(std::string call) {
    std::lock_guard lock(_mutex);
    _calls.push_back(std::move(call));
  }

  VideoSize _size;
  uint32_t _offset;
  std::vector<uint8_t> _memory;
  mutable std::mutex _mutex;
  std::vector<std::string> _calls;
};

// The plug-in's one reference is released right after the completion pair.
const std::vector<std::string> kCompletedOnce = {"percent 100", "signal 3 0 0", "release"};

int UseCount(const VideoFrameBufferSp& bufferSp) {
  std::lock_guard lock(bufferSp->GetUseCountMutex());
  return bufferSp->UseCountMutexLocked_GetUseCount();
}

VideoFrame MakeGuiFrame() {
  auto bufferSp = ProvideVideoFrameBufferSp();
  bufferSp->Set2(16, {2, 2});
  return VideoFrame(VideoFrameKind::Gui, BufferedVideoFrame(std::move(bufferSp)));
}

class VideoFrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearVideoFrameBufferCache();
    SetBundlePathForTesting(TAMSEL_BUNDLE_DIR);
  }

  ACFPtr<RecordingVideoBuffer> host_ = FakeHost::MakeFake<RecordingVideoBuffer>(VideoSize{1920, 1080}, 2);
};

TEST_F(VideoFrameTest, ConversionReportsTheHostBufferCompleteOnceAndKeepsTheDebugId) {
  VideoFrame frame{SendroOriginalVideoFrame(SupportedVideoFormat::CbYCrY_709, host_.get(), {1920, 1080})};
  const int64_t debugId = GenerateVideoFrameDebugId() - 1;  // the wrapper drew the id before this one
  EXPECT_EQ(host_->RefCount(), 2u);
  EXPECT_TRUE(frame.IsPresent());
  EXPECT_FALSE(frame.IsConverted());

  EXPECT_TRUE(frame.Unchecked_InPlaceConvertIfNeeded());
  EXPECT_EQ(host_->Calls(), kCompletedOnce);
  EXPECT_EQ(host_->RefCount(), 1u);  // released after the two calls
  ASSERT_TRUE(frame.IsPresent());
  EXPECT_TRUE(frame.IsConverted());
  const VideoFrameBuffer& picture = frame.GetBufferedVideoFrame().GetBuffer();
  EXPECT_EQ(picture.GetSize(), kOutputVideoSize);
  EXPECT_EQ(picture.GetByteCount(), 8294400u);
  EXPECT_EQ(picture.GetDebugId(), debugId);

  EXPECT_FALSE(frame.Unchecked_InPlaceConvertIfNeeded());
  frame = VideoFrame();
  EXPECT_EQ(host_->Calls(), kCompletedOnce);
}

TEST_F(VideoFrameTest, UnconvertedCopiesCompleteTheHostBufferWhenTheLastGoes) {
  auto host = FakeHost::MakeFake<FakeHost::FakeVideoBuffer>(FakeHost::FakePixelFormat::Bgra, 8, 8);
  std::optional<VideoFrame> first{VideoFrame{SendroOriginalVideoFrame(SupportedVideoFormat::BGRA, host.get(), {8, 8})}};
  std::optional<VideoFrame> second{*first};
  first.reset();
  EXPECT_THAT(host->CompletionCalls(), IsEmpty());
  EXPECT_EQ(host->RefCount(), 2u);
  second.reset();
  EXPECT_TRUE(host->IsCompletedExactlyOnce());
  EXPECT_EQ(host->RefCount(), 1u);
}

// Copies share one wrapper: converting a second copy after the first is harmless. It neither
// completes the host buffer again nor fails; it comes out empty, and the first keeps its picture.
TEST_F(VideoFrameTest, ConvertingACopyOfAConvertedWrapperIsHarmless) {
  Testing::LogCapture capture;
  auto host = FakeHost::MakeFake<FakeHost::FakeVideoBuffer>(FakeHost::FakePixelFormat::Uyvy601, 1920, 1080);
  VideoFrame first{SendroOriginalVideoFrame(SupportedVideoFormat::CbYCrY_601, host.get(), {1920, 1080})};
  VideoFrame second(first);
  EXPECT_TRUE(first.Unchecked_InPlaceConvertIfNeeded());
  EXPECT_FALSE(second.Unchecked_InPlaceConvertIfNeeded());
  EXPECT_FALSE(second.IsPresent());
  EXPECT_TRUE(first.IsPresent());
  EXPECT_TRUE(host->IsCompletedExactlyOnce());
  EXPECT_EQ(host->CallsAfterCompletion(), 0);
  EXPECT_TRUE(capture.Contains("was converted through another copy"));
}

TEST_F(VideoFrameTest, CopiesConvertedOnTwoThreadsCompleteTheHostBufferOnce) {
  for (int round = 0; round < 20; ++round) {
    auto host = FakeHost::MakeFake<FakeHost::FakeVideoBuffer>(FakeHost::FakePixelFormat::Uyvy709, 64, 16);
    VideoFrame first{SendroOriginalVideoFrame(SupportedVideoFormat::CbYCrY_709, host.get(), {64, 16})};
    VideoFrame second(first);
    std::atomic<int> converted{0};
    std::thread other([&] { converted += second.Unchecked_InPlaceConvertIfNeeded(); });
    converted += first.Unchecked_InPlaceConvertIfNeeded();
    other.join();
    EXPECT_EQ(converted, 1);
    EXPECT_NE(first.IsPresent(), second.IsPresent());
    EXPECT_TRUE(host->IsCompletedExactlyOnce());
    EXPECT_EQ(host->CallsAfterCompletion(), 0);
    EXPECT_EQ(host->RefCount(), 1u);
  }
}

// The editor's answers are outside input: a failing query drops the frame and completes the buffer.
TEST_F(VideoFrameTest, AFailingHostQueryDropsTheFrameAndCompletesTheBuffer) {
  struct Case {
    const char* name;
    ACFRESULT failAddress;
    ACFRESULT failOffset;
    bool nullAddress;
  };
  for (const Case& c : {Case{"address query fails", ACF_E_UNEXPECTED, ACF_OK, false},
                        Case{"offset query fails", ACF_OK, ACF_E_FAIL, false},
                        Case{"null address", ACF_OK, ACF_OK, true}}) {
    SCOPED_TRACE(c.name);
    Testing::LogCapture capture;
    auto host = FakeHost::MakeFake<RecordingVideoBuffer>(VideoSize{1920, 1080}, 2);
    host->failAddress = c.failAddress;
    host->failOffset = c.failOffset;
    host->nullAddress = c.nullAddress;
    VideoFrame frame{SendroOriginalVideoFrame(SupportedVideoFormat::CbYCrY_709, host.get(), {1920, 1080})};
    EXPECT_FALSE(frame.Unchecked_InPlaceConvertIfNeeded());
    EXPECT_FALSE(frame.IsPresent());
    EXPECT_EQ(host->Calls(), kCompletedOnce);
    EXPECT_EQ(host->RefCount(), 1u);
    EXPECT_TRUE(capture.Contains("no picture address"));
    frame = VideoFrame();
    EXPECT_EQ(host->Calls(), kCompletedOnce);
  }
}

// However the conversion ends, the editor gets its buffer back exactly once and the frame is left
// without a picture.
TEST_F(VideoFrameTest, AConversionThatThrowsStillCompletesTheBufferOnce) {
  auto host = FakeHost::MakeFake<RecordingVideoBuffer>(VideoSize{1920, 1080}, 2);
  host->throwOnAddress = true;
  VideoFrame frame{SendroOriginalVideoFrame(SupportedVideoFormat::CbYCrY_709, host.get(), {1920, 1080})};
  EXPECT_THROW(frame.Unchecked_InPlaceConvertIfNeeded(), std::bad_alloc);
  EXPECT_EQ(host->Calls(), kCompletedOnce);
  EXPECT_EQ(host->RefCount(), 1u);
  EXPECT_FALSE(frame.IsPresent());
  frame = VideoFrame();
  EXPECT_EQ(host->Calls(), kCompletedOnce);
}

// Pictures that the scaler cannot take (a side above 32768 pixels, or a size whose intermediate
// picture could never be allocated) are dropped with their buffer completed; the pooled buffer's
// earlier picture never goes out in their place.
TEST_F(VideoFrameTest, PicturesTooLargeToScaleAreDroppedInsteadOfLeftStale) {
  constexpr int kHuge = std::numeric_limits<int>::max();
  struct Case {
    SupportedVideoFormat format;
    VideoSize size;
    // The host memory behind the picture; an absurd size comes with little memory, none of which
    // may be read.
    VideoSize memory;
  };
  const Case cases[] = {
      {SupportedVideoFormat::BGRA, {40000, 2}, {40000, 2}},
      {SupportedVideoFormat::BGRA, {2, 32769}, {2, 32769}},
      {SupportedVideoFormat::CbYCrY_709, {32770, 2}, {32770, 2}},
      {SupportedVideoFormat::CbYCrY_601, {2, 40000}, {2, 40000}},
      {SupportedVideoFormat::CbYCrY_709, {kHuge, kHuge}, {16, 16}},
      {SupportedVideoFormat::BGRA, {kHuge, 1080}, {16, 16}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.format) << " " << c.size.width << "x" << c.size.height);
    // The pool hands out a buffer that still holds an earlier picture.
    auto staleSp = ProvideVideoFrameBufferSp();
    staleSp->Set2(8294400, kOutputVideoSize);
    std::memset(staleSp->GetMutableBytes(), 0x5a, 8294400);
    BufferedVideoFrame(std::move(staleSp)).RecycleBufferIfLastUser();

    Testing::LogCapture capture;
    auto host = FakeHost::MakeFake<RecordingVideoBuffer>(c.memory, c.format == SupportedVideoFormat::BGRA ? 4 : 2);
    VideoFrame frame{SendroOriginalVideoFrame(c.format, host.get(), c.size)};
    EXPECT_FALSE(frame.Unchecked_InPlaceConvertIfNeeded());
    EXPECT_FALSE(frame.IsPresent());
    EXPECT_EQ(host->Calls(), kCompletedOnce);
    EXPECT_TRUE(capture.Contains("cannot be scaled"));
  }
}

// The editor's buffer makes its pixels unreadable once it is reported complete: the picture must be
// read from address plus offset, and only before completion.
TEST_F(VideoFrameTest, HostPictureIsReadFromAddressPlusOffsetBeforeCompletion) {
  auto host = FakeHost::MakeFake<FakeHost::FakeVideoBuffer>(FakeHost::FakePixelFormat::Bgra, 1920, 1080, 4096);
  for (size_t i = 0; i < 8294400; ++i) host->Pixels()[i] = static_cast<uint8_t>(i * 7 + 3);
  const std::vector<uint8_t> expected(host->Pixels(), host->Pixels() + 8294400);
  VideoFrame frame{SendroOriginalVideoFrame(SupportedVideoFormat::BGRA, host.get(), {1920, 1080})};
  ASSERT_TRUE(frame.Unchecked_InPlaceConvertIfNeeded());
  EXPECT_TRUE(host->IsCompletedExactlyOnce());
  EXPECT_EQ(host->CallsAfterCompletion(), 0);
  EXPECT_EQ(std::memcmp(frame.GetBufferedVideoFrame().GetBuffer().GetBytes(), expected.data(), 8294400), 0);
}

TEST_F(VideoFrameTest, FramesThatNeedNoConversionAreLeftAlone) {
  VideoFrame gui = MakeGuiFrame();
  VideoFrame converted{SendroOriginalVideoFrame(SupportedVideoFormat::BGRA, host_.get(), {4, 4})};
  ASSERT_TRUE(converted.Unchecked_InPlaceConvertIfNeeded());
  for (VideoFrame* frame : {&gui, &converted}) {
    const VideoFrameBuffer* before = frame->GetBufferedVideoFrame().GetBufferSp().get();
    EXPECT_FALSE(frame->Unchecked_InPlaceConvertIfNeeded());
    EXPECT_EQ(frame->GetBufferedVideoFrame().GetBufferSp().get(), before);
  }
  EXPECT_EQ(host_->Calls(), kCompletedOnce);
}

TEST_F(VideoFrameTest, MoveExchangesEverythingBetweenKinds) {
  VideoFrame gui = MakeGuiFrame();
  VideoFrame sendro{SendroOriginalVideoFrame(SupportedVideoFormat::BGRA, host_.get(), {4, 4})};
  sendro.SetSendroRoleSingleFrame();
  const VideoFrameBuffer* guiPicture = gui.GetBufferedVideoFrame().GetBufferSp().get();

  gui.Move(std::move(sendro));
  EXPECT_EQ(gui.GetKind(), VideoFrameKind::Sendro);
  EXPECT_TRUE(gui.IsSendroRoleSingleFrame());
  EXPECT_FALSE(gui.IsConverted());
  EXPECT_EQ(sendro.GetKind(), VideoFrameKind::Gui);
  EXPECT_FALSE(sendro.IsSendroRoleSingleFrame());
  EXPECT_EQ(sendro.GetBufferedVideoFrame().GetBufferSp().get(), guiPicture);
  EXPECT_EQ(UseCount(sendro.GetBufferedVideoFrame().GetBufferSp()), 1);

  VideoFrame moved(std::move(gui));  // into a new place: the source is left empty
  EXPECT_FALSE(gui.IsPresent());
  EXPECT_TRUE(moved.IsPresent());
  EXPECT_THAT(host_->Calls(), IsEmpty());
}

TEST_F(VideoFrameTest, CopiesShareThePictureAndOnlyRecyclingPoolsIt) {
  VideoFrame frame{SendroOriginalVideoFrame(SupportedVideoFormat::BGRA, host_.get(), {4, 4})};
  ASSERT_TRUE(frame.Unchecked_InPlaceConvertIfNeeded());
  const VideoFrameBufferSp bufferSp = frame.GetBufferedVideoFrame().GetBufferSp();
  {
    VideoFrame copy(frame);
    EXPECT_EQ(copy.GetBufferedVideoFrame().GetBufferSp(), bufferSp);
    EXPECT_EQ(UseCount(bufferSp), 2);
  }
  EXPECT_EQ(UseCount(bufferSp), 1);

  VideoFrame copy(frame);
  RecycleVideoFrame(std::move(copy));  // not the last user: nothing pooled
  EXPECT_EQ(UseCount(bufferSp), 1);
  EXPECT_NE(ProvideVideoFrameBufferSp().get(), bufferSp.get());
  RecycleVideoFrame(std::move(frame));
  EXPECT_EQ(UseCount(bufferSp), 0);
  EXPECT_EQ(ProvideVideoFrameBufferSp().get(), bufferSp.get());
}

TEST_F(VideoFrameTest, VideoUnavailablePictureComesFromTheBundleAndNeverEntersThePool) {
  VideoFrame frame = Make_SendroVideoUnavailable_VideoFrame();
  ASSERT_TRUE(frame.IsPresent());
  EXPECT_TRUE(frame.IsConverted());
  const VideoFrameBufferSp bufferSp = frame.GetBufferedVideoFrame().GetBufferSp();
  EXPECT_EQ(bufferSp->GetSize(), kOutputVideoSize);
  ASSERT_EQ(bufferSp->GetByteCount(), 8294400u);
  // Opaque everywhere, mostly black, with the text drawn in light pixels.
  const auto* bytes = reinterpret_cast<const uint8_t*>(bufferSp->GetBytes());
  size_t opaque = 0, light = 0;
  for (size_t i = 0; i < 8294400; i += 4) {
    opaque += bytes[i + 3] == 255;
    light += bytes[i] > 200 && bytes[i + 1] > 200 && bytes[i + 2] > 200;
  }
  EXPECT_EQ(opaque, 2073600u);
  EXPECT_GT(light, 1000u);
  EXPECT_LT(light, 2073600u / 10);

  for (int i = 0; i < 1000; ++i) RecycleVideoFrame(Make_SendroVideoUnavailable_VideoFrame());
  RecycleVideoFrame(std::move(frame));
  EXPECT_EQ(UseCount(bufferSp), 1);  // the use it keeps for itself
  EXPECT_NE(ProvideVideoFrameBufferSp().get(), bufferSp.get());
  EXPECT_EQ(Provide_SendroVideoUnavailable_VideoFrameBuffer(), bufferSp);
}

// A bundle whose picture has another size than 1920x1080 BGRA is broken: it is refused with the
// sizes in the log, and no picture of the wrong size is ever made from it.
TEST_F(VideoFrameTest, VideoUnavailablePictureOfAnotherSizeIsRefused) {
  const std::filesystem::path bundle = std::filesystem::temp_directory_path() /
                                       ("tamsel-bundle-" + std::to_string(::getpid()));
  std::filesystem::create_directories(bundle / "Contents" / "Resources");
  SetBundlePathForTesting(bundle.c_str());
  for (std::size_t byteCount : {std::size_t{1000}, std::size_t{8294400 - 1}, std::size_t{8294400 + 4}}) {
    SCOPED_TRACE(byteCount);
    std::ofstream(bundle / "Contents" / "Resources" / "VideoUnavailable.bgra", std::ios::binary)
        << std::string(byteCount, '\x7f');
    Testing::LogCapture log;
    EXPECT_THROW(LoadVideoUnavailablePictureBytes(), CheckException);
    EXPECT_TRUE(log.Contains("holds " + std::to_string(byteCount) + " bytes instead of 8294400"));
  }
  SetBundlePathForTesting(TAMSEL_BUNDLE_DIR);
  std::filesystem::remove_all(bundle);
  EXPECT_EQ(LoadVideoUnavailablePictureBytes().size(), 8294400u);
}

TEST_F(VideoFrameTest, GstBufferHoldsACopyOfThePicture) {
  gst_init(nullptr, nullptr);
  VideoFrame frame = MakeGuiFrame();
  VideoFrameBuffer& picture = frame.GetBufferedVideoFrame().GetBuffer();
  for (int i = 0; i < 16; ++i) picture.GetMutableBytes()[i] = static_cast<char>(i + 1);

  GstBuffer* gstBuffer = CreateGstBufferVpFromVideoFrame(frame);
  ASSERT_NE(gstBuffer, nullptr);
  GstMapInfo map;
  ASSERT_TRUE(gst_buffer_map(gstBuffer, &map, GST_MAP_READ));
  EXPECT_EQ(map.size, 16u);
  EXPECT_EQ(std::memcmp(map.data, picture.GetBytes(), 16), 0);
  EXPECT_NE(static_cast<const void*>(map.data), static_cast<const void*>(picture.GetBytes()));
  gst_buffer_unmap(gstBuffer, &map);
  gst_buffer_unref(gstBuffer);
}

// The buffer pushed into the send pipeline is the picture itself: one more use of it while
// GStreamer holds the memory (videorate shares it between buffers), recycled when the last goes,
// so a picture whose last user was the pipeline goes back to the pool.
TEST_F(VideoFrameTest, SharingGstBufferHoldsAUseOfThePictureAndRecyclesIt) {
  gst_init(nullptr, nullptr);
  ClearVideoFrameBufferCache();
  VideoFrame frame = MakeGuiFrame();
  const VideoFrameBufferSp bufferSp = frame.GetBufferedVideoFrame().GetBufferSp();

  GstBuffer* gstBuffer = CreateGstBufferVpSharingVideoFrame(frame);
  ASSERT_NE(gstBuffer, nullptr);
  GstMapInfo map;
  ASSERT_TRUE(gst_buffer_map(gstBuffer, &map, GST_MAP_READ));
  EXPECT_EQ(static_cast<const void*>(map.data), static_cast<const void*>(bufferSp->GetBytes()));
  EXPECT_EQ(map.size, bufferSp->GetByteCount());
  gst_buffer_unmap(gstBuffer, &map);
  EXPECT_TRUE(GST_MEMORY_IS_READONLY(gst_buffer_peek_memory(gstBuffer, 0)));
  EXPECT_EQ(UseCount(bufferSp), 2);

  // The merge thread recycles its frame after the push: the pipeline still uses the picture.
  RecycleVideoFrame(std::move(frame));
  EXPECT_EQ(UseCount(bufferSp), 1);
  GstBuffer* shared = gst_buffer_copy(gstBuffer);
  gst_buffer_unref(gstBuffer);
  EXPECT_EQ(UseCount(bufferSp), 1);
  EXPECT_NE(ProvideVideoFrameBufferSp().get(), bufferSp.get());
  gst_buffer_unref(shared);
  EXPECT_EQ(UseCount(bufferSp), 0);
  EXPECT_EQ(ProvideVideoFrameBufferSp().get(), bufferSp.get());
}

TEST_F(VideoFrameTest, MisuseIsAFailedCheck) {
  Testing::LogCapture capture;
  VideoFrame gui = MakeGuiFrame();
  EXPECT_THROW(gui.SetSendroRoleSingleFrame(), CheckException);
  VideoFrame unconverted{SendroOriginalVideoFrame(SupportedVideoFormat::BGRA, host_.get(), {4, 4})};
  EXPECT_THROW(unconverted.GetBufferedVideoFrame(), CheckException);
  EXPECT_THROW(VideoFrame().Unchecked_InPlaceConvertIfNeeded(), CheckException);
  EXPECT_THROW(VideoFrame(VideoFrameKind::Gui, BufferedVideoFrame()), CheckException);
  EXPECT_THROW(VideoFrame{SendroOriginalVideoFrame()}, CheckException);
  EXPECT_THROW(SendroOriginalVideoFrame(SupportedVideoFormat::BGRA, nullptr, {4, 4}), CheckException);
  EXPECT_THROW(SendroOriginalVideoFrame(SupportedVideoFormat::BGRA, host_.get(), {0, 4}), CheckException);
  EXPECT_THROW(Make_VideoFrameBufferSp_From_HostVideoBuffer(SupportedVideoFormat::BGRA, nullptr, {4, 4}, 1),
               CheckException);
  EXPECT_EQ(host_->RefCount(), 2u);  // the failed wrapper let its reference go; `unconverted` holds one

  for (const char* condition : {"false", "_sendroOriginalQe.IsPresent()", "!_bufferedQe.IsEmpty()",
                                "!_sendroOriginalQe.IsEmpty()", "!_inputBufferQ.isNull()",
                                "IsVideoSizeValid(_size)", "hostVideoBuffer"}) {
    EXPECT_TRUE(capture.Contains(std::string("Condition: ") + condition)) << condition;
  }
}

}  // namespace
}  // namespace Tamsel
