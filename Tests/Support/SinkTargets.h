// What real sinks make of a destination set on them: the host and port that srtsink and rtmp2sink
// would call, read back from the elements themselves, and for srtsink the parameters it holds or
// refused. Tests and fuzz targets hold the destination checks to these readings. Needs an
// initialised GStreamer.
#pragma once

#include <gst/gst.h>

#include <optional>
#include <string>
#include <vector>

namespace Tamsel::Testing {

struct SinkTarget {
  bool isCaller = false;       // SRT only: the sink calls out rather than listening
  bool bindsLocally = true;    // SRT only: a local address was set
  std::string host;            // empty when the sink has none
  unsigned port = 0;
  // SRT only: the stream id the sink holds.
  std::optional<std::string> streamId;
  // SRT only: what GStreamer warned of while the sink read the URI. srtsink drops a parameter
  // that GStreamer will not hold ("... string is not valid UTF-8") and goes on without it; the
  // sink holds every other parameter as the URI's query gives it. The passphrase cannot be read
  // back, and the "uri" it answers is written anew, not always as it read it ("%20" becomes "+"):
  // without a warning, the sink holds the passphrase that ReadUriParameterQ reads in the URI set.
  std::vector<std::string> warnings;
};

// The decoded value of the query parameter `name` (compared exactly, as srtsink compares) in `uri`,
// read with GStreamer's URI parser as srtsink reads its URI; none when it has no such parameter.
inline std::optional<std::string> ReadUriParameterQ(const std::string& uri, const char* name) {
  GstUri* read = gst_uri_from_string(uri.c_str());
  if (!read) return std::nullopt;
  std::optional<std::string> value;
  if (const gchar* text = gst_uri_get_query_value(read, name)) value = text;
  gst_uri_unref(read);
  return value;
}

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
    SinkTarget target;
    const guint handler = g_log_set_handler("GStreamer", GLogLevelFlags(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL),
                                            &StaticKeepWarning, &target.warnings);
    g_object_set(_sink, "uri", uri.c_str(), nullptr);
    g_log_remove_handler("GStreamer", handler);
    gint mode = 0;
    gchar* localAddress = nullptr;
    gchar* text = nullptr;
    gchar* streamId = nullptr;
    g_object_get(_sink, "mode", &mode, "localaddress", &localAddress, "uri", &text, "streamid", &streamId, nullptr);
    target.isCaller = mode == CallerMode();
    target.bindsLocally = localAddress != nullptr;
    if (streamId) target.streamId = streamId;
    if (GstUri* read = text ? gst_uri_from_string(text) : nullptr) {
      target.host = gst_uri_get_host(read) ? gst_uri_get_host(read) : "";
      target.port = gst_uri_get_port(read);
      gst_uri_unref(read);
    }
    g_free(localAddress);
    g_free(text);
    g_free(streamId);
    return target;
  }

 private:
  static void StaticKeepWarning(const gchar*, GLogLevelFlags, const gchar* message, gpointer warningsVp) {
    static_cast<std::vector<std::string>*>(warningsVp)->push_back(message ? message : "");
  }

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
