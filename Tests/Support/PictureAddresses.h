// Where the pictures that leave an element start and how long they are: what tells whether an
// element allocates its output in pages of its own (MappedMemory.h).
#pragma once

#include <gst/gst.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace Tamsel::Testing {

class PictureAddresses {
 public:
  using Picture = std::pair<const void*, gsize>;

  // Notes each buffer leaving `element`'s source pad "src", on its streaming thread, until this
  // object goes.
  explicit PictureAddresses(GstElement* element);
  ~PictureAddresses();
  PictureAddresses(const PictureAddresses&) = delete;
  PictureAddresses& operator=(const PictureAddresses&) = delete;

  // Waits up to `timeout` for `count` pictures and returns those noted by then.
  std::vector<Picture> WaitFor(size_t count, std::chrono::milliseconds timeout);

 private:
  static GstPadProbeReturn StaticNote(GstPad* pad, GstPadProbeInfo* info, gpointer selfVp);

  GstPad* _pad;
  gulong _probeId;
  std::mutex _mutex;
  std::condition_variable _changed;
  std::vector<Picture> _pictures;
};

}  // namespace Tamsel::Testing
