/*
 * Records the address and size of each buffer's first memory block through a probe on the
 * element's source pad, and lets a test wait for a number of them.
 */
#include "Support/PictureAddresses.h"

namespace Tamsel::Testing {

PictureAddresses::PictureAddresses(GstElement* element)
    : _pad(gst_element_get_static_pad(element, "src")),
      _probeId(gst_pad_add_probe(_pad, GST_PAD_PROBE_TYPE_BUFFER, &PictureAddresses::StaticNote, this, nullptr)) {}

PictureAddresses::~PictureAddresses() {
  gst_pad_remove_probe(_pad, _probeId);
  gst_object_unref(_pad);
}

// Returns a copy, which may hold fewer pictures than `count` after a timeout, or more.
std::vector<PictureAddresses::Picture> PictureAddresses::WaitFor(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(_mutex);
  _changed.wait_for(lock, timeout, [&] { return _pictures.size() >= count; });
  return _pictures;
}

GstPadProbeReturn PictureAddresses::StaticNote(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer selfVp) {
  auto* self = static_cast<PictureAddresses*>(selfVp);
  // The address is kept after unmapping, when the memory may be reused or freed, so it must not be
  // read through.
  GstMemory* memory = gst_buffer_peek_memory(GST_PAD_PROBE_INFO_BUFFER(info), 0);
  GstMapInfo map;
  if (gst_memory_map(memory, &map, GST_MAP_READ)) {
    std::lock_guard lock(self->_mutex);
    self->_pictures.emplace_back(map.data, map.size);
    gst_memory_unmap(memory, &map);
  }
  self->_changed.notify_all();
  return GST_PAD_PROBE_OK;
}

}  // namespace Tamsel::Testing
