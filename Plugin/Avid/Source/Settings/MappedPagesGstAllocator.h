// An allocator for the plug-in's own pipelines: a block of 1 MB or more (a converted picture) is
// pages of its own (01-Base1/MappedPages.h), given back to the system when GStreamer frees it;
// smaller blocks come from GStreamer's system-memory allocator as before.
//
// Every stream makes a new send pipeline, whose converter fills its pool with 3 MB pictures on
// the pipeline's own threads and frees them at the stop. Through malloc, those blocks stayed in
// the arenas of the threads that made them, and the arenas each stream's new threads took were
// others than the last stream's: the memory kept climbed by tens of MB a stream.
//
// It is never GStreamer's default allocator, which belongs to the process: the editor and any other
// GStreamer user in it keep theirs. An element is given it through its allocation queries.
#pragma once

#include <gst/gst.h>

namespace Tamsel {

// The allocator, made on first use (after gst_init) and kept for the process. Borrowed.
GstAllocator* GetMappedPagesGstAllocator();

// `element` allocates its output through GetMappedPagesGstAllocator() from now on: each allocation
// query of its source pads, once downstream has answered it, names that allocator first for the
// element's buffer pool, unless downstream asked for memory of another kind than system memory (a
// GL texture, say). A query that downstream refuses leaves the element with system memory. Call
// before the element negotiates.
void AllocateOutputInMappedPages(GstElement* element);

}  // namespace Tamsel
