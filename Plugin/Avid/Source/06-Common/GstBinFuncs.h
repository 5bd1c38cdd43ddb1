// Small lookups inside GStreamer bins, kept to the header so that the stand-alone test peers that
// drive a webrtcbin of their own can use them without linking the plug-in's libraries.
#pragma once

#include <gst/gst.h>

namespace Tamsel {

// The first element of `bin` (not searching nested bins) made by the factory `factoryName`, or
// null. Borrowed: the bin keeps it.
inline GstElement* FindChildByFactory(GstBin* bin, const char* factoryName) {
  GstElement* found = nullptr;
  GstIterator* iterator = gst_bin_iterate_elements(bin);
  GValue item = G_VALUE_INIT;
  while (found == nullptr && gst_iterator_next(iterator, &item) == GST_ITERATOR_OK) {
    auto* element = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* factory = gst_element_get_factory(element);
    if (factory != nullptr && g_strcmp0(GST_OBJECT_NAME(factory), factoryName) == 0) found = element;
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(iterator);
  return found;
}

}  // namespace Tamsel
