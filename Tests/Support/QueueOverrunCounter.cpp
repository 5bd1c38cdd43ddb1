/*
 * Counts a queue's "overrun" signals, which arrive on a streaming thread, hence the atomic; a
 * reference keeps the queue alive until the destructor has disconnected the handler.
 */
#include "Support/QueueOverrunCounter.h"

namespace Tamsel::Testing {

QueueOverrunCounter::QueueOverrunCounter(GstElement* queue)
    : _queue(GST_ELEMENT(gst_object_ref(queue))),
      _handlerId(g_signal_connect(queue, "overrun", G_CALLBACK(&StaticHandleOverrun), this)) {}

QueueOverrunCounter::~QueueOverrunCounter() {
  g_signal_handler_disconnect(_queue, _handlerId);
  gst_object_unref(_queue);
}

void QueueOverrunCounter::StaticHandleOverrun(GstElement*, gpointer self) {
  ++static_cast<QueueOverrunCounter*>(self)->_count;
}

}  // namespace Tamsel::Testing
