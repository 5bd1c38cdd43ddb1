// How long a video encoder of a running pipeline takes over each picture, timed from the moment the
// picture reaches its sink pad to the moment the encoded picture leaves its source pad, beside the
// interval between the pictures of its stream (the frame rate of its input). For an encoder that
// puts out each picture while it takes it in (x264 tuned for zero latency) that time is the
// encoder's own work and nothing of the pipeline around it.
//
// The encoder's settings are fixed and checked elsewhere, so its pace tells how fast the machine is
// at the moment: an encoder that needs nearly a whole interval for each picture cannot keep real
// time, however the rest of the pipeline is built.
#pragma once

#include <gst/gst.h>

#include <chrono>
#include <memory>
#include <optional>

namespace Tamsel::Testing {

class EncoderPaceWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // Watches `encoder` until destroyed (holding its pads, not the element).
  explicit EncoderPaceWatch(GstElement* encoder);
  ~EncoderPaceWatch();
  EncoderPaceWatch(const EncoderPaceWatch&) = delete;
  EncoderPaceWatch& operator=(const EncoderPaceWatch&) = delete;

  struct Pace {
    int pictures = 0;
    double secondsPerPicture = 0;  // the encoder's mean time over one
    double intervalSeconds = 0;    // between two pictures of its stream
    double ShareOfInterval() const { return secondsPerPicture / intervalSeconds; }
  };
  // Over the pictures that left the encoder from `from` to `to`; nullopt when none did or the
  // stream's frame rate is not known.
  std::optional<Pace> Between(Clock::time_point from, Clock::time_point to) const;

  struct State;  // shared with the probes, which may still run while the watch goes

 private:
  static GstPadProbeReturn StaticHandlePictureIn(GstPad* pad, GstPadProbeInfo* info, gpointer stateVp);
  static GstPadProbeReturn StaticHandlePictureOut(GstPad* pad, GstPadProbeInfo* info, gpointer stateVp);

  std::shared_ptr<State> _state;
  GstPad* _sinkPad = nullptr;
  GstPad* _sourcePad = nullptr;
  gulong _inProbe = 0;
  gulong _outProbe = 0;
};

}  // namespace Tamsel::Testing
