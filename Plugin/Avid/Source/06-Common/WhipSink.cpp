#include "06-Common/WhipSink.h"

#define GST_USE_UNSTABLE_API  // the WebRTC library marks its API unstable
#include <gst/gst.h>
#include <gst/rtp/rtp.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "01-Base1/DebugLog.h"
#include "01-Base1/ThreadWork.h"
#include "06-Common/GstBinFuncs.h"
#include "06-Common/WhipHttp.h"
#include "06-Common/WhipReportWatch.h"
#include "06-Common/WhipSdp.h"
#include "06-Common/WhipSendGate.h"

namespace Tamsel {
class WhipSinkImp;
}

struct TamselWhipSink {
  GstBin parent;
  Tamsel::WhipSinkImp* imp;
};

struct TamselWhipSinkClass {
  GstBinClass parentClass;
};

namespace Tamsel {
namespace {

constexpr guint kDefaultTimeoutSeconds = 15;
constexpr guint kMaxTimeoutSeconds = 3600;
// How often the worker looks at the endpoint's reports once the connection is up.
constexpr auto kWatchInterval = std::chrono::milliseconds(200);

enum Property { kPropertyEndpoint = 1, kPropertyTimeout };

GstStaticPadTemplate sinkTemplate =
    GST_STATIC_PAD_TEMPLATE("sink_%u", GST_PAD_SINK, GST_PAD_REQUEST, GST_STATIC_CAPS("application/x-rtp"));

// One request pad of ours and the webrtcbin pad behind it. Shared with the pad's probe, which a
// streaming thread may still be in when the pad is released.
struct PadRecord {
  int id = 0;                    // the stream's number in the send gate
  GstPad* ghostPad = nullptr;    // owned by our bin
  GstPad* webrtcPad = nullptr;   // one reference held here
  std::optional<uint32_t> ssrc;  // what the stream sends with; under WhipSinkImp::_mutex
  bool released = false;         // the pad is gone; under WhipSinkImp::_mutex
  std::atomic<bool> video{false};  // from the stream's caps
  GstSegment segment{};          // the stream's current segment; its streaming thread only
};

using PadRecordSp = std::shared_ptr<PadRecord>;

// The running time of `buffer` in `segment`; none without a time.
GstClockTime RunningTimeOf(const GstSegment& segment, GstBuffer* buffer) {
  GstClockTime pts = GST_BUFFER_PTS(buffer);
  if (!GST_CLOCK_TIME_IS_VALID(pts) || segment.format != GST_FORMAT_TIME) return GST_CLOCK_TIME_NONE;
  return gst_segment_to_running_time(&segment, GST_FORMAT_TIME, pts);
}

// The payloader marks the last packet of each picture; a packet that cannot be read counts as a
// whole picture.
bool EndsPicture(GstBuffer* buffer) {
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return true;
  const bool marker = gst_rtp_buffer_get_marker(&rtp);
  gst_rtp_buffer_unmap(&rtp);
  return marker;
}

bool IsVideoCaps(GstCaps* caps) {
  if (caps == nullptr || gst_caps_get_size(caps) == 0) return false;
  const char* media = gst_structure_get_string(gst_caps_get_structure(caps, 0), "media");
  return media != nullptr && std::string_view(media) == "video";
}

}  // namespace

// Everything the element does; the GObject below only forwards to it.
//
// Threads: GStreamer's state changes and pad requests (the application), webrtcbin's own thread
// (negotiation, promises, state notifications), the RTCP thread of its rtpbin (reports), streaming
// threads (pad probes) and the session worker (HTTP exchange and the report watch). `_mutex` guards
// the settings and the session state; it is never held across a GStreamer call that could wait for
// one of those threads, nor across HTTP.
class WhipSinkImp {
 public:
  explicit WhipSinkImp(TamselWhipSink* self);
  ~WhipSinkImp();

  void Dispose();
  void SetEndpoint(const char* url);
  std::string GetEndpoint();
  void SetTimeoutSeconds(guint seconds);
  guint GetTimeoutSeconds();

  GstPad* RequestPad(GstPadTemplate* ourTemplate, const gchar* name, const GstCaps* caps);
  void ReleasePad(GstPad* pad);
  GstStateChangeReturn ChangeState(GstStateChange transition);

 private:
  friend void OpenWhipSinkSendGateForTesting(GstElement* whipSink);

  static void StaticHandleNegotiationNeeded(GstElement* webrtc, gpointer imp);
  static void StaticHandleGatheringState(GObject* webrtc, GParamSpec* spec, gpointer imp);
  static void StaticHandleConnectionState(GObject* webrtc, GParamSpec* spec, gpointer imp);
  static void StaticHandleSsrcActive(GstElement* rtpbin, guint session, guint ssrc, gpointer imp);
  static void StaticHandleOffer(GstPromise* promise, gpointer self);
  static void StaticHandleLocalDescriptionSet(GstPromise* promise, gpointer self);
  static void StaticHandleRemoteDescriptionSet(GstPromise* promise, gpointer self);
  static GstPadProbeReturn StaticGateStream(GstPad* pad, GstPadProbeInfo* info, gpointer recordSp);
  void HandleStreamEvent(PadRecord& record, GstEvent* event);
  void LearnSsrc(PadRecord& record, GstBuffer* buffer);
  bool DecideToSend(PadRecord& record, GstPad* pad, GstBuffer* buffer);

  bool PrepareEndpoint();
  void StartSession();
  void StopSession();
  void DeleteResource();
  void RunWorker();
  bool WaitForOfferToSend();
  std::optional<std::string> MakeOfferText();
  void ApplyAnswer(const std::string& answer);
  void WatchReports();

  void HandleConnectionState();
  bool PeerCertificateMatchesAnswer();
  void StartSending();
  void PostConnected();
  // Posts the session's one error; later failures of the same session are only logged.
  void PostError(GstResourceError code, const std::string& text, const std::string& detail = {});
  GstPromise* MakePromise(GstPromiseChangeFunc function);
  std::string Host();

  TamselWhipSink* const _self;
  GstElement* _webrtc = nullptr;  // child of the bin
  GstElement* _rtpbin = nullptr;  // child of webrtcbin, borrowed; null if it has none
  bool _loopbackAddressAdded = false;

  std::mutex _mutex;
  std::condition_variable _wake;
  // Wakes audio waiting in the send gate: a picture went, or the session or the stream stops.
  std::condition_variable _sendProgress;
  // Settings.
  std::string _endpointSetting;
  guint _timeoutSeconds = kDefaultTimeoutSeconds;
  // Pads, in the order they were requested.
  std::vector<PadRecordSp> _pads;
  int _nextStreamId = 0;
  Whip::SendGate _sendGate;
  // The session, from READY->PAUSED to PAUSED->READY.
  std::optional<Whip::EndpointUrl> _endpoint;
  std::optional<Whip::EndpointUrl> _resource;
  std::optional<Whip::Fingerprint> _answerFingerprint;
  bool _offerRequested = false;
  std::optional<std::chrono::steady_clock::time_point> _offerSetAt;
  bool _gatheringComplete = false;
  bool _connected = false;
  bool _errorPosted = false;
  bool _stopping = false;
  Whip::ReportWatch _reportWatch;
  std::atomic<bool> _cancel{false};
  std::thread _worker;
};

}  // namespace Tamsel

G_DEFINE_TYPE(TamselWhipSink, tamsel_whip_sink, GST_TYPE_BIN)

namespace Tamsel {
namespace {

WhipSinkImp* ImpOf(gpointer object) { return reinterpret_cast<TamselWhipSink*>(object)->imp; }

std::string DescribePromiseError(GstPromise* promise) {
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return "no reply";
  const GstStructure* reply = gst_promise_get_reply(promise);
  GError* error = nullptr;
  if (reply == nullptr || !gst_structure_has_field(reply, "error")) return {};
  gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
  std::string text = error != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

}  // namespace

WhipSinkImp::WhipSinkImp(TamselWhipSink* self) : _self(self) {
  _webrtc = gst_element_factory_make("webrtcbin", "webrtc");
  if (_webrtc == nullptr) return;  // reported when the element is started
  gst_util_set_object_arg(G_OBJECT(_webrtc), "bundle-policy", "max-bundle");
  gst_bin_add(GST_BIN(_self), _webrtc);
  g_signal_connect(_webrtc, "on-negotiation-needed", G_CALLBACK(&StaticHandleNegotiationNeeded), this);
  g_signal_connect(_webrtc, "notify::ice-gathering-state", G_CALLBACK(&StaticHandleGatheringState), this);
  g_signal_connect(_webrtc, "notify::connection-state", G_CALLBACK(&StaticHandleConnectionState), this);
  // Every RTCP report the endpoint sends marks its SSRC active: the watch's sign of life.
  _rtpbin = FindChildByFactory(GST_BIN(_webrtc), "rtpbin");
  if (_rtpbin != nullptr)
    g_signal_connect(_rtpbin, "on-ssrc-active", G_CALLBACK(&StaticHandleSsrcActive), this);
}

WhipSinkImp::~WhipSinkImp() {
  // Normally joined when leaving PAUSED; an element disposed without that still must not leave a
  // thread running.
  if (_worker.joinable()) {
    StopSession();
  }
}

void WhipSinkImp::Dispose() {
  if (_webrtc != nullptr) g_signal_handlers_disconnect_by_data(_webrtc, this);
  if (_rtpbin != nullptr) g_signal_handlers_disconnect_by_data(_rtpbin, this);
  _rtpbin = nullptr;
  std::lock_guard lock(_mutex);
  for (auto& record : _pads) {
    gst_clear_object(&record->webrtcPad);
  }
  _pads.clear();
}

void WhipSinkImp::SetEndpoint(const char* url) {
  std::lock_guard lock(_mutex);
  _endpointSetting = url != nullptr ? url : "";
}

std::string WhipSinkImp::GetEndpoint() {
  std::lock_guard lock(_mutex);
  return _endpointSetting;
}

void WhipSinkImp::SetTimeoutSeconds(guint seconds) {
  std::lock_guard lock(_mutex);
  _timeoutSeconds = seconds;
}

guint WhipSinkImp::GetTimeoutSeconds() {
  std::lock_guard lock(_mutex);
  return _timeoutSeconds;
}

std::string WhipSinkImp::Host() {
  std::lock_guard lock(_mutex);
  return _endpoint ? _endpoint->host : std::string();
}

// --- Pads --------------------------------------------------------------------------------------

GstPad* WhipSinkImp::RequestPad(GstPadTemplate* ourTemplate, const gchar* name, const GstCaps* caps) {
  if (_webrtc == nullptr) return nullptr;
  GstPadTemplate* webrtcTemplate = gst_element_get_pad_template(_webrtc, "sink_%u");
  GstPad* webrtcPad = gst_element_request_pad(_webrtc, webrtcTemplate, name, caps);
  if (webrtcPad == nullptr) return nullptr;

  // webrtcbin gives every new pad a transceiver of its own; we only ever send.
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_object_get(webrtcPad, "transceiver", &transceiver, nullptr);
  if (transceiver != nullptr) {
    g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
    gst_object_unref(transceiver);
  }

  auto record = std::make_shared<PadRecord>();
  record->webrtcPad = webrtcPad;
  gst_segment_init(&record->segment, GST_FORMAT_TIME);
  record->ghostPad = gst_ghost_pad_new_from_template(GST_PAD_NAME(webrtcPad), webrtcPad, ourTemplate);
  gst_pad_add_probe(record->ghostPad,
                    static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST |
                                                 GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM |
                                                 GST_PAD_PROBE_TYPE_EVENT_FLUSH),
                    &StaticGateStream, new PadRecordSp(record),
                    [](gpointer recordSp) { delete static_cast<PadRecordSp*>(recordSp); });
  GstPad* ghostPad = record->ghostPad;
  {
    std::lock_guard lock(_mutex);
    record->id = _nextStreamId++;
    _pads.push_back(std::move(record));
  }
  gst_pad_set_active(ghostPad, TRUE);
  gst_element_add_pad(GST_ELEMENT(_self), ghostPad);
  return ghostPad;
}

void WhipSinkImp::ReleasePad(GstPad* pad) {
  PadRecordSp record;
  GstPad* webrtcPad = nullptr;
  {
    std::lock_guard lock(_mutex);
    auto found =
        std::find_if(_pads.begin(), _pads.end(), [pad](const auto& r) { return r->ghostPad == pad; });
    if (found == _pads.end()) return;
    record = std::move(*found);
    _pads.erase(found);
    // The stream is gone from here on, though a packet of it may still be on its way through the
    // probe: the gate drops it and the sound no longer waits for the stream's pictures.
    record->released = true;
    _sendGate.RemoveStream(record->id);
    webrtcPad = std::exchange(record->webrtcPad, nullptr);
  }
  _sendProgress.notify_all();
  gst_element_remove_pad(GST_ELEMENT(_self), record->ghostPad);
  gst_element_release_request_pad(_webrtc, webrtcPad);
  gst_object_unref(webrtcPad);
}

// Every buffer on its way to webrtcbin passes the send gate (WhipSendGate.h): nothing before the
// connection, then the pictures from a key frame on and the sound with its pictures. Audio that
// must wait, for the connection or for its pictures, waits here, on its stream's thread, while the
// queue before the sink keeps what follows it.
GstPadProbeReturn WhipSinkImp::StaticGateStream(GstPad* pad, GstPadProbeInfo* info, gpointer recordSp) {
  PadRecord* record = static_cast<PadRecordSp*>(recordSp)->get();
  auto* self = reinterpret_cast<TamselWhipSink*>(gst_pad_get_parent_element(pad));
  const bool isEvent = info->type & (GST_PAD_PROBE_TYPE_EVENT_BOTH | GST_PAD_PROBE_TYPE_EVENT_FLUSH);
  if (self == nullptr) return isEvent ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
  WhipSinkImp* imp = self->imp;
  GstPadProbeReturn result = GST_PAD_PROBE_OK;
  if (isEvent) {
    imp->HandleStreamEvent(*record, GST_PAD_PROBE_INFO_EVENT(info));
  } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    imp->LearnSsrc(*record, buffer);
    if (!imp->DecideToSend(*record, pad, buffer)) result = GST_PAD_PROBE_DROP;
  } else if (GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info); list != nullptr) {
    const guint length = gst_buffer_list_length(list);
    if (length > 0) imp->LearnSsrc(*record, gst_buffer_list_get(list, 0));
    std::vector<guint> dropped;
    for (guint i = 0; i < length; ++i) {
      if (!imp->DecideToSend(*record, pad, gst_buffer_list_get(list, i))) dropped.push_back(i);
    }
    if (dropped.size() == length) {
      result = GST_PAD_PROBE_DROP;
    } else if (!dropped.empty()) {
      list = gst_buffer_list_make_writable(list);
      for (auto it = dropped.rbegin(); it != dropped.rend(); ++it) gst_buffer_list_remove(list, *it, 1);
      GST_PAD_PROBE_INFO_DATA(info) = list;
    }
  }
  gst_object_unref(self);
  return result;
}

void WhipSinkImp::HandleStreamEvent(PadRecord& record, GstEvent* event) {
  switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_CAPS: {
      GstCaps* caps = nullptr;
      gst_event_parse_caps(event, &caps);
      const bool video = IsVideoCaps(caps);
      record.video = video;
      // The stream counts as what it carries from now on, before its first packet: the sound must
      // not start ahead of pictures that are yet to come.
      std::lock_guard lock(_mutex);
      if (!record.released) _sendGate.AddStream(record.id, video);
      break;
    }
    case GST_EVENT_SEGMENT: {
      const GstSegment* segment = nullptr;
      gst_event_parse_segment(event, &segment);
      gst_segment_copy_into(segment, &record.segment);
      break;
    }
    case GST_EVENT_FLUSH_START: {
      // Audio waiting in the gate gives up its packet.
      { std::lock_guard lock(_mutex); }
      _sendProgress.notify_all();
      break;
    }
    default:
      break;
  }
}

// The SSRC that a stream actually sends with is in its first RTP packet; the offer names it.
void WhipSinkImp::LearnSsrc(PadRecord& record, GstBuffer* buffer) {
  {
    std::lock_guard lock(_mutex);
    if (record.ssrc) return;
  }
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return;
  uint32_t ssrc = gst_rtp_buffer_get_ssrc(&rtp);
  gst_rtp_buffer_unmap(&rtp);
  {
    std::lock_guard lock(_mutex);
    record.ssrc = ssrc;
  }
  _wake.notify_all();
}

// Whether `buffer` goes to webrtcbin, after waiting in the gate if it must. The payloader leaves
// the delta-unit flag off the first packet of a key frame.
bool WhipSinkImp::DecideToSend(PadRecord& record, GstPad* pad, GstBuffer* buffer) {
  using Kind = Whip::SendGate::Verdict::Kind;
  const GstClockTime runningTime = RunningTimeOf(record.segment, buffer);
  if (record.video) {
    bool send = false;
    const bool startsKeyFrame = !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    const bool endsPicture = EndsPicture(buffer);
    {
      std::lock_guard lock(_mutex);
      send = _sendGate.JudgeVideo(record.id, runningTime, startsKeyFrame, endsPicture).kind == Kind::Send;
    }
    if (send) _sendProgress.notify_all();
    return send;
  }
  while (true) {
    GstClockTime now = gst_element_get_current_running_time(GST_ELEMENT(_self));
    std::unique_lock lock(_mutex);
    Whip::SendGate::Verdict verdict = _sendGate.JudgeAudio(record.id, runningTime, now);
    if (verdict.kind != Kind::Wait) return verdict.kind == Kind::Send;
    if (_stopping || GST_PAD_IS_FLUSHING(pad)) return false;
    // Judged again when a picture goes, or by the time the gate named (the clock is the pipeline's).
    std::chrono::nanoseconds left(GST_CLOCK_TIME_IS_VALID(now) ? GST_CLOCK_DIFF(now, verdict.waitUntil) : 0);
    _sendProgress.wait_for(lock, std::clamp<std::chrono::nanoseconds>(left, std::chrono::milliseconds(1),
                                                                      std::chrono::milliseconds(100)));
  }
}

// --- State -------------------------------------------------------------------------------------

GstStateChangeReturn WhipSinkImp::ChangeState(GstStateChange transition) {
  switch (transition) {
    case GST_STATE_CHANGE_NULL_TO_READY:
      if (!PrepareEndpoint()) return GST_STATE_CHANGE_FAILURE;
      break;
    case GST_STATE_CHANGE_READY_TO_PAUSED:
      StartSession();
      break;
    case GST_STATE_CHANGE_PAUSED_TO_READY:
      StopSession();
      break;
    default:
      break;
  }
  GstStateChangeReturn result =
      GST_ELEMENT_CLASS(tamsel_whip_sink_parent_class)->change_state(GST_ELEMENT(_self), transition);
  if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) DeleteResource();
  if (transition == GST_STATE_CHANGE_READY_TO_PAUSED && result == GST_STATE_CHANGE_FAILURE) StopSession();
  return result;
}

bool WhipSinkImp::PrepareEndpoint() {
  {
    std::lock_guard lock(_mutex);
    _stopping = false;
    _errorPosted = false;
  }
  if (_webrtc == nullptr) {
    PostError(GST_RESOURCE_ERROR_FAILED, "WebRTC is not available (the webrtcbin element is missing).");
    return false;
  }
  std::string setting = GetEndpoint();
  if (setting.empty()) {
    PostError(GST_RESOURCE_ERROR_SETTINGS, "No WHIP endpoint was given.");
    return false;
  }
  std::string error;
  std::optional<Whip::EndpointUrl> endpoint = Whip::ParseEndpointUrl(setting, error);
  if (!endpoint) {
    PostError(GST_RESOURCE_ERROR_SETTINGS, error);
    return false;
  }
  // libnice leaves loopback interfaces out of gathering; given an address, it gathers on that one
  // alone, which is exactly right for an endpoint on this machine.
  if (endpoint->isLoopback && !_loopbackAddressAdded) {
    GstWebRTCICE* ice = nullptr;
    g_object_get(_webrtc, "ice-agent", &ice, nullptr);
    if (ice != nullptr) {
      gboolean added = FALSE;
      g_signal_emit_by_name(ice, "add-local-ip-address", endpoint->host == "[::1]" ? "::1" : "127.0.0.1",
                            &added);
      _loopbackAddressAdded = added;
      gst_object_unref(ice);
    }
  }
  std::lock_guard lock(_mutex);
  _endpoint = std::move(endpoint);
  return true;
}

void WhipSinkImp::StartSession() {
  std::lock_guard lock(_mutex);
  _resource.reset();
  _answerFingerprint.reset();
  _offerRequested = false;
  _offerSetAt.reset();
  _gatheringComplete = false;
  _connected = false;
  _sendGate.Reset();
  _errorPosted = false;
  _stopping = false;
  _cancel = false;
  _worker = std::thread([this] {
    if (!RunThreadWork("Tamsel::WhipSink::RunWorker", [this] { RunWorker(); })) {
      // The session cannot go on; the stream stops with an error, as for any other failure.
      PostError(GST_RESOURCE_ERROR_FAILED, "The WHIP session stopped after an internal error.");
    }
  });
}

void WhipSinkImp::StopSession() {
  {
    std::lock_guard lock(_mutex);
    _stopping = true;
    _cancel = true;
  }
  _wake.notify_all();
  _sendProgress.notify_all();
  if (_worker.joinable()) _worker.join();
}

// Ends the session at the endpoint. Bounded by the time-out, so leaving PAUSED always finishes.
void WhipSinkImp::DeleteResource() {
  std::optional<Whip::EndpointUrl> resource;
  guint timeoutSeconds = 0;
  {
    std::lock_guard lock(_mutex);
    resource = std::exchange(_resource, std::nullopt);
    timeoutSeconds = _timeoutSeconds;
  }
  if (!resource) return;
  long status = Whip::DeleteResource(*resource, static_cast<int>(timeoutSeconds));
  if (status < 200 || status > 299) {
    DebugLog(
        "Tamsel::WhipSink::DeleteResource: the WHIP endpoint {} did not confirm the end of the session (HTTP "
        "{})",
        resource->host, status);
  }
}

// --- Negotiation -------------------------------------------------------------------------------

GstPromise* WhipSinkImp::MakePromise(GstPromiseChangeFunc function) {
  // The reply may come after the element has left PAUSED; the reference keeps this object alive.
  return gst_promise_new_with_change_func(function, g_object_ref(_self), g_object_unref);
}

void WhipSinkImp::StaticHandleNegotiationNeeded(GstElement*, gpointer impPointer) {
  auto* imp = static_cast<WhipSinkImp*>(impPointer);
  {
    std::lock_guard lock(imp->_mutex);
    // One offer per session: a WHIP session cannot be renegotiated.
    if (imp->_offerRequested || imp->_stopping || !imp->_worker.joinable()) return;
    imp->_offerRequested = true;
  }
  g_signal_emit_by_name(imp->_webrtc, "create-offer", nullptr, imp->MakePromise(&StaticHandleOffer));
}

void WhipSinkImp::StaticHandleOffer(GstPromise* promise, gpointer self) {
  WhipSinkImp* imp = ImpOf(self);
  std::string error = DescribePromiseError(promise);
  GstWebRTCSessionDescription* offer = nullptr;
  if (error.empty()) {
    gst_structure_get(gst_promise_get_reply(promise), "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer,
                      nullptr);
  }
  gst_promise_unref(promise);
  if (offer == nullptr) {
    imp->PostError(GST_RESOURCE_ERROR_FAILED, "The WebRTC offer could not be made.", error);
    return;
  }
  g_signal_emit_by_name(imp->_webrtc, "set-local-description", offer,
                        imp->MakePromise(&StaticHandleLocalDescriptionSet));
  gst_webrtc_session_description_free(offer);
}

void WhipSinkImp::StaticHandleLocalDescriptionSet(GstPromise* promise, gpointer self) {
  WhipSinkImp* imp = ImpOf(self);
  std::string error = DescribePromiseError(promise);
  gst_promise_unref(promise);
  if (!error.empty()) {
    imp->PostError(GST_RESOURCE_ERROR_FAILED, "The WebRTC offer could not be applied.", error);
    return;
  }
  {
    std::lock_guard lock(imp->_mutex);
    imp->_offerSetAt = std::chrono::steady_clock::now();
  }
  imp->_wake.notify_all();
}

void WhipSinkImp::StaticHandleGatheringState(GObject*, GParamSpec*, gpointer impPointer) {
  auto* imp = static_cast<WhipSinkImp*>(impPointer);
  GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(imp->_webrtc, "ice-gathering-state", &state, nullptr);
  if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
  {
    std::lock_guard lock(imp->_mutex);
    imp->_gatheringComplete = true;
  }
  imp->_wake.notify_all();
}

void WhipSinkImp::StaticHandleRemoteDescriptionSet(GstPromise* promise, gpointer self) {
  WhipSinkImp* imp = ImpOf(self);
  std::string error = DescribePromiseError(promise);
  gst_promise_unref(promise);
  if (!error.empty()) {
    imp->PostError(GST_RESOURCE_ERROR_READ,
                   fmt::format("The WHIP endpoint {} sent an answer that cannot be used.", imp->Host()),
                   error);
  }
}

// --- Session worker ----------------------------------------------------------------------------

void WhipSinkImp::RunWorker() {
  if (!WaitForOfferToSend()) return;
  std::optional<std::string> offer = MakeOfferText();
  if (!offer) return;

  Whip::EndpointUrl endpoint;
  int timeoutSeconds = 0;
  {
    std::lock_guard lock(_mutex);
    endpoint = *_endpoint;
    timeoutSeconds = static_cast<int>(_timeoutSeconds);
  }
  Whip::PostResult result = Whip::PostOffer(endpoint, *offer, timeoutSeconds, _cancel);
  if (result.outcome == Whip::PostResult::Outcome::Cancelled) return;
  if (result.outcome != Whip::PostResult::Outcome::Created) {
    PostError(result.outcome == Whip::PostResult::Outcome::Refused ? GST_RESOURCE_ERROR_OPEN_WRITE
                                                                   : GST_RESOURCE_ERROR_WRITE,
              Whip::DescribePostFailure(result, endpoint.host, timeoutSeconds));
    return;
  }
  {
    std::lock_guard lock(_mutex);
    _resource = std::move(result.resource);
  }
  ApplyAnswer(result.answer);
  WatchReports();
}

// Waits until the offer is complete: ICE candidates gathered (WHIP sends them all at once) and the
// SSRC of every stream known. False when the session stops first or gathering overruns.
bool WhipSinkImp::WaitForOfferToSend() {
  std::unique_lock lock(_mutex);
  while (true) {
    if (_stopping) return false;
    bool ssrcsKnown =
        std::all_of(_pads.begin(), _pads.end(), [](const auto& record) { return record->ssrc.has_value(); });
    if (_gatheringComplete && ssrcsKnown) return true;
    auto timeout = std::chrono::seconds(_timeoutSeconds);
    if (_offerSetAt && std::chrono::steady_clock::now() - *_offerSetAt > timeout) {
      lock.unlock();
      PostError(GST_RESOURCE_ERROR_FAILED,
                fmt::format("ICE candidates for the WHIP endpoint {} could not be gathered.", Host()));
      return false;
    }
    _wake.wait_for(lock, std::chrono::milliseconds(100));
  }
}

std::optional<std::string> WhipSinkImp::MakeOfferText() {
  GstWebRTCSessionDescription* description = nullptr;
  g_object_get(_webrtc, "local-description", &description, nullptr);
  if (description == nullptr) {
    PostError(GST_RESOURCE_ERROR_FAILED, "The WebRTC offer is missing.");
    return std::nullopt;
  }
  GstSDPMessage* sdp = nullptr;
  gst_sdp_message_copy(description->sdp, &sdp);
  gst_webrtc_session_description_free(description);
  // Each pad's stream goes with its transceiver's media section; a transceiver that names none (or
  // one the offer does not have) is taken to be in pad order.
  const guint mediaCount = gst_sdp_message_medias_len(sdp);
  std::vector<std::optional<uint32_t>> ssrcByMedia(mediaCount);
  {
    std::lock_guard lock(_mutex);
    for (size_t i = 0; i < _pads.size(); ++i) {
      guint mline = G_MAXUINT;
      GstWebRTCRTPTransceiver* transceiver = nullptr;
      g_object_get(_pads[i]->webrtcPad, "transceiver", &transceiver, nullptr);
      if (transceiver != nullptr) {
        g_object_get(transceiver, "mlineindex", &mline, nullptr);
        gst_object_unref(transceiver);
      }
      if (mline >= mediaCount) mline = static_cast<guint>(i);
      if (mline < mediaCount) ssrcByMedia[mline] = _pads[i]->ssrc;
    }
  }
  gchar* cnameValue = g_uuid_string_random();
  Whip::AddMissingSsrcAttributes(*sdp, ssrcByMedia, cnameValue);
  g_free(cnameValue);
  gchar* text = gst_sdp_message_as_text(sdp);
  std::string offer = text;
  g_free(text);
  gst_sdp_message_free(sdp);
  return offer;
}

void WhipSinkImp::ApplyAnswer(const std::string& answer) {
  GstSDPMessage* sdp = Whip::ParseAnswerQ(answer);
  if (sdp == nullptr) {
    PostError(GST_RESOURCE_ERROR_READ,
              fmt::format("The WHIP endpoint {} sent an answer that cannot be used.", Host()),
              "no media in the answer");
    return;
  }
  {
    std::lock_guard lock(_mutex);
    _answerFingerprint = Whip::FindFingerprint(*sdp);
  }
  GstWebRTCSessionDescription* description =
      gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
  g_signal_emit_by_name(_webrtc, "set-remote-description", description,
                        MakePromise(&StaticHandleRemoteDescriptionSet));
  gst_webrtc_session_description_free(description);
}

// Until the session stops: once connected, an endpoint whose reports stop has gone away.
void WhipSinkImp::WatchReports() {
  std::unique_lock lock(_mutex);
  while (!_stopping && !_errorPosted) {
    _wake.wait_for(lock, kWatchInterval);
    if (_stopping || !_connected || _errorPosted) continue;
    if (_reportWatch.IsSilent(std::chrono::steady_clock::now())) {
      auto limit = std::chrono::duration_cast<std::chrono::seconds>(Whip::ReportWatch::kSilenceLimit).count();
      std::string host = _endpoint->host;
      lock.unlock();
      PostError(GST_RESOURCE_ERROR_WRITE,
                fmt::format("The WHIP endpoint {} stopped receiving the stream (no report for {} s).", host,
                            limit));
      return;
    }
  }
}

// --- Connection --------------------------------------------------------------------------------

void WhipSinkImp::StaticHandleConnectionState(GObject*, GParamSpec*, gpointer impPointer) {
  static_cast<WhipSinkImp*>(impPointer)->HandleConnectionState();
}

void WhipSinkImp::HandleConnectionState() {
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(_webrtc, "connection-state", &state, nullptr);
  if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) {
    {
      std::lock_guard lock(_mutex);
      if (_connected || _stopping || _errorPosted) return;
    }
    // webrtcbin completes the DTLS handshake with any certificate; only its match with the answer's
    // fingerprint shows that the peer is the endpoint that answered over https.
    if (!PeerCertificateMatchesAnswer()) {
      PostError(GST_RESOURCE_ERROR_WRITE,
                fmt::format("The connection to the WHIP endpoint {} failed (DTLS).", Host()),
                "the peer's certificate does not match the answer's fingerprint");
      return;
    }
    {
      std::lock_guard lock(_mutex);
      if (_connected || _stopping || _errorPosted) return;
      _connected = true;
      _reportWatch.Start(std::chrono::steady_clock::now());
    }
    StartSending();
    PostConnected();
  } else if (state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED) {
    GstWebRTCICEConnectionState iceState = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
    g_object_get(_webrtc, "ice-connection-state", &iceState, nullptr);
    const char* layer = iceState == GST_WEBRTC_ICE_CONNECTION_STATE_FAILED ? "ICE" : "DTLS";
    PostError(GST_RESOURCE_ERROR_WRITE,
              fmt::format("The connection to the WHIP endpoint {} failed ({}).", Host(), layer));
  }
}

bool WhipSinkImp::PeerCertificateMatchesAnswer() {
  std::optional<Whip::Fingerprint> fingerprint;
  GstPad* webrtcPad = nullptr;
  {
    std::lock_guard lock(_mutex);
    fingerprint = _answerFingerprint;
    if (!_pads.empty()) webrtcPad = GST_PAD(gst_object_ref(_pads.front()->webrtcPad));
  }
  if (!fingerprint || webrtcPad == nullptr) {
    if (webrtcPad != nullptr) gst_object_unref(webrtcPad);
    return false;
  }
  // Every stream is bundled onto one transport; the first pad's names it.
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  GstWebRTCRTPSender* sender = nullptr;
  GstWebRTCDTLSTransport* transport = nullptr;
  gchar* certificate = nullptr;
  g_object_get(webrtcPad, "transceiver", &transceiver, nullptr);
  if (transceiver != nullptr) g_object_get(transceiver, "sender", &sender, nullptr);
  if (sender != nullptr) g_object_get(sender, "transport", &transport, nullptr);
  if (transport != nullptr) g_object_get(transport, "remote-certificate", &certificate, nullptr);
  bool matches = certificate != nullptr && Whip::CertificateMatches(certificate, *fingerprint);
  g_free(certificate);
  if (transport != nullptr) gst_object_unref(transport);
  if (sender != nullptr) gst_object_unref(sender);
  if (transceiver != nullptr) gst_object_unref(transceiver);
  gst_object_unref(webrtcPad);
  return matches;
}

// Opens the send gate on the present moment and asks every video encoder to make the next picture
// it encodes a key frame, so that the pictures start at once rather than at the next regular key
// frame. Not a key frame of the present moment: an encoder that runs behind the clock would only
// come to that one as late as it runs behind.
void WhipSinkImp::StartSending() {
  GstClockTime now = gst_element_get_current_running_time(GST_ELEMENT(_self));
  std::vector<GstPad*> videoPads;
  {
    std::lock_guard lock(_mutex);
    _sendGate.Open(now);
    for (const auto& record : _pads) {
      if (record->video) videoPads.push_back(GST_PAD(gst_object_ref(record->ghostPad)));
    }
  }
  _sendProgress.notify_all();
  for (GstPad* pad : videoPads) {
    gst_pad_push_event(pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
    gst_object_unref(pad);
  }
}

// The pipeline hears of the connection through one stream-start message of ours.
void WhipSinkImp::PostConnected() {
  DebugLog("Tamsel::WhipSink::PostConnected: connected to the WHIP endpoint {}", Host());
  GstMessage* message = gst_message_new_stream_start(GST_OBJECT(_self));
  gst_message_set_group_id(message, gst_util_group_id_next());
  gst_element_post_message(GST_ELEMENT(_self), message);
}

void WhipSinkImp::StaticHandleSsrcActive(GstElement*, guint, guint ssrc, gpointer impPointer) {
  auto* imp = static_cast<WhipSinkImp*>(impPointer);
  std::lock_guard lock(imp->_mutex);
  // Our own streams' SSRCs are not the endpoint's.
  for (const auto& record : imp->_pads) {
    if (record->ssrc == ssrc) return;
  }
  imp->_reportWatch.HandleReport(std::chrono::steady_clock::now());
}

void WhipSinkImp::PostError(GstResourceError code, const std::string& text, const std::string& detail) {
  {
    std::lock_guard lock(_mutex);
    if (_errorPosted || _stopping) {
      DebugLog("Tamsel::WhipSink::PostError: (not posted) {}", text);
      return;
    }
    _errorPosted = true;
  }
  _wake.notify_all();
  DebugLog("Tamsel::WhipSink::PostError: {}", text);
  gst_element_message_full(GST_ELEMENT(_self), GST_MESSAGE_ERROR, GST_RESOURCE_ERROR, code,
                           g_strdup(text.c_str()), detail.empty() ? nullptr : g_strdup(detail.c_str()),
                           __FILE__, GST_FUNCTION, __LINE__);
}

void OpenWhipSinkSendGateForTesting(GstElement* whipSink) { ImpOf(whipSink)->StartSending(); }

// --- Registration ------------------------------------------------------------------------------

bool RegisterWhipSinkIfMissing() {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (GstElementFactory* existing = gst_element_factory_find("whipsink"); existing != nullptr) {
    gst_object_unref(existing);
    return true;
  }
  return gst_element_register(nullptr, "whipsink", GST_RANK_NONE, tamsel_whip_sink_get_type());
}

}  // namespace Tamsel

// --- GObject glue ----------------------------------------------------------------------------------

static void tamsel_whip_sink_init(TamselWhipSink* self) {
  // A sink for the pipeline's bookkeeping (end of stream, stream start), whatever webrtcbin holds.
  GST_OBJECT_FLAG_SET(self, GST_ELEMENT_FLAG_SINK);
  self->imp = new Tamsel::WhipSinkImp(self);
}

static void tamsel_whip_sink_dispose(GObject* object) {
  Tamsel::ImpOf(object)->Dispose();
  G_OBJECT_CLASS(tamsel_whip_sink_parent_class)->dispose(object);
}

static void tamsel_whip_sink_finalize(GObject* object) {
  auto* self = reinterpret_cast<TamselWhipSink*>(object);
  delete self->imp;
  self->imp = nullptr;
  G_OBJECT_CLASS(tamsel_whip_sink_parent_class)->finalize(object);
}

static void tamsel_whip_sink_set_property(GObject* object, guint id, const GValue* value, GParamSpec* spec) {
  switch (id) {
    case Tamsel::kPropertyEndpoint:
      Tamsel::ImpOf(object)->SetEndpoint(g_value_get_string(value));
      break;
    case Tamsel::kPropertyTimeout:
      Tamsel::ImpOf(object)->SetTimeoutSeconds(g_value_get_uint(value));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
  }
}

static void tamsel_whip_sink_get_property(GObject* object, guint id, GValue* value, GParamSpec* spec) {
  switch (id) {
    case Tamsel::kPropertyEndpoint:
      g_value_set_string(value, Tamsel::ImpOf(object)->GetEndpoint().c_str());
      break;
    case Tamsel::kPropertyTimeout:
      g_value_set_uint(value, Tamsel::ImpOf(object)->GetTimeoutSeconds());
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
  }
}

static GstPad* tamsel_whip_sink_request_new_pad(GstElement* element, GstPadTemplate* padTemplate,
                                                const gchar* name, const GstCaps* caps) {
  return Tamsel::ImpOf(element)->RequestPad(padTemplate, name, caps);
}

static void tamsel_whip_sink_release_pad(GstElement* element, GstPad* pad) {
  Tamsel::ImpOf(element)->ReleasePad(pad);
}

static GstStateChangeReturn tamsel_whip_sink_change_state(GstElement* element, GstStateChange transition) {
  return Tamsel::ImpOf(element)->ChangeState(transition);
}

// webrtcbin's sinks announce their streams long before a connection exists; the one stream-start
// message this element posts itself means "connected".
static void tamsel_whip_sink_handle_message(GstBin* bin, GstMessage* message) {
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_STREAM_START && GST_MESSAGE_SRC(message) != GST_OBJECT(bin)) {
    gst_message_unref(message);
    return;
  }
  GST_BIN_CLASS(tamsel_whip_sink_parent_class)->handle_message(bin, message);
}

static void tamsel_whip_sink_class_init(TamselWhipSinkClass* klass) {
  GObjectClass* objectClass = G_OBJECT_CLASS(klass);
  objectClass->dispose = tamsel_whip_sink_dispose;
  objectClass->finalize = tamsel_whip_sink_finalize;
  objectClass->set_property = tamsel_whip_sink_set_property;
  objectClass->get_property = tamsel_whip_sink_get_property;

  g_object_class_install_property(
      objectClass, Tamsel::kPropertyEndpoint,
      g_param_spec_string("whip-endpoint", "WHIP endpoint",
                          "URL of the WHIP endpoint (https, or http to loopback)", nullptr,
                          static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property(
      objectClass, Tamsel::kPropertyTimeout,
      g_param_spec_uint("timeout", "Timeout", "Seconds allowed for each HTTP exchange with the endpoint", 1,
                        Tamsel::kMaxTimeoutSeconds, Tamsel::kDefaultTimeoutSeconds,
                        static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));

  GstElementClass* elementClass = GST_ELEMENT_CLASS(klass);
  gst_element_class_add_static_pad_template(elementClass, &Tamsel::sinkTemplate);
  gst_element_class_set_static_metadata(elementClass, "WHIP sink", "Sink/Network/WebRTC",
                                        "Publishes RTP streams to a WHIP endpoint", "Tamsel");
  elementClass->request_new_pad = tamsel_whip_sink_request_new_pad;
  elementClass->release_pad = tamsel_whip_sink_release_pad;
  elementClass->change_state = tamsel_whip_sink_change_state;

  GST_BIN_CLASS(klass)->handle_message = tamsel_whip_sink_handle_message;
}
