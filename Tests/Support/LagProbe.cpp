/*
 * A buffer probe on the element's source pad compares each buffer's running time with the
 * pipeline's and keeps the largest delay. The maximum is atomic because the streaming thread
 * raises it while a test may read it.
 */
#include "Support/LagProbe.h"

namespace Tamsel::Testing {

LagProbe::LagProbe(GstPipeline* pipeline, const char* elementName)
    : _pipeline(GST_ELEMENT(gst_object_ref(pipeline))) {
  // The lookup returns a reference of our own, dropped once the pad is held.
  GstElement* element = gst_bin_get_by_name(GST_BIN(pipeline), elementName);
  _pad = gst_element_get_static_pad(element, "src");
  gst_object_unref(element);
  _probeId = gst_pad_add_probe(_pad, GST_PAD_PROBE_TYPE_BUFFER, &StaticHandleBuffer, this, nullptr);
}

LagProbe::~LagProbe() {
  gst_pad_remove_probe(_pad, _probeId);
  gst_object_unref(_pad);
  gst_object_unref(_pipeline);
}

GstPadProbeReturn LagProbe::StaticHandleBuffer(GstPad* pad, GstPadProbeInfo* info, gpointer selfVp) {
  auto* self = static_cast<LagProbe*>(selfVp);
  // Encoders may shift timestamps (and their segment with them): compare running times.
  GstEvent* segmentEvent = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
  if (!segmentEvent) return GST_PAD_PROBE_OK;
  const GstSegment* segment = nullptr;
  gst_event_parse_segment(segmentEvent, &segment);
  GstClockTime pts = gst_segment_to_running_time(segment, GST_FORMAT_TIME,
                                                 GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info)));
  gst_event_unref(segmentEvent);
  GstClockTime now = gst_element_get_current_running_time(self->_pipeline);
  // Without a valid time there is nothing to compare, and an early buffer would make the unsigned
  // subtraction wrap. At 2.05 s, a buffer for 2.00 s gives 50 ms.
  if (pts == GST_CLOCK_TIME_NONE || now == GST_CLOCK_TIME_NONE || now <= pts) return GST_PAD_PROBE_OK;
  GstClockTime lag = now - pts;
  GstClockTime seen = self->_maxLag.load();
  // A failed exchange reloads `seen`, so the loop ends once this lag is stored or a larger one is
  // there.
  while (lag > seen && !self->_maxLag.compare_exchange_weak(seen, lag)) {
  }
  return GST_PAD_PROBE_OK;
}

}  // namespace Tamsel::Testing
