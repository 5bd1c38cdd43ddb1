// How far behind real time a pipeline's buffers pass a pad: the largest difference between the
// pipeline's running time when a buffer passes and the buffer's timestamp. A live pipeline whose
// encoder keeps up stays within a few frames; a machine too busy for it shows up here.
#pragma once

#include <gst/gst.h>

#include <atomic>

namespace Tamsel::Testing {

class LagProbe {
 public:
  // Watches the source pad of the element named `elementName` in `pipeline`.
  LagProbe(GstPipeline* pipeline, const char* elementName);
  ~LagProbe();
  LagProbe(const LagProbe&) = delete;
  LagProbe& operator=(const LagProbe&) = delete;

  GstClockTime MaxLag() const { return _maxLag.load(); }

 private:
  static GstPadProbeReturn StaticHandleBuffer(GstPad* pad, GstPadProbeInfo* info, gpointer self);

  GstElement* _pipeline;
  GstPad* _pad;
  gulong _probeId;
  std::atomic<GstClockTime> _maxLag{0};
};

}  // namespace Tamsel::Testing
