// GStreamer's default allocator for the plug-in: a block of 1 MB or more (a converted picture, an
// encoder's frame) is pages of its own (01-Base1/MappedPages.h), given back to the system when
// GStreamer frees it; smaller blocks come from GStreamer's system-memory allocator as before.
//
// Every stream makes a new send pipeline, whose converter fills its pool with 3 MB pictures on
// the pipeline's own threads and frees them at the stop. Through malloc, those blocks stayed in
// the arenas of the threads that made them, and the arenas each stream's new threads took were
// others than the last stream's: the memory kept climbed by tens of MB a stream.
#pragma once

#include <gst/gst.h>

namespace Tamsel {

// Makes it GStreamer's default allocator. Call once, after gst_init.
void InstallMappedPagesGstAllocator();

}  // namespace Tamsel
