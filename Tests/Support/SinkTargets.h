// What real sinks make of a destination set on them: the host and port that srtsink and rtmp2sink
// would call, read back from the elements themselves. Tests and fuzz targets hold the destination
// checks to these readings. Needs an initialised GStreamer.
#pragma once

#include <gst/gst.h>

#include <optional>
#include <string>

namespace Tamsel::Testing {

struct SinkTarget {
  bool isCaller = false;       // SRT only: the sink calls out rather than listening
  bool bindsLocally = true;    // SRT only: a local address was set
  std::string host;            // empty when the sink has none
  unsigned port = 0;
};

// One element of `factoryName`, or none when the registry lacks it.
class SinkElement {
 public:
  explicit SinkElement(const char* factoryName) : _sink(gst_element_factory_make(factoryName, nullptr)) {
    if (_sink) gst_object_ref_sink(_sink);
  }
  ~SinkElement() {
    if (_sink) gst_object_unref(_sink);
  }
  SinkElement(const SinkElement&) = delete;
  SinkElement& operator=(const SinkElement&) = delete;

  bool Exists() const { return _sink != nullptr; }

 protected:
  GstElement* const _sink;
};

class SrtSink : public SinkElement {
 public:
  SrtSink() : SinkElement("srtsink") {}

  SinkTarget Aim(const std::string& uri) {
    g_object_set(_sink, "uri", uri.c_str(), nullptr);
    SinkTarget target;
    gint mode = 0;
    gchar* localAddress = nullptr;
    gchar* text = nullptr;
    g_object_get(_sink, "mode", &mode, "localaddress", &localAddress, "uri", &text, nullptr);
    target.isCaller = mode == CallerMode();
    target.bindsLocally = localAddress != nullptr;
    if (GstUri* read = text ? gst_uri_from_string(text) : nullptr) {
      target.host = gst_uri_get_host(read) ? gst_uri_get_host(read) : "";
      target.port = gst_uri_get_port(read);
      gst_uri_unref(read);
    }
    g_free(localAddress);
    g_free(text);
    return target;
  }

 private:
  int CallerMode() const {
    GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(_sink), "mode");
    GEnumValue* caller = g_enum_get_value_by_nick(G_PARAM_SPEC_ENUM(spec)->enum_class, "caller");
    return caller ? caller->value : -1;
  }
};

class Rtmp2Sink : public SinkElement {
 public:
  Rtmp2Sink() : SinkElement("rtmp2sink") {}

  // A fresh element per location: rtmp2sink keeps what an earlier location set when a later one
  // does not parse.
  static SinkTarget Aim(const std::string& location) {
    Rtmp2Sink sink;
    g_object_set(sink._sink, "location", location.c_str(), nullptr);
    gchar* host = nullptr;
    gint port = 0;
    g_object_get(sink._sink, "host", &host, "port", &port, nullptr);
    SinkTarget target;
    target.host = host ? host : "";
    target.port = static_cast<unsigned>(port);
    g_free(host);
    return target;
  }
};

}  // namespace Tamsel::Testing
