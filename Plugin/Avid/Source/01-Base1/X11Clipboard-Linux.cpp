/*
 * Fetches the clipboard text over a display connection that lives for one call. A small window is
 * created to receive the answer, and the selection's owner is asked for UTF-8 first and for
 * Latin-1 if that gives no usable text. The owner replies with an event, after which the text is
 * taken from a property of that window, whole or chunk by chunk, and Latin-1 is converted to
 * UTF-8. One deadline, fixed before connecting, is shared by the event waits of both attempts.
 */
#include "01-Base1/X11Clipboard-Linux.h"

#include <poll.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "01-Base1/DebugLog.h"
#include "01-Base1/XcbReply-Linux.h"

namespace Tamsel {
namespace {

using Clock = std::chrono::steady_clock;

// Largest property read in one request, in 32-bit units; an owner sends more through INCR.
constexpr uint32_t kMaxPropertyLength = 1u << 26;

// Read has to run first: it sets the atoms and the window that the other methods use. The
// connection is borrowed, and the window is not destroyed here but goes away when the caller
// disconnects.
class ClipboardReader {
 public:
  ClipboardReader(xcb_connection_t* connection, Clock::time_point deadline)
      : _connection(connection), _deadline(deadline) {}

  std::string Read();

 private:
  xcb_atom_t InternAtom(const char* name);
  bool CreateWindow();
  // The owner's answer in the property, or nullopt when it refused the target or did not answer.
  struct Property {
    // The type the owner reported, which may differ from the requested target; Read picks the
    // decoding by it.
    xcb_atom_t type;
    std::string value;
  };
  std::optional<Property> Convert(xcb_atom_t target);
  std::optional<Property> ReadIncrementally(xcb_atom_t target);
  // The next event for our window of `responseType`; null at the deadline or on a broken connection.
  XcbReplyUp<xcb_generic_event_t> WaitForEvent(uint8_t responseType);
  XcbReplyUp<xcb_get_property_reply_t> TakeProperty();

  xcb_connection_t* _connection;
  Clock::time_point _deadline;
  xcb_window_t _window = XCB_NONE;
  xcb_atom_t _clipboardAtom = XCB_NONE;
  xcb_atom_t _property = XCB_NONE;
  xcb_atom_t _incrAtom = XCB_NONE;
};

// A Latin-1 byte equals its code point, so bytes from 0x80 up need exactly two UTF-8 bytes. For
// 0xE9 the first is 0xC0 | 3 = 0xC3 and the second is 0x80 | 0x29 = 0xA9.
std::string ConvertLatin1ToUtf8(const std::string& latin1) {
  std::string utf8;
  utf8.reserve(latin1.size());
  for (unsigned char byte : latin1) {
    if (byte < 0x80) {
      utf8 += static_cast<char>(byte);
    } else {
      utf8 += static_cast<char>(0xC0 | (byte >> 6));
      utf8 += static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
  return utf8;
}

// The 0 lets the server create a name it does not know yet, so XCB_NONE means that the request
// itself failed.
xcb_atom_t ClipboardReader::InternAtom(const char* name) {
  xcb_intern_atom_cookie_t cookie =
      xcb_intern_atom(_connection, 0, static_cast<uint16_t>(std::strlen(name)), name);
  XcbReplyUp<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(_connection, cookie, nullptr));
  return reply ? reply->atom : XCB_NONE;
}

bool ClipboardReader::CreateWindow() {
  const xcb_setup_t* setup = xcb_get_setup(_connection);
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
  if (!screens.rem) return false;
  xcb_screen_t* screen = screens.data;
  _window = xcb_generate_id(_connection);
  // Chunked transfers are driven by property events; without this mask ReadIncrementally would see
  // none and wait until the deadline.
  uint32_t eventMask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_void_cookie_t cookie = xcb_create_window_checked(
      _connection, XCB_COPY_FROM_PARENT, _window, screen->root, 0, 0, 1, 1, 0,
      XCB_WINDOW_CLASS_INPUT_ONLY, screen->root_visual, XCB_CW_EVENT_MASK, &eventMask);
  // The checked request delivers its error here instead of through the event queue, and waits
  // until the server has handled the window's creation.
  XcbReplyUp<xcb_generic_error_t> error(xcb_request_check(_connection, cookie));
  return !error;
}

std::string ClipboardReader::Read() {
  _clipboardAtom = InternAtom("CLIPBOARD");
  xcb_atom_t utf8String = InternAtom("UTF8_STRING");
  _incrAtom = InternAtom("INCR");
  _property = InternAtom("TAMSEL_PASTEBOARD");
  if (!_clipboardAtom || !utf8String || !_incrAtom || !_property || !CreateWindow()) return {};
  // Older owners offer only Latin-1 text ("STRING"), and some answer a request for UTF-8 with it.
  for (xcb_atom_t target : {utf8String, static_cast<xcb_atom_t>(XCB_ATOM_STRING)}) {
    auto property = Convert(target);
    if (!property) continue;
    if (property->type == XCB_ATOM_STRING) return ConvertLatin1ToUtf8(property->value);
    // An answer of another type is dropped, and the loop goes on to the next target.
    if (property->type == utf8String) return property->value;
  }
  return {};
}

std::optional<ClipboardReader::Property> ClipboardReader::Convert(xcb_atom_t target) {
  xcb_convert_selection(_connection, _window, _clipboardAtom, target, _property, XCB_CURRENT_TIME);
  // Requests are buffered on our side; without the flush the wait below could run out before the
  // owner was ever asked.
  xcb_flush(_connection);
  auto event = WaitForEvent(XCB_SELECTION_NOTIFY);
  if (!event) return std::nullopt;
  auto* notify = reinterpret_cast<xcb_selection_notify_event_t*>(event.get());
  // No owner, or an owner that cannot give this target.
  if (notify->property == XCB_NONE) return std::nullopt;
  auto reply = TakeProperty();
  if (!reply) return std::nullopt;
  // Tested before the format, because an INCR property only announces a chunked transfer and holds
  // no text.
  if (reply->type == _incrAtom) return ReadIncrementally(target);
  // Text comes in 8-bit units. A property that does not exist is reported with format 0 and is
  // turned away here too.
  if (reply->format != 8) return std::nullopt;
  return Property{reply->type,
                  std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                              static_cast<std::size_t>(xcb_get_property_value_length(reply.get())))};
}

std::optional<ClipboardReader::Property> ClipboardReader::ReadIncrementally(xcb_atom_t target) {
  // Deleting the INCR property (done by TakeProperty) asked for the first chunk; every chunk we
  // take asks for the next, and an empty one ends the transfer.
  Property text{target, {}};
  for (;;) {
    auto event = WaitForEvent(XCB_PROPERTY_NOTIFY);
    if (!event) return std::nullopt;
    auto* notify = reinterpret_cast<xcb_property_notify_event_t*>(event.get());
    // Our own deletions raise property events as well; only a new value of our property means that
    // a chunk is ready.
    if (notify->atom != _property || notify->state != XCB_PROPERTY_NEW_VALUE) continue;
    auto reply = TakeProperty();
    if (!reply) return std::nullopt;
    int length = xcb_get_property_value_length(reply.get());
    // With no chunk before the empty one, the result is an empty text that still has the requested
    // target as its type.
    if (length == 0) return text;
    // Every chunk carries the type of the whole.
    text.type = reply->type;
    text.value.append(static_cast<const char*>(xcb_get_property_value(reply.get())),
                      static_cast<std::size_t>(length));
  }
}

XcbReplyUp<xcb_get_property_reply_t> ClipboardReader::TakeProperty() {
  // The 1 asks for deletion along with the read. The server deletes only when the reply reaches
  // the property's end, so the limit must exceed any chunk: 2^26 units of 4 bytes are 256 MiB.
  xcb_get_property_cookie_t cookie = xcb_get_property(_connection, 1, _window, _property,
                                                      XCB_GET_PROPERTY_TYPE_ANY, 0, kMaxPropertyLength);
  return XcbReplyUp<xcb_get_property_reply_t>(xcb_get_property_reply(_connection, cookie, nullptr));
}

XcbReplyUp<xcb_generic_event_t> ClipboardReader::WaitForEvent(uint8_t responseType) {
  int fd = xcb_get_file_descriptor(_connection);
  for (;;) {
    // The queue is drained before polling, since xcb may have read events off the socket while
    // fetching a reply, and poll would not report those. Events of other types are freed and lost.
    while (xcb_generic_event_t* raw = xcb_poll_for_event(_connection)) {
      XcbReplyUp<xcb_generic_event_t> event(raw);
      // The top bit marks events sent by another client, as the owner's selection answer is, so it
      // is masked off before comparing.
      if ((event->response_type & 0x7F) == responseType) return event;
    }
    if (xcb_connection_has_error(_connection)) return nullptr;
    // Rounded up so that a remainder of 0.4 ms waits 1 ms; rounding down would give 0 and end the
    // wait before the deadline.
    auto remaining =
        std::chrono::ceil<std::chrono::milliseconds>(_deadline - Clock::now()).count();
    if (remaining <= 0) return nullptr;
    pollfd descriptor{fd, POLLIN, 0};
    ::poll(&descriptor, 1, static_cast<int>(remaining));
  }
}

}  // namespace

std::string MainQueue_ReadX11ClipboardText(std::chrono::milliseconds timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  // xcb_connect reports failure through the connection's error state, not a null pointer, and even
  // a failed connection has to be released with xcb_disconnect.
  if (xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);
    return {};
  }
  std::string text = ClipboardReader(connection, deadline).Read();
  // Tested before the deadline, so that a broken connection is not reported as a slow owner.
  if (xcb_connection_has_error(connection)) {
    DebugLog("Tamsel::MainQueue_ReadX11ClipboardText: the display connection broke");
  } else if (Clock::now() >= deadline) {
    DebugLog("Tamsel::MainQueue_ReadX11ClipboardText: the clipboard's owner did not answer in time");
  }
  xcb_disconnect(connection);
  return text;
}

}  // namespace Tamsel
