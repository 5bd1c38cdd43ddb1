// Recordings made here with GStreamer's encoders, summarised and judged as a receiver's would be.
#include "StreamSummary.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Support/TestPicture.h"

namespace Tamsel {
namespace {

// Each test gets its own temporary folder, and Record encodes a real file into it, so the tests
// drive SummarizeRecording and JudgeStreamSummary through actual containers rather than
// hand-filled summaries.
class StreamSummaryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }

  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so it needs a writable string, and the folder's real
    // name is known only after the call.
    std::string pattern = (std::filesystem::temp_directory_path() / "tamsel-summary-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    _folder = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(_folder); }

  // Encodes pictures numbered `numbers`, one every 1/30 s, scaled to `width`x`height`, and
  // `audioSeconds` of a 48 kHz stereo tone into `muxer`'s container, as the plug-in's stream
  // carries them (H.264 and AAC).
  std::string Record(const std::string& name, const std::string& muxer, const std::vector<uint32_t>& numbers,
                     int width, int height, double audioSeconds) {
    std::string path = (_folder / name).string();
    // Rounds down to whole buffers of 1024 samples: 1.0 s gives 46.875, so 46 buffers or about
    // 0.981 s of tone. 0.0 s gives 0, and the recording then has no audio track at all.
    int audioBuffers = static_cast<int>(audioSeconds * 48000 / 1024);
    // The muxer is named "mux" so that both branches can link to it. Each branch ends in a queue,
    // which gives it its own thread, so the muxer can wait for one input without stalling the
    // other.
    std::string description =
        "appsrc name=pictures format=time caps=video/x-raw,format=BGRA,width=1920,height=1080,framerate=30/1 "
        "! videoconvert ! videoscale ! video/x-raw,format=I420,width=" + std::to_string(width) + ",height=" +
        std::to_string(height) + " ! x264enc speed-preset=ultrafast tune=zerolatency ! h264parse ! queue ! mux. " +
        muxer + " name=mux ! filesink location=" + path;
    if (audioBuffers > 0) {
      // num-buffers makes the tone end by itself; without it the audio branch would never finish
      // and no end of stream would reach the bus.
      description += " audiotestsrc num-buffers=" + std::to_string(audioBuffers) +
                     " samplesperbuffer=1024 ! audio/x-raw,rate=48000,channels=2 ! voaacenc ! aacparse ! queue ! mux.";
    }
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    EXPECT_EQ(error, nullptr) << (error ? error->message : "");
    if (pipeline == nullptr) return path;
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    // Returns a new reference, released once the last picture has been pushed.
    GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline), "pictures");
    for (size_t i = 0; i < numbers.size(); ++i) {
      GstBuffer* buffer = gst_buffer_new_allocate(nullptr, Testing::kTestPictureBytes, nullptr);
      GstMapInfo map;
      gst_buffer_map(buffer, &map, GST_MAP_WRITE);
      Testing::DrawTestPicture(map.data, numbers[i]);
      gst_buffer_unmap(buffer, &map);
      // Computed from the index rather than by adding up durations, so rounding does not
      // accumulate: picture 1 starts at 33333333 ns and picture 30 at exactly 1 s.
      GST_BUFFER_PTS(buffer) = gst_util_uint64_scale(i, GST_SECOND, 30);
      GST_BUFFER_DURATION(buffer) = gst_util_uint64_scale(1, GST_SECOND, 30);
      // Takes ownership of the buffer, so it must not be unreferenced here.
      gst_app_src_push_buffer(GST_APP_SRC(source), buffer);
    }
    gst_app_src_end_of_stream(GST_APP_SRC(source));
    gst_object_unref(source);
    GstBus* bus = gst_element_get_bus(pipeline);
    // Waits until the muxer and file sink have finished, which happens after the pushes return.
    // The result is null when 60 s pass without an end or an error.
    GstMessage* message = gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND,
                                                     GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    EXPECT_TRUE(message != nullptr && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS) << "recording " << name;
    if (message != nullptr) gst_message_unref(message);
    gst_object_unref(bus);
    // Stops the streaming threads and closes the file before the caller reads it; a pipeline must
    // be in the NULL state before its last reference goes.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return path;
  }

  // `count` pictures numbered from `first` on.
  static std::vector<uint32_t> Numbers(int count, uint32_t first = 0) {
    std::vector<uint32_t> numbers;
    for (int i = 0; i < count; ++i) numbers.push_back((first + i) % (Testing::kMaxTestPictureId + 1));
    return numbers;
  }

  std::filesystem::path _folder;
};

TEST_F(StreamSummaryTest, ReadsPicturesSizeRateAndDurationsFromEachReceiversContainer) {
  struct Case {
    const char* name;
    const char* muxer;
    const char* container;
  };
  for (const Case& testCase : {Case{"srt.ts", "mpegtsmux", "video/mpegts"},
                               Case{"rtmp.flv", "flvmux streamable=true", "video/x-flv"},
                               Case{"whip.mkv", "matroskamux", "video/x-matroska"}}) {
    SCOPED_TRACE(testCase.name);
    // The numbers wrap around within the stream.
    StreamSummary summary =
        SummarizeRecording(Record(testCase.name, testCase.muxer, Numbers(30, 16370), 1920, 1080, 1.0));
    EXPECT_EQ(summary.container, testCase.container);
    EXPECT_EQ(summary.pictures, 30);
    EXPECT_EQ(summary.numberedPictures, 30);
    EXPECT_EQ(summary.firstNumber, 16370);
    // 16370 + 29: the count is expected to run on past a wrap instead of starting again at 0.
    EXPECT_EQ(summary.lastNumber, 16399);
    EXPECT_EQ(summary.width, 1920);
    EXPECT_EQ(summary.height, 1080);
    EXPECT_NEAR(summary.frameRate, 30.0, 0.1);
    EXPECT_NEAR(summary.videoSeconds, 1.0, 0.01);
    EXPECT_NEAR(summary.audioSeconds, 1.0, 0.05);
    EXPECT_EQ(summary.audioRate, 48000);
    EXPECT_EQ(summary.audioChannels, 2);
    EXPECT_TRUE(JudgeStreamSummary(summary, 30, 30.0).empty());
  }
}

TEST_F(StreamSummaryTest, JudgesWhatAReceiverGotAgainstWhatWasSent) {
  // Pictures 0 to 59 with every `lostEvery`-th lost; the stream goes on with the picture before.
  auto sent = [](uint32_t lostEvery) {
    std::vector<uint32_t> numbers;
    for (uint32_t number = 0; number < 60; ++number) {
      // Testing lostEvery first avoids a modulo by zero. With 20, pictures 19, 39 and 59 are lost,
      // leaving 57 of 60, exactly 95 %; with 15, four are lost, leaving 56, about 93 %. The
      // repeats keep the video at 2 s, so the audio check is unaffected.
      bool lost = lostEvery > 0 && number % lostEvery == lostEvery - 1;
      numbers.push_back(lost ? number - 1 : number);
    }
    return numbers;
  };
  struct Case {
    const char* name;
    std::vector<uint32_t> numbers;
    int width;
    int height;
    double audioSeconds;
    // How each expected failure begins, in the order reported; empty when the recording should
    // pass.
    std::vector<std::string> failurePrefixes;
  };
  // One picture lasts about 0.033 s. Audio of 2.0 s becomes 93 buffers, about 1.984 s, and passes;
  // 1.9 s becomes 89 buffers, about 1.899 s, and fails.
  const Case cases[] = {
      {"everything arrived", sent(0), 1920, 1080, 2.0, {}},
      {"95 % of the pictures", sent(20), 1920, 1080, 2.0, {}},
      {"fewer than 95 %", sent(15), 1920, 1080, 2.0, {"pictures:"}},
      {"another size, with numbers no longer readable", sent(0), 1280, 720, 2.0, {"pictures:", "size:"}},
      {"audio short by more than a picture", sent(0), 1920, 1080, 1.9, {"audio:"}},
      {"no audio", sent(0), 1920, 1080, 0.0, {"audio:"}},
  };
  int number = 0;
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    StreamSummary summary = SummarizeRecording(
        Record("case-" + std::to_string(++number) + ".ts", "mpegtsmux", testCase.numbers, testCase.width,
               testCase.height, testCase.audioSeconds));
    std::vector<std::string> failures = JudgeStreamSummary(summary, 60, 30.0);
    // Must stop the test on a mismatch, because the loop below indexes failurePrefixes by the
    // position of each failure.
    ASSERT_EQ(failures.size(), testCase.failurePrefixes.size()) << FormatStreamSummary(summary);
    for (size_t i = 0; i < failures.size(); ++i) EXPECT_EQ(failures[i].rfind(testCase.failurePrefixes[i], 0), 0u);
  }
}

TEST_F(StreamSummaryTest, AFileThatIsNoRecordingIsAnErrorThatSaysWhy) {
  std::string text = (_folder / "notes.txt").string();
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read.
  std::ofstream(text) << "not a stream\n";
  for (const std::string& path : {text, (_folder / "missing.ts").string()}) {
    try {
      SummarizeRecording(path);
      ADD_FAILURE() << path << " was summarised";
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
    }
  }
}

}  // namespace
}  // namespace Tamsel
