// Screen capture's stream on X11: one window, redirected off screen with the Composite extension so
// that its whole content is kept in a pixmap even where other windows cover it or it reaches beyond
// the screen, read into shared memory (MIT-SHM) on a fixed grid at the stream's frame rate, placed
// into the stream's picture and handed to the stream's output on the capture thread. A window
// larger than its place is scaled down by the X server first (RENDER), so a huge window costs no
// more memory or time to read than its place in the picture; a smaller one is read whole and
// scaled up here.
//
// Every operation only records what it asks for and returns; the capture thread picks it up before
// its next picture, and completions run on the system's service thread. A stop completes once the
// capture thread has ended, so no picture follows its completion.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/composite.h>
#include <xcb/render.h>
#include <xcb/shm.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <string>

#include "01-Base1/Check.h"
#include "01-Base1/DebugLog.h"
#include "01-Base1/MiscFuncs2-Linux.h"
#include "01-Base1/XcbReply-Linux.h"
#include "01-Base1/ThreadWork.h"
#include "06-Common/GuiStreamerCompose.h"
#include "06-Common/GuiStreamerX11-Linux.h"

namespace Tamsel::GuiStreamer {

namespace {

using Clock = std::chrono::steady_clock;

const char* const kWindowClosedMessage = "The captured window was closed";
const char* const kConnectionBrokeMessage = "The connection to the X display broke";

// The X server's renderer scales from pictures below 32767 pixels in either direction; from a
// larger one it draws nothing and reports nothing.
constexpr int kMaxScalableSide = 32766;
// A window the server cannot scale down is read whole only up to the size of a 4K picture: beyond
// that, every picture would cost the server and us hundreds of megabytes.
constexpr size_t kMaxWholePictureBytes = size_t{3840} * 2160 * 4;

// The deadlines of successive pictures: a fixed grid from the start, restarted by a new rate. A
// picture that is late by a whole period or more is skipped rather than taken in a burst.
class FrameGrid {
 public:
  explicit FrameGrid(const NativeStreamConfig& config) { Restart(config); }

  void Restart(const NativeStreamConfig& config) {
    _numerator = std::max<int64_t>(config.frameIntervalValue, 1);
    _denominator = std::max<int64_t>(config.frameIntervalTimescale, 1);
    _anchor = Clock::now();
    _index = 0;
  }

  Clock::time_point GetDeadline() const { return DeadlineOf(_index); }

  // Moves on to the next picture; past pictures that were missed altogether are skipped.
  void Advance() {
    ++_index;
    Clock::time_point now = Clock::now();
    while (DeadlineOf(_index + 1) <= now) ++_index;
  }

 private:
  Clock::time_point DeadlineOf(int64_t index) const {
    // In 128 bits: index x numerator x 10^9 leaves 64 bits within a day at 1001/60000.
    __int128 nanoseconds = static_cast<__int128>(index) * _numerator * 1'000'000'000 / _denominator;
    return _anchor + std::chrono::nanoseconds(static_cast<int64_t>(nanoseconds));
  }

  int64_t _numerator = 1;
  int64_t _denominator = 30;
  Clock::time_point _anchor;
  int64_t _index = 0;
};

std::mutex& WindowSizeReadHookMutex() {
  static std::mutex mutex;
  return mutex;
}
std::function<void(uint32_t)>& WindowSizeReadHook() {
  static std::function<void(uint32_t)> hook;
  return hook;
}

void RunWindowSizeReadHook(uint32_t window) {
  std::function<void(uint32_t)> hook;
  {
    std::lock_guard lock(WindowSizeReadHookMutex());
    hook = WindowSizeReadHook();
  }
  if (hook) hook(window);
}

// The picture handed to the output, readable for as long as the output has it.
class PictureSample final : public NativeSampleBuffer, public NativeImageBuffer {
 public:
  explicit PictureSample(const BgraImage& picture) : _picture(picture) {}

  NativeImageBuffer* GetImageBufferQ() override { return this; }
  bool LockReadOnly() override { return true; }
  bool Unlock() override { return true; }
  const uint8_t* GetBaseAddressQ() const override { return _picture.pixels; }
  size_t GetDataSize() const override { return _picture.bytesPerRow * static_cast<size_t>(_picture.height); }
  int GetWidth() const override { return _picture.width; }
  int GetHeight() const override { return _picture.height; }
  size_t GetBytesPerRow() const override { return _picture.bytesPerRow; }

 private:
  BgraImage _picture;
};

}  // namespace

void SetWindowSizeReadHookForTesting(std::function<void(uint32_t windowId)> hookQ) {
  std::lock_guard lock(WindowSizeReadHookMutex());
  WindowSizeReadHook() = std::move(hookQ);
}

// The capture thread's hold on one window: its own connection, the window redirected off screen,
// the pixmap that holds the window's content, and the shared memory the pixmap is read into.
class X11WindowStream::Grabber {
 public:
  Grabber() = default;
  ~Grabber() { Close(); }
  Grabber(const Grabber&) = delete;
  Grabber& operator=(const Grabber&) = delete;

  // Connects and takes hold of `window`; the reason when it cannot.
  NativeErrorQ Open(uint32_t window);
  // Lets go of the current window and takes hold of `window`.
  NativeErrorQ Retarget(uint32_t window);

  struct Grab {
    // Set when the window was read: valid until the next call.
    std::optional<BgraImage> imageQ;
    // Set when capture cannot go on.
    NativeErrorQ fatalErrorQ;
  };
  // Reads the window as it is now for a place of `placedWidth` x `placedHeight` in the stream's
  // picture: a window larger than its place in either direction comes scaled down by the X server
  // to exactly that size, so that neither side reads or holds more than the place needs; a smaller
  // one comes whole. Nothing while it is unmapped.
  Grab GrabWindow(int placedWidth, int placedHeight);
  // Whether the last failure was the window's destruction.
  bool IsWindowClosed() const { return _isWindowClosed; }

 private:
  NativeErrorQ Hold(uint32_t window);
  void Release();
  void Close();
  bool IsPixelFormatSupported(xcb_visualid_t visual) const;
  xcb_render_pictformat_t FindPictFormat(xcb_visualid_t visual) const;
  // Handles what happened to the window since the last picture; the reason when capture must end.
  NativeErrorQ ProcessEvents();
  bool EnsurePixmap();
  void FreePixmap();
  // Draws the window's pixmap scaled to `width` x `height` into _scaledPixmap.
  void ScaleDown(int width, int height);
  void FreeScaledPixmap();
  bool EnsureSharedMemory(size_t byteCount);
  void FreeSharedMemory();

  std::shared_ptr<X11Connection> _x11ConnectionQ;
  xcb_connection_t* _connectionQ = nullptr;  // _x11ConnectionQ's
  XcbReplyUp<xcb_render_query_pict_formats_reply_t> _pictFormatsQ;
  uint32_t _window = XCB_NONE;
  uint8_t _depth = 0;                                   // the window's
  xcb_render_pictformat_t _pictFormat = XCB_NONE;       // the window's visual's
  bool _isWindowClosed = false;
  bool _isMapped = false;
  int _width = 0;
  int _height = 0;
  xcb_pixmap_t _pixmap = XCB_NONE;  // named anew after every map and resize
  bool _isPixmapStale = true;
  // The window's pixmap as the source of the scaling, made with it; and the size the transform
  // was set for, from the window's size to the scaled one.
  xcb_render_picture_t _windowPicture = XCB_NONE;
  std::array<int, 4> _windowPictureTransform{};
  // The window scaled down, in the server: a pixmap of its own size and its picture.
  xcb_pixmap_t _scaledPixmap = XCB_NONE;
  xcb_render_picture_t _scaledPicture = XCB_NONE;
  int _scaledWidth = 0;
  int _scaledHeight = 0;
  xcb_shm_seg_t _segment = XCB_NONE;
  void* _sharedMemoryQ = nullptr;
  size_t _sharedMemorySize = 0;
};

NativeErrorQ X11WindowStream::Grabber::Open(uint32_t window) {
  _x11ConnectionQ = OpenX11ConnectionSpQ(nullptr);
  if (!_x11ConnectionQ) return NativeError{"Could not open the X display", /*isDisplayUnreachable=*/true};
  _connectionQ = _x11ConnectionQ->Get();
  XcbReplyUp<xcb_composite_query_version_reply_t> composite(
      xcb_composite_query_version_reply(_connectionQ, xcb_composite_query_version(_connectionQ, 0, 4), nullptr));
  // Naming a window's pixmap came with version 0.2.
  if (!composite || (composite->major_version == 0 && composite->minor_version < 2)) {
    return NativeError{"The X display cannot redirect windows (Composite 0.2 is missing)"};
  }
  XcbReplyUp<xcb_shm_query_version_reply_t> shm(
      xcb_shm_query_version_reply(_connectionQ, xcb_shm_query_version(_connectionQ), nullptr));
  if (!shm) return NativeError{"The X display cannot share memory (MIT-SHM is missing)"};
  // Scaling with edges padded came with version 0.10. Every server that composites has RENDER.
  XcbReplyUp<xcb_render_query_version_reply_t> render(
      xcb_render_query_version_reply(_connectionQ, xcb_render_query_version(_connectionQ, 0, 11), nullptr));
  if (!render || (render->major_version == 0 && render->minor_version < 10)) {
    return NativeError{"The X display cannot scale windows (RENDER 0.10 is missing)"};
  }
  _pictFormatsQ.reset(
      xcb_render_query_pict_formats_reply(_connectionQ, xcb_render_query_pict_formats(_connectionQ), nullptr));
  return Hold(window);
}

NativeErrorQ X11WindowStream::Grabber::Retarget(uint32_t window) {
  Release();
  return Hold(window);
}

NativeErrorQ X11WindowStream::Grabber::Hold(uint32_t window) {
  // Asked for before the size and the map state are read: every change after the reading then
  // arrives as an event. The other way round, a resize in between would go unseen until the next
  // one, and every picture would be taken at a size the window no longer has. (An error of a window
  // that is gone arrives as an event and is dropped; the replies below say so.)
  const uint32_t eventMask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_change_window_attributes(_connectionQ, window, XCB_CW_EVENT_MASK, &eventMask);
  XcbReplyUp<xcb_get_window_attributes_reply_t> attributes(
      xcb_get_window_attributes_reply(_connectionQ, xcb_get_window_attributes(_connectionQ, window), nullptr));
  XcbReplyUp<xcb_get_geometry_reply_t> geometry(
      xcb_get_geometry_reply(_connectionQ, xcb_get_geometry(_connectionQ, window), nullptr));
  if (!attributes || !geometry) {
    _isWindowClosed = true;
    return NativeError{kWindowClosedMessage};
  }
  RunWindowSizeReadHook(window);
  xcb_render_pictformat_t pictFormat = FindPictFormat(attributes->visual);
  if (!IsPixelFormatSupported(attributes->visual) || pictFormat == XCB_NONE) {
    return NativeError{"The window's pixel format is not supported"};
  }

  // Automatic: the server still shows the window on screen as before; its content is kept whole.
  XcbReplyUp<xcb_generic_error_t> error(xcb_request_check(
      _connectionQ, xcb_composite_redirect_window_checked(_connectionQ, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC)));
  if (error) {
    _isWindowClosed = error->error_code == XCB_WINDOW;
    return NativeError{_isWindowClosed ? kWindowClosedMessage : "The window could not be redirected for capture"};
  }
  _window = window;
  _depth = geometry->depth;
  _pictFormat = pictFormat;
  _isMapped = attributes->map_state != XCB_MAP_STATE_UNMAPPED;
  _width = geometry->width;
  _height = geometry->height;
  _isPixmapStale = true;
  return std::nullopt;
}

bool X11WindowStream::Grabber::IsPixelFormatSupported(xcb_visualid_t visual) const {
  const xcb_setup_t* setup = xcb_get_setup(_connectionQ);
  if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return false;
  for (auto screens = xcb_setup_roots_iterator(setup); screens.rem; xcb_screen_next(&screens)) {
    for (auto depths = xcb_screen_allowed_depths_iterator(screens.data); depths.rem; xcb_depth_next(&depths)) {
      for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem; xcb_visualtype_next(&visuals)) {
        if (visuals.data->visual_id != visual) continue;
        // 24 or 32 bits of colour in 32-bit pixels, blue in the lowest byte: B, G, R, X in memory.
        bool isBgrx = visuals.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR && visuals.data->red_mask == 0xFF0000 &&
                      visuals.data->green_mask == 0xFF00 && visuals.data->blue_mask == 0xFF;
        return isBgrx && (depths.data->depth == 24 || depths.data->depth == 32);
      }
    }
  }
  return false;
}

xcb_render_pictformat_t X11WindowStream::Grabber::FindPictFormat(xcb_visualid_t visual) const {
  if (!_pictFormatsQ) return XCB_NONE;
  for (auto screens = xcb_render_query_pict_formats_screens_iterator(_pictFormatsQ.get()); screens.rem;
       xcb_render_pictscreen_next(&screens)) {
    for (auto depths = xcb_render_pictscreen_depths_iterator(screens.data); depths.rem;
         xcb_render_pictdepth_next(&depths)) {
      for (auto visuals = xcb_render_pictdepth_visuals_iterator(depths.data); visuals.rem;
           xcb_render_pictvisual_next(&visuals)) {
        if (visuals.data->visual == visual) return visuals.data->format;
      }
    }
  }
  return XCB_NONE;
}

void X11WindowStream::Grabber::Release() {
  if (!_connectionQ || _window == XCB_NONE) return;
  FreeScaledPixmap();
  FreePixmap();
  // Errors of a window that is gone arrive as events and are dropped.
  xcb_composite_unredirect_window(_connectionQ, _window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
  const uint32_t noEvents = XCB_EVENT_MASK_NO_EVENT;
  xcb_change_window_attributes(_connectionQ, _window, XCB_CW_EVENT_MASK, &noEvents);
  xcb_flush(_connectionQ);
  _window = XCB_NONE;
}

void X11WindowStream::Grabber::Close() {
  if (!_connectionQ) return;
  Release();
  FreeSharedMemory();
  _connectionQ = nullptr;
  _x11ConnectionQ = nullptr;
}

NativeErrorQ X11WindowStream::Grabber::ProcessEvents() {
  while (XcbReplyUp<xcb_generic_event_t> event{xcb_poll_for_event(_connectionQ)}) {
    switch (event->response_type & 0x7F) {
      case XCB_DESTROY_NOTIFY:
        if (reinterpret_cast<xcb_destroy_notify_event_t*>(event.get())->window == _window) {
          _isWindowClosed = true;
          return NativeError{kWindowClosedMessage};
        }
        break;
      case XCB_CONFIGURE_NOTIFY: {
        auto* configure = reinterpret_cast<xcb_configure_notify_event_t*>(event.get());
        if (configure->window == _window && (configure->width != _width || configure->height != _height)) {
          _width = configure->width;
          _height = configure->height;
          _isPixmapStale = true;
        }
        break;
      }
      // Events of a window held before a retarget may still be queued: only this window's count.
      case XCB_MAP_NOTIFY:
        if (reinterpret_cast<xcb_map_notify_event_t*>(event.get())->window == _window) {
          _isMapped = true;
          _isPixmapStale = true;
        }
        break;
      case XCB_UNMAP_NOTIFY:
        if (reinterpret_cast<xcb_unmap_notify_event_t*>(event.get())->window == _window) _isMapped = false;
        break;
      default:
        break;  // errors of requests nobody waits for (the window was gone already)
    }
  }
  if (xcb_connection_has_error(_connectionQ)) return NativeError{kConnectionBrokeMessage};
  return std::nullopt;
}

bool X11WindowStream::Grabber::EnsurePixmap() {
  if (!_isPixmapStale) return true;
  FreePixmap();
  _pixmap = xcb_generate_id(_connectionQ);
  XcbReplyUp<xcb_generic_error_t> error(
      xcb_request_check(_connectionQ, xcb_composite_name_window_pixmap_checked(_connectionQ, _window, _pixmap)));
  if (error) {
    _pixmap = XCB_NONE;
    return false;
  }
  _isPixmapStale = false;
  return true;
}

void X11WindowStream::Grabber::FreePixmap() {
  if (_windowPicture != XCB_NONE) xcb_render_free_picture(_connectionQ, _windowPicture);
  _windowPicture = XCB_NONE;
  if (_pixmap != XCB_NONE) xcb_free_pixmap(_connectionQ, _pixmap);
  _pixmap = XCB_NONE;
}

void X11WindowStream::Grabber::ScaleDown(int width, int height) {
  if (_scaledPixmap == XCB_NONE || _scaledWidth != width || _scaledHeight != height) {
    FreeScaledPixmap();
    _scaledPixmap = xcb_generate_id(_connectionQ);
    xcb_create_pixmap(_connectionQ, _depth, _scaledPixmap, _window, static_cast<uint16_t>(width),
                      static_cast<uint16_t>(height));
    _scaledPicture = xcb_generate_id(_connectionQ);
    xcb_render_create_picture(_connectionQ, _scaledPicture, _scaledPixmap, _pictFormat, 0, nullptr);
    _scaledWidth = width;
    _scaledHeight = height;
  }
  if (_windowPicture == XCB_NONE) {
    // Padded: the pixels at the window's edges are sampled with their own colour beyond them, not
    // with black.
    const uint32_t repeat = XCB_RENDER_REPEAT_PAD;
    _windowPicture = xcb_generate_id(_connectionQ);
    xcb_render_create_picture(_connectionQ, _windowPicture, _pixmap, _pictFormat, XCB_RENDER_CP_REPEAT, &repeat);
    static constexpr char kFilter[] = "bilinear";
    xcb_render_set_picture_filter(_connectionQ, _windowPicture, sizeof kFilter - 1, kFilter, 0, nullptr);
    _windowPictureTransform = {};
  }
  std::array<int, 4> transform{_width, _height, width, height};
  if (_windowPictureTransform != transform) {
    // From a point of the scaled picture to the window's, in 16.16 fixed point.
    auto toFixed = [](double value) { return static_cast<xcb_render_fixed_t>(std::lround(value * 65536)); };
    xcb_render_transform_t matrix{toFixed(static_cast<double>(_width) / width), 0, 0,
                                  0, toFixed(static_cast<double>(_height) / height), 0,
                                  0, 0, toFixed(1)};
    xcb_render_set_picture_transform(_connectionQ, _windowPicture, matrix);
    _windowPictureTransform = transform;
  }
  xcb_render_composite(_connectionQ, XCB_RENDER_PICT_OP_SRC, _windowPicture, XCB_NONE, _scaledPicture, 0, 0, 0, 0, 0,
                       0, static_cast<uint16_t>(width), static_cast<uint16_t>(height));
}

void X11WindowStream::Grabber::FreeScaledPixmap() {
  if (_scaledPicture != XCB_NONE) xcb_render_free_picture(_connectionQ, _scaledPicture);
  _scaledPicture = XCB_NONE;
  if (_scaledPixmap != XCB_NONE) xcb_free_pixmap(_connectionQ, _scaledPixmap);
  _scaledPixmap = XCB_NONE;
  _scaledWidth = 0;
  _scaledHeight = 0;
}

bool X11WindowStream::Grabber::EnsureSharedMemory(size_t byteCount) {
  // Follows the picture's size both ways; halving at least, so that a window dragged smaller by a
  // few pixels at a time does not trade its memory in for every picture.
  if (_sharedMemoryQ && _sharedMemorySize >= byteCount && _sharedMemorySize / 2 < byteCount) return true;
  FreeSharedMemory();
  int id = ::shmget(IPC_PRIVATE, byteCount, IPC_CREAT | 0600);
  if (id < 0) return false;
  void* address = ::shmat(id, nullptr, 0);
  xcb_shm_seg_t segment = xcb_generate_id(_connectionQ);
  XcbReplyUp<xcb_generic_error_t> error;
  if (address != reinterpret_cast<void*>(-1)) {
    error.reset(xcb_request_check(_connectionQ, xcb_shm_attach_checked(_connectionQ, segment, id, 0)));
  }
  // Marked for removal at once: it goes when the server and we have let go, even if we crash.
  ::shmctl(id, IPC_RMID, nullptr);
  if (address == reinterpret_cast<void*>(-1)) return false;
  if (error) {
    ::shmdt(address);
    return false;
  }
  _segment = segment;
  _sharedMemoryQ = address;
  _sharedMemorySize = byteCount;
  return true;
}

void X11WindowStream::Grabber::FreeSharedMemory() {
  if (!_sharedMemoryQ) return;
  xcb_shm_detach(_connectionQ, _segment);
  xcb_flush(_connectionQ);
  ::shmdt(_sharedMemoryQ);
  _sharedMemoryQ = nullptr;
  _sharedMemorySize = 0;
}

X11WindowStream::Grabber::Grab X11WindowStream::Grabber::GrabWindow(int placedWidth, int placedHeight) {
  Grab grab;
  grab.fatalErrorQ = ProcessEvents();
  if (grab.fatalErrorQ || !_isMapped || _width <= 0 || _height <= 0) return grab;
  // A place of nothing still takes a pixel: the stream's picture, all black, keeps coming.
  int width = std::max(placedWidth, 1);
  int height = std::max(placedHeight, 1);
  bool isScaledDown = _width > width || _height > height;
  size_t wholeByteCount = static_cast<size_t>(_width) * static_cast<size_t>(_height) * 4;
  if (isScaledDown && (_width > kMaxScalableSide || _height > kMaxScalableSide)) {
    // Beyond what the server can scale: read whole, and scaled here, while that stays affordable.
    if (wholeByteCount > kMaxWholePictureBytes) {
      grab.fatalErrorQ = NativeError{"The window is too large to capture (" + std::to_string(_width) + "x" +
                                     std::to_string(_height) + " pixels)"};
      return grab;
    }
    isScaledDown = false;
  }
  if (!isScaledDown) {
    width = _width;
    height = _height;
  }
  if (!EnsurePixmap()) return grab;  // unmapped meanwhile: its events say so next time
  if (!EnsureSharedMemory(static_cast<size_t>(width) * static_cast<size_t>(height) * 4)) {
    grab.fatalErrorQ = NativeError{"Could not get shared memory for the window's picture"};
    return grab;
  }
  if (isScaledDown) {
    ScaleDown(width, height);
  } else {
    // The server keeps the scaled copy only while it is in use.
    FreeScaledPixmap();
  }
  xcb_generic_error_t* rawError = nullptr;
  XcbReplyUp<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
      _connectionQ,
      xcb_shm_get_image(_connectionQ, isScaledDown ? _scaledPixmap : _pixmap, 0, 0, static_cast<uint16_t>(width),
                        static_cast<uint16_t>(height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, _segment, 0),
      &rawError));
  XcbReplyUp<xcb_generic_error_t> error(rawError);
  // A window resized since its events were read no longer matches: the next picture takes the new
  // size. Its destruction shows as an event next time.
  if (!reply) return grab;
  grab.imageQ = BgraImage{static_cast<const uint8_t*>(_sharedMemoryQ), static_cast<size_t>(width) * 4, width, height};
  return grab;
}

X11WindowStream::X11WindowStream(std::weak_ptr<X11CaptureSystem> system, const NativeContentFilter& filter,
                                 const NativeStreamConfig& config, std::weak_ptr<NativeStreamDelegate> delegate)
    : _system(std::move(system)), _delegate(std::move(delegate)), _filter(filter), _config(config) {}

X11WindowStream::~X11WindowStream() { JoinCaptureThread(); }

bool X11WindowStream::AddStreamOutput(std::shared_ptr<NativeStreamOutput> output, NativeStreamOutputType type,
                                      NativeErrorQ* errorOut) {
  Check(output);
  if (type != NativeStreamOutputType::Screen) {
    if (errorOut) *errorOut = NativeError{"The stream captures no audio"};
    return false;
  }
  std::lock_guard lock(_mutex);
  _outputQ = std::move(output);
  return true;
}

void X11WindowStream::StartCapture(NativeCompletion completion) {
  std::lock_guard joinLock(_joinMutex);
  {
    std::lock_guard lock(_mutex);
    if (_wasStarted || _stopRequested) {
      Post([completion, wasStarted = _wasStarted] {
        completion(NativeError{wasStarted ? "The capture has already started" : "The capture was stopped"});
      });
      return;
    }
    _wasStarted = true;
  }
  _captureThread = std::thread([this, completion = std::move(completion)] { RunCaptureThread(completion); });
}

void X11WindowStream::StopCapture(NativeCompletion completion) {
  {
    std::lock_guard lock(_mutex);
    _stopRequested = true;
  }
  _changed.notify_all();
  // The job keeps the stream until its thread has ended.
  Post([self = shared_from_this(), completion = std::move(completion)] {
    self->JoinCaptureThread();
    completion(std::nullopt);
  });
}

void X11WindowStream::UpdateContentFilter(const NativeContentFilter& filter, NativeCompletion completion) {
  {
    std::lock_guard lock(_mutex);
    _filter = filter;
    _hasChanges = true;
  }
  _changed.notify_all();
  Post([completion = std::move(completion)] { completion(std::nullopt); });
}

void X11WindowStream::UpdateConfiguration(const NativeStreamConfig& config, NativeCompletion completion) {
  {
    std::lock_guard lock(_mutex);
    _config = config;
    _hasChanges = true;
  }
  _changed.notify_all();
  Post([completion = std::move(completion)] { completion(std::nullopt); });
}

void X11WindowStream::JoinCaptureThread() {
  {
    std::lock_guard lock(_mutex);
    _stopRequested = true;
  }
  _changed.notify_all();
  std::lock_guard joinLock(_joinMutex);
  Check(std::this_thread::get_id() != _captureThread.get_id());
  if (_captureThread.joinable()) _captureThread.join();
}

void X11WindowStream::Post(std::function<void()> job) {
  if (auto system = _system.lock()) system->Post(std::move(job));
}

void X11WindowStream::ReportStoppedWithError(const std::string& description, std::optional<uint32_t> closedWindowQ) {
  Post([system = _system, stream = weak_from_this(), delegate = _delegate, description, closedWindowQ] {
    if (auto systemSp = system.lock(); systemSp && closedWindowQ) systemSp->ServiceThread_MarkWindowGone(*closedWindowQ);
    auto streamSp = stream.lock();
    auto delegateSp = delegate.lock();
    if (streamSp && delegateSp) delegateSp->NativeStream_DidStopWithError(*streamSp, NativeError{description});
  });
}

std::optional<X11WindowStream::Changes> X11WindowStream::WaitUntil(Clock::time_point deadline) {
  std::unique_lock lock(_mutex);
  _changed.wait_until(lock, deadline, [this] { return _stopRequested || _hasChanges; });
  if (_stopRequested) return std::nullopt;
  Changes changes;
  if (_hasChanges) {
    changes.filterQ = _filter;
    changes.configQ = _config;
    _hasChanges = false;
  }
  return changes;
}

std::optional<uint32_t> X11WindowStream::ClosedWindowQ(const Grabber& grabber, const NativeContentFilter& filter) {
  return grabber.IsWindowClosed() ? std::optional<uint32_t>(filter.windowId) : std::nullopt;
}

void X11WindowStream::RunCaptureThread(const NativeCompletion& startCompletion) {
  SetThreadName("Tamsel:GuiStreamer:Capture");
  bool startReported = false;
  if (RunThreadWork("Tamsel::GuiStreamer::X11WindowStream::RunCaptureThread",
                    [&] { CaptureThread_Run(startCompletion, &startReported); })) {
    return;
  }
  // The capture cannot go on: its owner hears so, as of any other failure.
  static constexpr const char* kFailure = "The window capture stopped after an internal error";
  if (startReported) {
    ReportStoppedWithError(kFailure, std::nullopt);
  } else {
    Post([startCompletion] { startCompletion(NativeError{kFailure}); });
  }
}

void X11WindowStream::CaptureThread_Run(const NativeCompletion& startCompletion, bool* startReported) {
  NativeContentFilter filter;
  NativeStreamConfig config;
  std::shared_ptr<NativeStreamOutput> outputQ;
  {
    std::lock_guard lock(_mutex);
    filter = _filter;
    config = _config;
    outputQ = _outputQ;
  }
  Grabber grabber;
  NativeErrorQ startErrorQ = grabber.Open(filter.windowId);
  Post([startCompletion, startErrorQ] { startCompletion(startErrorQ); });
  *startReported = true;
  if (startErrorQ) return;

  PictureComposer composer(config.width, config.height);
  FrameGrid grid(config);
  for (;;) {
    std::optional<Changes> changesQ = WaitUntil(grid.GetDeadline());
    if (!changesQ) break;
    if (changesQ->filterQ && changesQ->filterQ->windowId != filter.windowId) {
      filter = *changesQ->filterQ;
      if (NativeErrorQ errorQ = grabber.Retarget(filter.windowId)) {
        ReportStoppedWithError(errorQ->description, ClosedWindowQ(grabber, filter));
        break;
      }
    }
    if (changesQ->configQ) {
      bool isNewRate = changesQ->configQ->frameIntervalValue != config.frameIntervalValue ||
                       changesQ->configQ->frameIntervalTimescale != config.frameIntervalTimescale;
      config = *changesQ->configQ;
      if (isNewRate) {
        grid.Restart(config);
        continue;
      }
    }
    if (Clock::now() < grid.GetDeadline()) continue;  // woken early by a change

    NativeRect placement = composer.Place(config.destinationRectQ);
    Grabber::Grab grab = grabber.GrabWindow(placement.width, placement.height);
    if (grab.fatalErrorQ) {
      ReportStoppedWithError(grab.fatalErrorQ->description, ClosedWindowQ(grabber, filter));
      break;
    }
    if (grab.imageQ && outputQ) {
      PictureSample sample(composer.Compose(*grab.imageQ, config.destinationRectQ));
      outputQ->NativeStream_DidOutputSampleBuffer(*this, sample, NativeStreamOutputType::Screen);
    }
    grid.Advance();
  }
}

}  // namespace Tamsel::GuiStreamer
