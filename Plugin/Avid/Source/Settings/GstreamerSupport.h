// GStreamer for the whole plug-in: initialised once per process, and a GLib main loop on the
// default main context, on which every pipeline attaches its bus watch. Create it before the first
// pipeline owner and destroy it after the last one; it has no operation besides its lifetime.
#pragma once

#include <memory>

namespace Tamsel {

class GstreamerSupport {
 public:
  virtual ~GstreamerSupport() = default;
};

// Initialises GStreamer (the first time in the process) with its debug output switched off, and
// starts the loop thread "Tamsel:GstreamerSupport:Loop". Destroying the result stops and joins
// that thread, however soon after creation it happens. GStreamer's default allocator stays as the
// process had it; the send pipeline takes its large blocks from MappedPagesGstAllocator.h.
std::unique_ptr<GstreamerSupport> CreateGstreamerSupportUp();

}  // namespace Tamsel
