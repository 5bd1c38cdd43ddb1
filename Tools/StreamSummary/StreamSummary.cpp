/*
 * Decodes a recording through a GStreamer pipeline and measures what comes out. SummarizeRecording
 * builds the pipeline and waits on its bus for the end, an error or the deadline. Meanwhile each
 * pad that decodebin adds gets a fakesink, whose handoffs feed raw pictures and sound into the one
 * Counts object on SummarizeRecording's stack. Once the pipeline is stopped, Counts turns its
 * totals into a StreamSummary, which FormatStreamSummary writes as text and JudgeStreamSummary
 * compares with what was sent.
 */
#include "StreamSummary.h"

#include <gst/audio/audio.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>

#include "Support/TestPicture.h"

namespace Tamsel {
namespace {

constexpr int kExpectedWidth = 1920;
constexpr int kExpectedHeight = 1080;
constexpr double kLeastPictureShare = 0.95;

// Gives back one reference, so the smart pointer must be handed a reference that is owned, not a
// floating one.
struct GstObjectUnref {
  void operator()(gpointer object) const { gst_object_unref(object); }
};
using GstElementUp = std::unique_ptr<GstElement, GstObjectUnref>;
using GstBusUp = std::unique_ptr<GstBus, GstObjectUnref>;
// Messages are GStreamer mini objects, not GObjects, and need their own unref function.
struct GstMessageUnref {
  void operator()(GstMessage* message) const { gst_message_unref(message); }
};
using GstMessageUp = std::unique_ptr<GstMessage, GstMessageUnref>;

// What the decoder's output branches count; the handoffs come on streaming threads.
class Counts {
 public:
  void SetContainer(std::string container) {
    std::lock_guard lock(_mutex);
    _container = std::move(container);
  }

  // Counts every picture, even one without a timestamp; only the time span leaves that one out.
  // The caps are read before the number because ReadNumber needs the size and layout.
  void AddPicture(GstPad* pad, GstBuffer* buffer) {
    std::lock_guard lock(_mutex);
    ++_pictures;
    if (_width == 0) ReadVideoCaps(pad);
    ReadNumber(buffer);
    GstClockTime pts = GST_BUFFER_PTS(buffer);
    if (!GST_CLOCK_TIME_IS_VALID(pts)) return;
    // Keeps the smallest and largest timestamp, so the span doesn't depend on the order of
    // arrival. The duration is stored along with the largest, since it belongs to the picture that
    // ends the video.
    if (!GST_CLOCK_TIME_IS_VALID(_firstPts) || pts < _firstPts) _firstPts = pts;
    if (!GST_CLOCK_TIME_IS_VALID(_lastPts) || pts > _lastPts) {
      _lastPts = pts;
      _lastDuration = GST_BUFFER_DURATION(buffer);
    }
  }

  void AddAudio(GstPad* pad, GstBuffer* buffer) {
    std::lock_guard lock(_mutex);
    if (_audioInfo.bpf == 0) ReadAudioCaps(pad);
    // Without usable caps there is no frame size to divide by, and the buffer goes uncounted.
    if (_audioInfo.bpf <= 0) return;
    // bpf is the bytes of one sample across all channels: with 16-bit stereo it is 4, so 4096
    // bytes are 1024 frames.
    const uint64_t frames = gst_buffer_get_size(buffer) / _audioInfo.bpf;
    _audioFrames += frames;
    GstClockTime pts = GST_BUFFER_PTS(buffer);
    if (!GST_CLOCK_TIME_IS_VALID(pts) || GST_AUDIO_INFO_RATE(&_audioInfo) <= 0) return;
    if (!GST_CLOCK_TIME_IS_VALID(_firstAudioPts) || pts < _firstAudioPts) _firstAudioPts = pts;
    // At 48000 Hz, 1024 frames last 21333333 ns. The GStreamer helper scales without overflowing
    // in the multiplication by GST_SECOND.
    GstClockTime end = pts + gst_util_uint64_scale_int(frames, GST_SECOND, GST_AUDIO_INFO_RATE(&_audioInfo));
    if (!GST_CLOCK_TIME_IS_VALID(_audioEnd) || end > _audioEnd) _audioEnd = end;
  }

  StreamSummary MakeSummary() const {
    std::lock_guard lock(_mutex);
    StreamSummary summary;
    summary.container = _container;
    summary.pictures = _pictures;
    summary.numberedPictures = static_cast<int>(_numbers.size());
    if (!_numbers.empty()) {
      // The set is sorted, so its ends are the lowest and the highest number.
      summary.firstNumber = *_numbers.begin();
      summary.lastNumber = *_numbers.rbegin();
    }
    summary.width = _width;
    summary.height = _height;
    if (GST_CLOCK_TIME_IS_VALID(_firstPts)) {
      double span = double(_lastPts - _firstPts) / GST_SECOND;
      // The pictures enclose one interval fewer than their count: 51 pictures whose timestamps
      // span 2 s give 50 / 2 = 25 per second. A single picture has no span and leaves the rate at
      // 0.
      if (_pictures > 1 && span > 0) summary.frameRate = (_pictures - 1) / span;
      // The last picture lasts its own duration, or one picture's time at the rate seen.
      double lastDuration = GST_CLOCK_TIME_IS_VALID(_lastDuration) ? double(_lastDuration) / GST_SECOND
                            : summary.frameRate > 0                 ? 1.0 / summary.frameRate
                                                                    : 0.0;
      // In the same example without a stored duration, the last picture adds 1 / 25 s, which makes
      // 2.04 s.
      summary.videoSeconds = span + lastDuration;
    }
    summary.audioRate = GST_AUDIO_INFO_RATE(&_audioInfo);
    summary.audioChannels = GST_AUDIO_INFO_CHANNELS(&_audioInfo);
    // The sound is measured on the recording's time line, as the pictures are: a receiver that
    // stamps packets as they arrive shortens both streams alike when the sender catches up on a
    // late start, which counting the sound by its samples would show as sound longer than its
    // pictures. Without timestamps the samples are all there is.
    if (GST_CLOCK_TIME_IS_VALID(_firstAudioPts) && GST_CLOCK_TIME_IS_VALID(_audioEnd)) {
      summary.audioSeconds = double(_audioEnd - _firstAudioPts) / GST_SECOND;
    } else if (summary.audioRate > 0) {
      summary.audioSeconds = double(_audioFrames) / summary.audioRate;
    }
    return summary;
  }

 private:
  void ReadVideoCaps(GstPad* pad) {
    GstCaps* caps = gst_pad_get_current_caps(pad);
    // The width stays 0 here, so AddPicture tries again with the next picture.
    if (caps == nullptr) return;
    if (gst_video_info_from_caps(&_videoInfo, caps)) {
      _width = GST_VIDEO_INFO_WIDTH(&_videoInfo);
      _height = GST_VIDEO_INFO_HEIGHT(&_videoInfo);
    }
    gst_caps_unref(caps);
  }

  // The picture's number from its luma plane (YUV pictures, as decoders give them).
  void ReadNumber(GstBuffer* buffer) {
    // Pictures in other formats are still counted, but without a number.
    if (_width == 0 || !GST_VIDEO_INFO_IS_YUV(&_videoInfo)) return;
    GstVideoFrame frame;
    if (!gst_video_frame_map(&frame, &_videoInfo, buffer, GST_MAP_READ)) return;
    std::optional<uint32_t> number =
        Testing::ReadTestPictureId(static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)),
                                   GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0), _width, _height);
    gst_video_frame_unmap(&frame);
    if (!number) return;
    // The numbers wrap around; a number far below the last one seen starts the next round.
    constexpr int64_t kRound = int64_t{Testing::kMaxTestPictureId} + 1;
    // With a round of 16384, a 2 after 16383 starts a new round, because 2 + 8192 is below 16383;
    // it is then stored as 16386. A step back of up to half a round, such as a picture out of
    // order, stays in the same round.
    if (_lastRawNumber >= 0 && int64_t{*number} + kRound / 2 < _lastRawNumber) ++_rounds;
    _lastRawNumber = *number;
    // A picture that arrives several times adds its number just once.
    _numbers.insert(_rounds * kRound + *number);
  }

  void ReadAudioCaps(GstPad* pad) {
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (caps == nullptr) return;
    // A failed parse resets the info, so bpf is 0 again and the next buffer makes another attempt.
    if (!gst_audio_info_from_caps(&_audioInfo, caps)) gst_audio_info_init(&_audioInfo);
    gst_caps_unref(caps);
  }

  // Mutable so that the const MakeSummary can lock it too.
  mutable std::mutex _mutex;
  std::string _container;
  int _pictures = 0;
  int _width = 0;
  int _height = 0;
  GstClockTime _firstPts = GST_CLOCK_TIME_NONE;
  GstClockTime _lastPts = GST_CLOCK_TIME_NONE;
  GstClockTime _lastDuration = GST_CLOCK_TIME_NONE;
  GstVideoInfo _videoInfo = MakeEmptyVideoInfo();
  std::set<int64_t> _numbers;
  // -1 means no number has been read yet, which keeps the first one from counting as a
  // wrap-around.
  int64_t _lastRawNumber = -1;
  int64_t _rounds = 0;
  GstAudioInfo _audioInfo = MakeEmptyAudioInfo();
  uint64_t _audioFrames = 0;
  GstClockTime _firstAudioPts = GST_CLOCK_TIME_NONE;
  GstClockTime _audioEnd = GST_CLOCK_TIME_NONE;  // where the latest sound ends on the time line

  static GstVideoInfo MakeEmptyVideoInfo() {
    GstVideoInfo info;
    gst_video_info_init(&info);
    return info;
  }
  // The cleared info has a bpf of 0, which AddAudio takes as "caps not read yet". It also makes a
  // recording without sound report 0 Hz and 0 channels.
  static GstAudioInfo MakeEmptyAudioInfo() {
    GstAudioInfo info;
    gst_audio_info_init(&info);
    return info;
  }
};

// The element comes back with a floating reference, which the bin takes over when the element is
// added to it.
GstElement* MakeElement(const char* factory) {
  GstElement* element = gst_element_factory_make(factory, nullptr);
  if (element == nullptr) throw std::runtime_error(std::string("GStreamer has no element ") + factory);
  return element;
}

// Passes on just the media type, such as "video/mpegts", without the caps' other fields. The name
// belongs to the caps; the std::string parameter copies it.
void StaticHandleHaveType(GstElement*, guint, GstCaps* caps, gpointer counts) {
  const GstStructure* structure = gst_caps_get_structure(caps, 0);
  static_cast<Counts*>(counts)->SetContainer(gst_structure_get_name(structure));
}

void StaticHandlePictureHandoff(GstElement*, GstBuffer* buffer, GstPad* pad, gpointer counts) {
  static_cast<Counts*>(counts)->AddPicture(pad, buffer);
}

void StaticHandleAudioHandoff(GstElement*, GstBuffer* buffer, GstPad* pad, gpointer counts) {
  static_cast<Counts*>(counts)->AddAudio(pad, buffer);
}

// Every decoded stream ends in a sink of its own, so that none holds the others up; raw video and
// audio are counted on their way in.
void StaticHandlePadAdded(GstElement* decoder, GstPad* pad, gpointer counts) {
  GstCaps* caps = gst_pad_get_current_caps(pad);
  // A pad that has not negotiated yet has no current caps, so the caps it could produce are asked
  // for instead. Either call returns a reference that is released below.
  if (caps == nullptr) caps = gst_pad_query_caps(pad, nullptr);
  std::string name = gst_structure_get_name(gst_caps_get_structure(caps, 0));
  gst_caps_unref(caps);

  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  if (sink == nullptr) return;
  // Without sync the sink takes buffers as fast as they are decoded, not at playback speed.
  // Without async its state change doesn't wait for a first buffer, which suits a sink added while
  // the pipeline is starting.
  g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
  if (name == "video/x-raw" || name == "audio/x-raw") {
    // fakesink emits "handoff" only when this is switched on; other streams are just drained.
    g_object_set(sink, "signal-handoffs", TRUE, nullptr);
    g_signal_connect(sink, "handoff",
                     name == "video/x-raw" ? G_CALLBACK(StaticHandlePictureHandoff)
                                           : G_CALLBACK(StaticHandleAudioHandoff),
                     counts);
  }
  GstElement* pipeline = GST_ELEMENT(gst_element_get_parent(decoder));
  // The sink must be in the pipeline before linking, since pads link only within a common parent
  // hierarchy.
  gst_bin_add(GST_BIN(pipeline), sink);
  gst_object_unref(pipeline);
  GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
  gst_pad_link(pad, sinkPad);
  gst_object_unref(sinkPad);
  // A newly added element doesn't follow the state of its running parent by itself; left stopped,
  // it would refuse the data.
  gst_element_sync_state_with_parent(sink);
}

std::string MakeErrorText(GstMessage* message) {
  GError* error = nullptr;
  gchar* debug = nullptr;
  gst_message_parse_error(message, &error, &debug);
  // The text is copied before the error that owns it is freed.
  std::string text = error != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  g_free(debug);
  return text;
}

std::string FormatNumber(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

}  // namespace

StreamSummary SummarizeRecording(const std::string& path, std::chrono::seconds timeout) {
  if (!g_file_test(path.c_str(), G_FILE_TEST_IS_REGULAR))
    throw std::runtime_error("no recording at " + path);

  // Declared before the pipeline and so destroyed after it: the signal handlers hold this object's
  // address.
  Counts counts;
  // A new pipeline has a floating reference; sinking it gives the smart pointer one to own.
  GstElementUp pipeline(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new("stream-summary"))));
  GstElement* source = MakeElement("filesrc");
  GstElement* decoder = MakeElement("decodebin");
  // The location is a property, never pipeline text: any file name reads as just that file.
  g_object_set(source, "location", path.c_str(), nullptr);
  // decodebin finds the container with a typefind element of its own.
  if (GstElement* typefind = gst_bin_get_by_name(GST_BIN(decoder), "typefind")) {
    g_signal_connect(typefind, "have-type", G_CALLBACK(StaticHandleHaveType), &counts);
    gst_object_unref(typefind);
  }
  g_signal_connect(decoder, "pad-added", G_CALLBACK(StaticHandlePadAdded), &counts);
  gst_bin_add_many(GST_BIN(pipeline.get()), source, decoder, nullptr);
  if (!gst_element_link(source, decoder))
    throw std::runtime_error("the decoding pipeline could not be linked");

  GstBusUp bus(gst_element_get_bus(pipeline.get()));
  std::string errorText;
  if (gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    errorText = "the decoding pipeline did not start";
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (errorText.empty()) {
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      errorText = "decoding took longer than " + std::to_string(timeout.count()) + " s";
      break;
    }
    // Waits only for the time left; other kinds of message are dropped on the way. Null means the
    // wait ran out, and the check at the top of the loop then reports it.
    GstMessageUp message(gst_bus_timed_pop_filtered(bus.get(), left.count(),
                                                    GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
    if (!message) continue;
    if (GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_EOS) break;
    errorText = MakeErrorText(message.get());
  }
  // Stopping ends the streaming threads, so the counts are final when the summary is made.
  // GStreamer also requires the NULL state before the last reference goes.
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  if (!errorText.empty()) throw std::runtime_error(path + " could not be decoded: " + errorText);
  return counts.MakeSummary();
}

std::string FormatStreamSummary(const StreamSummary& summary) {
  std::string text;
  text += "container " + summary.container + "\n";
  text += "pictures " + std::to_string(summary.pictures) + "\n";
  text += "numbered-pictures " + std::to_string(summary.numberedPictures);
  if (summary.numberedPictures > 0) {
    // Numbers 10 to 19 with 8 distinct ones seen give 19 - 10 + 1 - 8 = 2 missing. Losses before
    // the first or after the last number don't show here.
    int64_t missing = summary.lastNumber - summary.firstNumber + 1 - summary.numberedPictures;
    text += " (numbers " + std::to_string(summary.firstNumber) + " to " + std::to_string(summary.lastNumber) + ", " +
            std::to_string(missing) + " missing between)";
  }
  text += "\n";
  text += "size " + std::to_string(summary.width) + "x" + std::to_string(summary.height) + "\n";
  text += "frame-rate " + FormatNumber(summary.frameRate, 3) + "\n";
  text += "video-seconds " + FormatNumber(summary.videoSeconds, 3) + "\n";
  text += "audio-seconds " + FormatNumber(summary.audioSeconds, 3) + "\n";
  text += "audio-format " + std::to_string(summary.audioRate) + " Hz, " + std::to_string(summary.audioChannels) +
          " channels\n";
  return text;
}

std::vector<std::string> JudgeStreamSummary(const StreamSummary& summary, int expectedPictures,
                                            double pictureRate) {
  std::vector<std::string> failures;
  // Compares distinct numbers, so repeated pictures can't make up for lost ones. Of 100 expected,
  // 95 pass and 94 fail.
  if (summary.numberedPictures < kLeastPictureShare * expectedPictures) {
    failures.push_back("pictures: " + std::to_string(summary.numberedPictures) + " of " +
                       std::to_string(expectedPictures) + " sent came through, fewer than 95 %");
  }
  if (summary.width != kExpectedWidth || summary.height != kExpectedHeight) {
    failures.push_back("size: " + std::to_string(summary.width) + "x" + std::to_string(summary.height) +
                       ", not 1920x1080");
  }
  // Keeps the division below from a zero rate; the missing rate counts as a failure itself.
  if (pictureRate <= 0) {
    failures.push_back("audio: no picture rate to judge it against");
  } else {
    double gap = std::fabs(summary.audioSeconds - summary.videoSeconds);
    double frameSeconds = 1.0 / pictureRate;
    // At 25 pictures per second the limit is 40 ms: 10.03 s of sound against 10.00 s of video
    // passes, 10.05 s fails.
    if (gap > frameSeconds) {
      failures.push_back("audio: " + FormatNumber(summary.audioSeconds, 3) + " s against " +
                         FormatNumber(summary.videoSeconds, 3) + " s of video, more than one picture (" +
                         FormatNumber(frameSeconds * 1000, 1) + " ms) apart");
    }
  }
  return failures;
}

}  // namespace Tamsel
