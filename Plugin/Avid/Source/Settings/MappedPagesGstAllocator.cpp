#include "Settings/MappedPagesGstAllocator.h"

#include <new>

#include "01-Base1/MappedPages.h"

struct TamselMappedPagesAllocator {
  GstAllocator parent;
};

struct TamselMappedPagesAllocatorClass {
  GstAllocatorClass parentClass;
};

G_DEFINE_TYPE(TamselMappedPagesAllocator, tamsel_mapped_pages_allocator, GST_TYPE_ALLOCATOR)

namespace Tamsel {
namespace {

constexpr gsize kMinMappedByteCount = gsize{1} << 20;
// Pages are aligned to their size; a wider alignment is left to the system-memory allocator.
constexpr gsize kMaxMappedAlignMask = 4095;

struct MappedBlock {
  void* pages;
  gsize byteCount;
};

void StaticUnmapBlock(gpointer blockVp) {
  auto* block = static_cast<MappedBlock*>(blockVp);
  UnmapPages(block->pages, block->byteCount);
  delete block;
}

GstAllocator* SystemMemoryAllocator() {
  static GstAllocator* const sSystemMemory = gst_allocator_find(GST_ALLOCATOR_SYSMEM);
  return sSystemMemory;
}

GstMemory* StaticAlloc(GstAllocator* /*allocator*/, gsize size, GstAllocationParams* params) {
  const gsize byteCount = params->prefix + size + params->padding;
  if (byteCount < kMinMappedByteCount || params->align > kMaxMappedAlignMask) {
    return gst_allocator_alloc(SystemMemoryAllocator(), size, params);
  }
  void* pages = nullptr;
  try {
    pages = MapPages(byteCount);
  } catch (const std::bad_alloc&) {
    return nullptr;  // GStreamer's own answer to memory it cannot have
  }
  // The memory is system memory wrapped around the pages (mapped pages are zeroed, as the
  // ZERO_PREFIXED and ZERO_PADDED flags ask); the last reference to it unmaps them.
  return gst_memory_new_wrapped(params->flags, pages, byteCount, params->prefix, size,
                                new MappedBlock{pages, byteCount}, &StaticUnmapBlock);
}

// Never called: every block this allocator hands out is wrapped system memory, which its own
// allocator frees.
void StaticFree(GstAllocator* /*allocator*/, GstMemory* /*memory*/) {}

}  // namespace
}  // namespace Tamsel

static void tamsel_mapped_pages_allocator_class_init(TamselMappedPagesAllocatorClass* klass) {
  GstAllocatorClass* allocatorClass = GST_ALLOCATOR_CLASS(klass);
  allocatorClass->alloc = &Tamsel::StaticAlloc;
  allocatorClass->free = &Tamsel::StaticFree;
}

static void tamsel_mapped_pages_allocator_init(TamselMappedPagesAllocator* allocator) {
  GST_OBJECT_FLAG_SET(allocator, GST_ALLOCATOR_FLAG_CUSTOM_ALLOC);
}

namespace Tamsel {

namespace {

bool IsSystemMemoryAllocator(GstAllocator* allocator) {
  return allocator == nullptr || g_strcmp0(allocator->mem_type, GST_ALLOCATOR_SYSMEM) == 0;
}

// Downstream has answered the query: the element's pool takes the first allocator it names.
GstPadProbeReturn StaticNameMappedPagesFirst(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer /*userData*/) {
  GstQuery* query = GST_PAD_PROBE_INFO_QUERY(info);
  if (GST_QUERY_TYPE(query) != GST_QUERY_ALLOCATION) return GST_PAD_PROBE_OK;
  GstAllocationParams params;
  gst_allocation_params_init(&params);
  if (gst_query_get_n_allocation_params(query) == 0) {
    gst_query_add_allocation_param(query, GetMappedPagesGstAllocator(), &params);
    return GST_PAD_PROBE_OK;
  }
  GstAllocator* allocator = nullptr;
  gst_query_parse_nth_allocation_param(query, 0, &allocator, &params);
  const bool isSystemMemory = IsSystemMemoryAllocator(allocator);
  if (allocator) gst_object_unref(allocator);
  if (isSystemMemory) gst_query_set_nth_allocation_param(query, 0, GetMappedPagesGstAllocator(), &params);
  return GST_PAD_PROBE_OK;
}

}  // namespace

GstAllocator* GetMappedPagesGstAllocator() {
  static GstAllocator* const sAllocator = [] {
    auto* allocator = GST_ALLOCATOR(g_object_new(tamsel_mapped_pages_allocator_get_type(), nullptr));
    gst_object_ref_sink(allocator);
    return allocator;
  }();
  return sAllocator;
}

void AllocateOutputInMappedPages(GstElement* element) {
  gst_element_foreach_src_pad(
      element,
      [](GstElement* /*element*/, GstPad* pad, gpointer /*data*/) -> gboolean {
        gst_pad_add_probe(pad,
                          static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM | GST_PAD_PROBE_TYPE_PULL),
                          &StaticNameMappedPagesFirst, nullptr, nullptr);
        return TRUE;
      },
      nullptr);
}

}  // namespace Tamsel
