/*
 * Two buffer probes, on the encoder's sink and source pads, time each picture through the encoder.
 * The sink probe leaves an arrival time in a one-place slot; the source probe takes it out and
 * appends an arrival and departure pair to a list, which Between sums for a time window. Pads are
 * probed on streaming threads while a test asks from its own, so the shared state is used under
 * its mutex.
 */
#include "Support/EncoderPaceWatch.h"

#include <mutex>
#include <utility>
#include <vector>

namespace Tamsel::Testing {

struct EncoderPaceWatch::State {
  std::mutex mutex;
  // One slot, not a queue: the pairing relies on each picture leaving before the next one arrives,
  // because a later arrival overwrites the time.
  std::optional<Clock::time_point> pictureInQ;
  // When each picture reached the encoder and when it left it, in the order encoded.
  std::vector<std::pair<Clock::time_point, Clock::time_point>> encodings;
  double intervalSeconds = 0;
};

namespace {

using SharedState = std::shared_ptr<EncoderPaceWatch::State>;

gulong AddProbe(GstPad* pad, GstPadProbeCallback callback, const SharedState& state) {
  // Each probe owns a heap copy of the shared pointer, which GStreamer deletes through the notify
  // function, so the state lives as long as its last user.
  return gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, callback, new SharedState(state),
                           [](gpointer stateVp) { delete static_cast<SharedState*>(stateVp); });
}

// The interval between the pictures that `pad` takes, from its caps; 0 while they are not set.
double PictureIntervalSeconds(GstPad* pad) {
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (!caps) return 0;
  int numerator = 0, denominator = 0;
  bool known = gst_structure_get_fraction(gst_caps_get_structure(caps, 0), "framerate", &numerator, &denominator) &&
               numerator > 0;
  gst_caps_unref(caps);
  // The inverse of the frame rate: 30000/1001 gives 1001/30000, about 0.0334 s. A rate of 0/1
  // counts as unknown.
  return known ? double(denominator) / numerator : 0;
}

}  // namespace

EncoderPaceWatch::EncoderPaceWatch(GstElement* encoder)
    : _state(std::make_shared<State>()),
      _sinkPad(gst_element_get_static_pad(encoder, "sink")),
      _sourcePad(gst_element_get_static_pad(encoder, "src")) {
  if (!_sinkPad || !_sourcePad) return;
  _inProbe = AddProbe(_sinkPad, &StaticHandlePictureIn, _state);
  _outProbe = AddProbe(_sourcePad, &StaticHandlePictureOut, _state);
}

EncoderPaceWatch::~EncoderPaceWatch() {
  if (_inProbe) gst_pad_remove_probe(_sinkPad, _inProbe);
  if (_outProbe) gst_pad_remove_probe(_sourcePad, _outProbe);
  if (_sinkPad) gst_object_unref(_sinkPad);
  if (_sourcePad) gst_object_unref(_sourcePad);
}

GstPadProbeReturn EncoderPaceWatch::StaticHandlePictureIn(GstPad* pad, GstPadProbeInfo*, gpointer stateVp) {
  State& state = **static_cast<SharedState*>(stateVp);
  const double interval = PictureIntervalSeconds(pad);
  std::lock_guard lock(state.mutex);
  if (interval > 0) state.intervalSeconds = interval;
  state.pictureInQ = Clock::now();
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn EncoderPaceWatch::StaticHandlePictureOut(GstPad*, GstPadProbeInfo*, gpointer stateVp) {
  // Taken before the lock, so that waiting for the mutex does not count as encoding time.
  const auto now = Clock::now();
  State& state = **static_cast<SharedState*>(stateVp);
  std::lock_guard lock(state.mutex);
  // A buffer with no arrival waiting, such as a second one for the same picture, is not counted.
  if (!state.pictureInQ) return GST_PAD_PROBE_OK;
  state.encodings.emplace_back(*state.pictureInQ, now);
  state.pictureInQ.reset();
  return GST_PAD_PROBE_OK;
}

std::optional<EncoderPaceWatch::Pace> EncoderPaceWatch::Between(Clock::time_point from, Clock::time_point to) const {
  std::lock_guard lock(_state->mutex);
  Pace pace;
  pace.intervalSeconds = _state->intervalSeconds;
  Clock::duration busy{};
  for (const auto& [in, out] : _state->encodings) {
    // A picture belongs to the window it leaves in, wherever it arrived. The end is exclusive, so
    // adjoining windows never count one twice.
    if (out < from || out >= to) continue;
    ++pace.pictures;
    busy += out - in;
  }
  if (pace.pictures == 0 || pace.intervalSeconds <= 0) return std::nullopt;
  pace.secondsPerPicture = std::chrono::duration<double>(busy).count() / pace.pictures;
  return pace;
}

}  // namespace Tamsel::Testing
