// A WHIP endpoint for tests: an HTTP server on 127.0.0.1 that takes WHIP offers, receives the
// streams with webrtcbin, decodes them and counts what it decoded.
//
//   tamsel-whip-test-endpoint [--refuse] [--answer-delay-ms N] [--delete-delay-ms N]
//                             [--vanish-after-pictures N] [--absolute-location]
//                             [--spoil-answer empty|ice-password|fingerprint] [--record FILE]
//
// It listens on a free port and writes "listening <port>" on stdout. Routes:
//   POST   /whip/...            an SDP offer; 201, a Location and the answer (403 with --refuse)
//   DELETE /whip/resource/<id>  ends that session; 200, or 404 for an unknown one
//   GET    /stats               what it has seen so far, as JSON
// --answer-delay-ms holds every answer back that long; --delete-delay-ms does the same to DELETE;
// --vanish-after-pictures tears a session's receiver down without a word once that many pictures
// were decoded, as an endpoint that disappears mid-stream; --spoil-answer sends an answer without
// media, with ICE credentials that do not match, or with a DTLS fingerprint that does not match.
// --record writes what the first session sends (its first video and its audio, as they came) to FILE
// in streamable Matroska, complete once the session ends. It runs until SIGTERM or SIGINT.
//
// Its receiver keeps webrtcbin's defaults, RTCP timing included: it reports as any default GStreamer
// receiver does, at RFC 3550's randomised intervals of a few seconds.
//
// It runs as a process of its own so that a test's CPU figures are the sender's alone and a stuck
// receiver cannot hang the test.
#define GST_USE_UNSTABLE_API
#include <civetweb.h>
#include <gst/gst.h>
#include <gst/rtp/rtp.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct Options {
  bool refuse = false;
  int answerDelayMs = 0;
  int deleteDelayMs = 0;
  int vanishAfterPictures = 0;
  bool absoluteLocation = false;
  std::string spoilAnswer;
  std::string recordPath;
};

struct VideoCounter {
  std::atomic<int64_t> rtpBytes{0};
  std::atomic<int> pictures{0};
  std::atomic<int> width{0};
  std::atomic<int> height{0};
  // The size of the first decoded picture.
  std::atomic<int> firstWidth{0};
  std::atomic<int> firstHeight{0};
};

struct Session {
  int id = 0;
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  std::mutex mutex;
  std::condition_variable changed;
  bool gatheringComplete = false;
  std::map<guint, std::unique_ptr<VideoCounter>> video;  // by media section
  std::atomic<gint64> audioNs{0};
  std::atomic<int64_t> audioRtpBytes{0};
  std::atomic<int> picturesTotal{0};
  std::atomic<bool> connected{false};
  // An RTP packet of a video stream has come in, before the receiver's jitter buffers, which hold
  // the first packet of every stream for their latency.
  std::atomic<bool> videoArrived{false};
  std::vector<int> videoPayloadTypes;  // from the offer, before the session plays
  std::atomic<bool> vanished{false};
  std::atomic<bool> deleted{false};
  std::thread vanisher;
  // The recording (--record): the muxer's pads, requested before any data flows, since Matroska
  // takes no stream once its header is out.
  GstElement* recordMuxer = nullptr;
  GstPad* recordVideoPad = nullptr;
  GstPad* recordAudioPad = nullptr;
  int recordVideoMline = -1;
  // Where each recorded stream enters its branch, behind the receiver's jitter buffer; under `mutex`.
  std::vector<GstPad*> recordEntries;
  std::vector<std::thread> recordEnders;
  bool recordEnded = false;  // under `mutex`
};

struct Endpoint {
  Options options;
  int port = 0;
  std::mutex mutex;  // sessions, counters
  std::condition_variable quitChanged;
  bool quitting = false;
  std::map<int, std::unique_ptr<Session>> sessions;
  int nextId = 1;
  int posts = 0;
  int deletesReceived = 0;
  int deletesAnswered = 0;
  bool recordingTaken = false;
};

Endpoint endpoint;

// Sleeps, but no longer than until the endpoint shuts down.
void Delay(int milliseconds) {
  std::unique_lock lock(endpoint.mutex);
  endpoint.quitChanged.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                [] { return endpoint.quitting; });
}

void Reply(mg_connection* connection, int status, const char* contentType, const std::string& body,
           const std::string& extraHeaders = {}) {
  mg_printf(
      connection, "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\n%sConnection: close\r\n\r\n",
      status, mg_get_response_code_text(connection, status), contentType, body.size(), extraHeaders.c_str());
  mg_write(connection, body.data(), body.size());
}

std::string ReadBody(mg_connection* connection) {
  std::string body;
  char buffer[4096];
  while (body.size() < (1 << 20)) {
    int read = mg_read(connection, buffer, sizeof(buffer));
    if (read <= 0) break;
    body.append(buffer, static_cast<size_t>(read));
  }
  return body;
}

// --- Receiving ---------------------------------------------------------------------------------

void Vanish(Session* session) {
  if (session->vanished.exchange(true)) return;
  std::fprintf(stderr, "whip-test-endpoint: session %d vanishes\n", session->id);
  session->vanisher = std::thread([session] { gst_element_set_state(session->pipeline, GST_STATE_NULL); });
}

struct VideoProbeData {
  Session* session;
  VideoCounter* counter;
};

GstPadProbeReturn CountPicture(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* probe = static_cast<VideoProbeData*>(data);
  // The size of the latest picture and of the first: bundled streams that share a payload type of
  // different parameters decode with the first stream's parameter sets until their own arrive in
  // band.
  if (info->type & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
    GstCaps* caps = nullptr;
    gst_event_parse_caps(event, &caps);
    GstVideoInfo videoInfo;
    if (caps != nullptr && gst_video_info_from_caps(&videoInfo, caps)) {
      probe->counter->height = GST_VIDEO_INFO_HEIGHT(&videoInfo);
      probe->counter->width = GST_VIDEO_INFO_WIDTH(&videoInfo);
    }
    return GST_PAD_PROBE_OK;
  }
  if (probe->counter->pictures++ == 0) {
    probe->counter->firstWidth = probe->counter->width.load();
    probe->counter->firstHeight = probe->counter->height.load();
  }
  int total = ++probe->session->picturesTotal;
  int vanishAfter = endpoint.options.vanishAfterPictures;
  if (vanishAfter > 0 && total >= vanishAfter) Vanish(probe->session);
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn CountAudio(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (GST_BUFFER_DURATION_IS_VALID(buffer))
    static_cast<Session*>(data)->audioNs += GST_BUFFER_DURATION(buffer);
  return GST_PAD_PROBE_OK;
}

void LinkDecoder(Session* session, GstPad* pad) {
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (caps == nullptr) return;
  const char* encodingName = gst_structure_get_string(gst_caps_get_structure(caps, 0), "encoding-name");
  std::string encoding = encodingName != nullptr ? encodingName : "";
  gst_caps_unref(caps);
  guint mline = 0;
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_object_get(pad, "transceiver", &transceiver, nullptr);
  if (transceiver != nullptr) {
    g_object_get(transceiver, "mlineindex", &mline, nullptr);
    gst_object_unref(transceiver);
  }

  GstPad* recordPad = nullptr;
  if (encoding == "H264" && static_cast<int>(mline) == session->recordVideoMline) {
    recordPad = session->recordVideoPad;
  } else if (encoding == "OPUS") {
    recordPad = session->recordAudioPad;
  }
  const char* description = nullptr;
  if (encoding == "H264" && recordPad != nullptr) {
    description =
        "rtph264depay ! tee name=t ! queue ! avdec_h264 max-threads=1 name=decoder ! fakesink sync=false "
        "async=false t. ! queue ! h264parse ! capsfilter caps=video/x-h264,stream-format=avc,alignment=au";
  } else if (encoding == "H264") {
    description = "rtph264depay ! avdec_h264 max-threads=1 name=decoder ! fakesink sync=false async=false";
  } else if (encoding == "OPUS" && recordPad != nullptr) {
    description =
        "rtpopusdepay ! tee name=t ! queue ! opusdec name=decoder ! fakesink sync=false async=false "
        "t. ! queue ! opusparse";
  } else if (encoding == "OPUS") {
    description = "rtpopusdepay ! opusdec name=decoder ! fakesink sync=false async=false";
  } else {
    description = "fakesink sync=false async=false";
  }
  GError* error = nullptr;
  GstElement* branch = gst_parse_bin_from_description(description, TRUE, &error);
  if (branch == nullptr) {
    std::fprintf(stderr, "whip-test-endpoint: %s\n", error->message);
    g_clear_error(&error);
    return;
  }
  if (GstElement* decoder = gst_bin_get_by_name(GST_BIN(branch), "decoder")) {
    GstPad* decoded = gst_element_get_static_pad(decoder, "src");
    if (encoding == "H264") {
      std::lock_guard lock(session->mutex);
      auto& counter = session->video[mline];
      counter = std::make_unique<VideoCounter>();
      gst_pad_add_probe(
          decoded,
          static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
          &CountPicture, new VideoProbeData{session, counter.get()},
          [](gpointer data) { delete static_cast<VideoProbeData*>(data); });
    } else {
      gst_pad_add_probe(decoded, GST_PAD_PROBE_TYPE_BUFFER, &CountAudio, session, nullptr);
    }
    gst_object_unref(decoded);
    gst_object_unref(decoder);
  }
  gst_bin_add(GST_BIN(session->pipeline), branch);
  gst_element_sync_state_with_parent(branch);
  GstPad* sink = gst_element_get_static_pad(branch, "sink");
  // What arrives over the wire, for bitrates.
  std::atomic<int64_t>* bytes = nullptr;
  {
    std::lock_guard lock(session->mutex);
    auto found = session->video.find(mline);
    if (encoding == "H264" && found != session->video.end() && found->second)
      bytes = &found->second->rtpBytes;
  }
  if (encoding == "OPUS") bytes = &session->audioRtpBytes;
  if (bytes != nullptr) {
    gst_pad_add_probe(
        sink, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) {
          *static_cast<std::atomic<int64_t>*>(data) += gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info));
          return GST_PAD_PROBE_OK;
        },
        bytes, nullptr);
  }
  if (recordPad != nullptr) {
    GstPad* recorded = gst_element_get_static_pad(branch, "src");
    if (recorded == nullptr || gst_pad_link(recorded, recordPad) != GST_PAD_LINK_OK)
      std::fprintf(stderr, "whip-test-endpoint: the recording could not take a %s stream\n", encoding.c_str());
    if (recorded != nullptr) gst_object_unref(recorded);
    std::lock_guard lock(session->mutex);
    session->recordEntries.push_back(GST_PAD(gst_object_ref(sink)));
  }
  gst_pad_link(pad, sink);
  gst_object_unref(sink);
}

// The first video section's index and whether there is audio, from the offer's media lines.
void FindRecordedSections(const std::string& offerText, int* videoMline, bool* hasAudio) {
  int mline = 0;
  for (size_t at = 0; at < offerText.size();) {
    size_t end = offerText.find('\n', at);
    std::string_view line(offerText.data() + at, (end == std::string::npos ? offerText.size() : end) - at);
    if (line.starts_with("m=")) {
      if (line.starts_with("m=video") && *videoMline < 0) *videoMline = mline;
      if (line.starts_with("m=audio")) *hasAudio = true;
      ++mline;
    }
    if (end == std::string::npos) break;
    at = end + 1;
  }
}

GstPadProbeReturn NoteRecordingEnded(GstPad*, GstPadProbeInfo* info, gpointer data) {
  if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) != GST_EVENT_EOS) return GST_PAD_PROBE_OK;
  auto* session = static_cast<Session*>(data);
  std::lock_guard lock(session->mutex);
  session->recordEnded = true;
  session->changed.notify_all();
  return GST_PAD_PROBE_OK;
}

// Sets up the recording of the first session that asks for it, before the session plays.
void StartRecording(Session* session, const std::string& offerText) {
  {
    std::lock_guard lock(endpoint.mutex);
    if (endpoint.options.recordPath.empty() || endpoint.recordingTaken) return;
    endpoint.recordingTaken = true;
  }
  bool hasAudio = false;
  FindRecordedSections(offerText, &session->recordVideoMline, &hasAudio);
  GstElement* muxer = gst_element_factory_make("matroskamux", nullptr);
  GstElement* file = gst_element_factory_make("filesink", nullptr);
  if (muxer == nullptr || file == nullptr) {
    std::fprintf(stderr, "whip-test-endpoint: no Matroska muxer or file sink to record with\n");
    if (muxer != nullptr) gst_object_unref(gst_object_ref_sink(muxer));
    if (file != nullptr) gst_object_unref(gst_object_ref_sink(file));
    return;
  }
  g_object_set(muxer, "streamable", TRUE, nullptr);
  // Unbuffered: each buffer is in the file once the sink has taken it. The recording counts as
  // ended when its end of stream reaches the sink, and the session's pipeline is stopped then; a
  // buffering sink would still be writing out its last 64 KB, and the stop would cut that write
  // off ("Error while writing to file") and lose the stream's last second.
  g_object_set(file, "location", endpoint.options.recordPath.c_str(), nullptr);
  gst_util_set_object_arg(G_OBJECT(file), "buffer-mode", "unbuffered");
  gst_bin_add_many(GST_BIN(session->pipeline), muxer, file, nullptr);
  gst_element_link(muxer, file);
  GstPad* fileSink = gst_element_get_static_pad(file, "sink");
  gst_pad_add_probe(fileSink, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, &NoteRecordingEnded, session, nullptr);
  gst_object_unref(fileSink);
  session->recordMuxer = muxer;
  if (session->recordVideoMline >= 0) session->recordVideoPad = gst_element_request_pad_simple(muxer, "video_%u");
  if (hasAudio) session->recordAudioPad = gst_element_request_pad_simple(muxer, "audio_%u");
}

// What webrtcbin's jitter buffers hold back at most (their default latency, 200 ms), and more.
constexpr int kJitterBufferDrainMs = 400;

// Ends the recording once everything the session received is in it, and waits (bounded). The
// sender has stopped sending before its DELETE: once the jitter buffers have let out what they
// held, an end of stream enters each recorded stream's branch behind its data, and the muxer
// writes out the rest. Each stream gets its end on a thread of its own, since the muxer keeps one
// stream's thread, and its pads, waiting until the other stream has data. A stream that never
// came is ended at the muxer.
void EndRecording(Session* session) {
  if (session->recordMuxer == nullptr) return;
  Delay(kJitterBufferDrainMs);
  std::vector<GstPad*> ends;
  {
    std::lock_guard lock(session->mutex);
    ends = session->recordEntries;
  }
  for (GstPad* muxerPad : {session->recordVideoPad, session->recordAudioPad}) {
    if (muxerPad == nullptr) continue;
    GstPad* fed = gst_pad_get_peer(muxerPad);
    if (fed == nullptr) ends.push_back(muxerPad);
    if (fed != nullptr) gst_object_unref(fed);
  }
  for (GstPad* pad : ends) {
    session->recordEnders.emplace_back([pad] { gst_pad_send_event(pad, gst_event_new_eos()); });
  }
  std::unique_lock lock(session->mutex);
  session->changed.wait_for(lock, 5s, [session] { return session->recordEnded; });
}

void HandlePadAdded(GstElement*, GstPad* pad, gpointer data) {
  if (GST_PAD_DIRECTION(pad) == GST_PAD_SRC) LinkDecoder(static_cast<Session*>(data), pad);
}

void HandleGatheringState(GObject* webrtc, GParamSpec*, gpointer data) {
  auto* session = static_cast<Session*>(data);
  GstWebRTCICEGatheringState state;
  g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
  if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
  std::lock_guard lock(session->mutex);
  session->gatheringComplete = true;
  session->changed.notify_all();
}

// The payload types of the offer's video sections.
std::vector<int> FindVideoPayloadTypes(const std::string& offerText) {
  std::vector<int> types;
  GstSDPMessage* sdp = nullptr;
  if (gst_sdp_message_new_from_text(offerText.c_str(), &sdp) != GST_SDP_OK) return types;
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    const GstSDPMedia* media = gst_sdp_message_get_media(sdp, i);
    if (std::string_view(gst_sdp_media_get_media(media)) != "video") continue;
    for (guint j = 0; j < gst_sdp_media_formats_len(media); ++j)
      types.push_back(std::atoi(gst_sdp_media_get_format(media, j)));
  }
  gst_sdp_message_free(sdp);
  return types;
}

GstPadProbeReturn NoteVideoArrival(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* session = static_cast<Session*>(data);
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (!gst_rtp_buffer_map(GST_PAD_PROBE_INFO_BUFFER(info), GST_MAP_READ, &rtp)) return GST_PAD_PROBE_OK;
  const int type = gst_rtp_buffer_get_payload_type(&rtp);
  gst_rtp_buffer_unmap(&rtp);
  for (int video : session->videoPayloadTypes) {
    if (type == video) session->videoArrived = true;
  }
  return GST_PAD_PROBE_REMOVE;
}

// rtpbin makes a jitter buffer for each stream as its first packet comes in.
void HandleNewJitterBuffer(GstElement*, GstElement* jitterBuffer, guint, guint, gpointer data) {
  GstPad* sink = gst_element_get_static_pad(jitterBuffer, "sink");
  gst_pad_add_probe(sink, GST_PAD_PROBE_TYPE_BUFFER, &NoteVideoArrival, data, nullptr);
  gst_object_unref(sink);
}

void WatchVideoArrival(Session* session, const std::string& offerText) {
  session->videoPayloadTypes = FindVideoPayloadTypes(offerText);
  GstIterator* children = gst_bin_iterate_recurse(GST_BIN(session->webrtc));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(children, &item) == GST_ITERATOR_OK) {
    auto* child = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* factory = gst_element_get_factory(child);
    if (factory != nullptr && std::string_view(GST_OBJECT_NAME(factory)) == "rtpbin")
      g_signal_connect(child, "new-jitterbuffer", G_CALLBACK(&HandleNewJitterBuffer), session);
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(children);
}

void HandleConnectionState(GObject* webrtc, GParamSpec*, gpointer data) {
  GstWebRTCPeerConnectionState state;
  g_object_get(webrtc, "connection-state", &state, nullptr);
  if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) static_cast<Session*>(data)->connected = true;
}

GstBusSyncReply LogBusError(GstBus*, GstMessage* message, gpointer) {
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    GError* error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    std::fprintf(stderr, "whip-test-endpoint: receiver error: %s\n", error->message);
    g_clear_error(&error);
  }
  return GST_BUS_PASS;
}

// Runs one of webrtcbin's asynchronous operations and waits for its reply.
const GstStructure* RunPromise(GstPromise* promise) {
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return nullptr;
  const GstStructure* reply = gst_promise_get_reply(promise);
  if (reply != nullptr && gst_structure_has_field(reply, "error")) return nullptr;
  return reply;
}

bool ApplyDescription(GstElement* webrtc, const char* signal, GstWebRTCSessionDescription* description) {
  GstPromise* promise = gst_promise_new();
  g_signal_emit_by_name(webrtc, signal, description, promise);
  bool ok =
      gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED &&
      !(gst_promise_get_reply(promise) && gst_structure_has_field(gst_promise_get_reply(promise), "error"));
  gst_promise_unref(promise);
  return ok;
}

// Answers `offerText` with a new receiving session; the answer carries every local candidate.
std::string StartSession(Session* session, const std::string& offerText) {
  session->pipeline = gst_pipeline_new(nullptr);
  session->webrtc = gst_element_factory_make("webrtcbin", nullptr);
  gst_util_set_object_arg(G_OBJECT(session->webrtc), "bundle-policy", "max-bundle");
  gst_bin_add(GST_BIN(session->pipeline), session->webrtc);
  StartRecording(session, offerText);
  GstBus* bus = gst_element_get_bus(session->pipeline);
  gst_bus_set_sync_handler(bus, &LogBusError, nullptr, nullptr);
  gst_object_unref(bus);
  GstWebRTCICE* ice = nullptr;
  g_object_get(session->webrtc, "ice-agent", &ice, nullptr);
  gboolean added = FALSE;
  g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);
  gst_object_unref(ice);
  g_signal_connect(session->webrtc, "pad-added", G_CALLBACK(&HandlePadAdded), session);
  g_signal_connect(session->webrtc, "notify::ice-gathering-state", G_CALLBACK(&HandleGatheringState),
                   session);
  g_signal_connect(session->webrtc, "notify::connection-state", G_CALLBACK(&HandleConnectionState), session);
  WatchVideoArrival(session, offerText);
  gst_element_set_state(session->pipeline, GST_STATE_PLAYING);

  GstSDPMessage* sdp = nullptr;
  if (gst_sdp_message_new_from_text(offerText.c_str(), &sdp) != GST_SDP_OK) return {};
  GstWebRTCSessionDescription* offer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
  bool ok = ApplyDescription(session->webrtc, "set-remote-description", offer);
  gst_webrtc_session_description_free(offer);
  if (!ok) return {};

  GstPromise* promise = gst_promise_new();
  g_signal_emit_by_name(session->webrtc, "create-answer", nullptr, promise);
  GstWebRTCSessionDescription* answer = nullptr;
  if (const GstStructure* reply = RunPromise(promise)) {
    gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
  }
  gst_promise_unref(promise);
  if (answer == nullptr) return {};
  ok = ApplyDescription(session->webrtc, "set-local-description", answer);
  gst_webrtc_session_description_free(answer);
  if (!ok) return {};

  {
    std::unique_lock lock(session->mutex);
    if (!session->changed.wait_for(lock, 10s, [session] { return session->gatheringComplete; })) return {};
  }
  GstWebRTCSessionDescription* local = nullptr;
  g_object_get(session->webrtc, "local-description", &local, nullptr);
  if (local == nullptr) return {};
  gchar* text = gst_sdp_message_as_text(local->sdp);
  std::string answerText = text;
  g_free(text);
  gst_webrtc_session_description_free(local);
  return answerText;
}

void StopSession(Session* session) {
  if (session->vanisher.joinable()) session->vanisher.join();
  if (session->pipeline != nullptr) {
    // A vanished session's pipeline is down already: nothing more reaches its recording.
    if (!session->vanished) EndRecording(session);
    gst_element_set_state(session->pipeline, GST_STATE_NULL);
    // Stopped pads turn away what still waited to get in.
    for (std::thread& ender : session->recordEnders) ender.join();
    session->recordEnders.clear();
    for (GstPad* pad : {session->recordVideoPad, session->recordAudioPad}) {
      if (pad != nullptr) gst_object_unref(pad);
    }
    session->recordVideoPad = session->recordAudioPad = nullptr;
    {
      std::lock_guard lock(session->mutex);
      for (GstPad* pad : session->recordEntries) gst_object_unref(pad);
      session->recordEntries.clear();
    }
    session->recordMuxer = nullptr;
    gst_clear_object(&session->pipeline);
  }
}

// Makes the answer wrong in the way --spoil-answer asks for.
std::string SpoilAnswer(const std::string& answer) {
  const std::string& how = endpoint.options.spoilAnswer;
  if (how == "empty") return "v=0\r\n";
  std::string spoilt = answer;
  const char* attribute = how == "ice-password"  ? "a=ice-pwd:"
                          : how == "fingerprint" ? "a=fingerprint:sha-256 "
                                                 : nullptr;
  if (attribute == nullptr) return spoilt;
  for (size_t at = spoilt.find(attribute); at != std::string::npos; at = spoilt.find(attribute, at + 1)) {
    // Flip one character of the value: still well-formed, no longer right.
    size_t valueAt = at + std::strlen(attribute);
    spoilt[valueAt] = spoilt[valueAt] == 'A' ? 'B' : 'A';
  }
  return spoilt;
}

// --- HTTP --------------------------------------------------------------------------------------

constexpr std::string_view kResourcePrefix = "/whip/resource/";

void HandlePost(mg_connection* connection) {
  std::string offer = ReadBody(connection);
  int id = 0;
  {
    std::lock_guard lock(endpoint.mutex);
    ++endpoint.posts;
    id = endpoint.nextId++;
  }
  if (endpoint.options.refuse) {
    Reply(connection, 403, "text/plain", "publishing refused\n");
    return;
  }
  if (endpoint.options.answerDelayMs > 0) Delay(endpoint.options.answerDelayMs);

  auto owned = std::make_unique<Session>();
  Session* session = owned.get();
  session->id = id;
  {
    std::lock_guard lock(endpoint.mutex);
    endpoint.sessions[id] = std::move(owned);
  }
  std::string answer = StartSession(session, offer);
  if (answer.empty()) {
    Reply(connection, 400, "text/plain", "unusable offer\n");
    return;
  }
  std::string location = std::string(kResourcePrefix) + std::to_string(id);
  if (endpoint.options.absoluteLocation)
    location = "http://127.0.0.1:" + std::to_string(endpoint.port) + location;
  if (!endpoint.options.spoilAnswer.empty()) answer = SpoilAnswer(answer);
  Reply(connection, 201, "application/sdp", answer, "Location: " + location + "\r\n");
}

void HandleDelete(mg_connection* connection, std::string_view uri) {
  int id = std::atoi(std::string(uri.substr(kResourcePrefix.size())).c_str());
  Session* session = nullptr;
  {
    std::lock_guard lock(endpoint.mutex);
    ++endpoint.deletesReceived;
    auto found = endpoint.sessions.find(id);
    if (found != endpoint.sessions.end()) session = found->second.get();
  }
  if (endpoint.options.deleteDelayMs > 0) Delay(endpoint.options.deleteDelayMs);
  {
    std::lock_guard lock(endpoint.mutex);
    ++endpoint.deletesAnswered;
  }
  if (session == nullptr) {
    Reply(connection, 404, "text/plain", "no such session\n");
    return;
  }
  session->deleted = true;
  StopSession(session);
  Reply(connection, 200, "text/plain", "");
}

void HandleStats(mg_connection* connection) {
  nlohmann::json stats;
  std::lock_guard lock(endpoint.mutex);
  stats["posts"] = endpoint.posts;
  stats["deletesReceived"] = endpoint.deletesReceived;
  stats["deletesAnswered"] = endpoint.deletesAnswered;
  stats["sessions"] = nlohmann::json::array();
  for (auto& [id, session] : endpoint.sessions) {
    nlohmann::json entry;
    entry["id"] = id;
    entry["connected"] = session->connected.load();
    entry["videoArrived"] = session->videoArrived.load();
    entry["vanished"] = session->vanished.load();
    entry["deleted"] = session->deleted.load();
    entry["audioSeconds"] = static_cast<double>(session->audioNs.load()) / 1e9;
    entry["audioRtpBytes"] = session->audioRtpBytes.load();
    entry["video"] = nlohmann::json::array();
    std::lock_guard sessionLock(session->mutex);
    for (auto& [mline, counter] : session->video) {
      entry["video"].push_back({{"mline", mline},
                                {"pictures", counter->pictures.load()},
                                {"rtpBytes", counter->rtpBytes.load()},
                                {"width", counter->width.load()},
                                {"height", counter->height.load()},
                                {"firstWidth", counter->firstWidth.load()},
                                {"firstHeight", counter->firstHeight.load()}});
    }
    stats["sessions"].push_back(entry);
  }
  Reply(connection, 200, "application/json", stats.dump());
}

int HandleRequest(mg_connection* connection, void*) {
  const mg_request_info* request = mg_get_request_info(connection);
  std::string_view method = request->request_method;
  std::string_view uri = request->local_uri;
  if (method == "GET" && uri == "/stats") {
    HandleStats(connection);
  } else if (method == "DELETE" && uri.starts_with(kResourcePrefix)) {
    HandleDelete(connection, uri);
  } else if (method == "POST" && uri.starts_with("/whip/") && !uri.starts_with(kResourcePrefix)) {
    HandlePost(connection);
  } else {
    Reply(connection, 404, "text/plain", "not found\n");
  }
  return 1;
}

// webrtcbin makes its DTLS certificate once per process, on first use; doing it here keeps that
// (seconds under a loaded sanitizer build) out of the first answer.
void MakeDtlsCertificate() {
  GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (webrtc == nullptr) return;
  gst_object_ref_sink(webrtc);
  GstCaps* caps =
      gst_caps_from_string("application/x-rtp,media=audio,encoding-name=OPUS,payload=96,clock-rate=48000");
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_signal_emit_by_name(webrtc, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps,
                        &transceiver);
  gst_caps_unref(caps);
  if (transceiver != nullptr) gst_object_unref(transceiver);
  gst_element_set_state(webrtc, GST_STATE_READY);
  GstPromise* promise = gst_promise_new();
  g_signal_emit_by_name(webrtc, "create-offer", nullptr, promise);
  gst_promise_wait(promise);
  gst_promise_unref(promise);
  gst_element_set_state(webrtc, GST_STATE_NULL);
  gst_object_unref(webrtc);
}

bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    auto next = [&]() -> int { return i + 1 < argc ? std::atoi(argv[++i]) : 0; };
    if (argument == "--refuse") {
      options.refuse = true;
    } else if (argument == "--answer-delay-ms") {
      options.answerDelayMs = next();
    } else if (argument == "--delete-delay-ms") {
      options.deleteDelayMs = next();
    } else if (argument == "--vanish-after-pictures") {
      options.vanishAfterPictures = next();
    } else if (argument == "--spoil-answer" && i + 1 < argc) {
      options.spoilAnswer = argv[++i];
    } else if (argument == "--record" && i + 1 < argc) {
      options.recordPath = argv[++i];
    } else if (argument == "--absolute-location") {
      options.absoluteLocation = true;
    } else {
      std::fprintf(stderr, "whip-test-endpoint: unknown argument %s\n", argv[i]);
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!ParseOptions(argc, argv, endpoint.options)) return 2;
  // Every thread started from here on inherits the blocked signals; main waits for them.
  sigset_t quitSignals;
  sigemptyset(&quitSignals);
  sigaddset(&quitSignals, SIGTERM);
  sigaddset(&quitSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &quitSignals, nullptr);

  gst_init(&argc, &argv);
  MakeDtlsCertificate();
  const char* serverOptions[] = {"listening_ports", "127.0.0.1:0", "num_threads", "8", nullptr};
  mg_callbacks callbacks{};
  mg_context* server = mg_start(&callbacks, nullptr, serverOptions);
  if (server == nullptr) {
    std::fprintf(stderr, "whip-test-endpoint: the HTTP server did not start\n");
    return 1;
  }
  mg_set_request_handler(server, "/", &HandleRequest, nullptr);
  mg_server_port ports[1]{};
  if (mg_get_server_ports(server, 1, ports) < 1 || ports[0].port <= 0) {
    std::fprintf(stderr, "whip-test-endpoint: no listening port\n");
    mg_stop(server);
    return 1;
  }
  endpoint.port = ports[0].port;
  std::printf("listening %d\n", endpoint.port);
  std::fflush(stdout);

  int signal = 0;
  sigwait(&quitSignals, &signal);
  {
    std::lock_guard lock(endpoint.mutex);
    endpoint.quitting = true;
  }
  endpoint.quitChanged.notify_all();
  mg_stop(server);
  for (auto& [id, session] : endpoint.sessions) StopSession(session.get());
  return 0;
}
