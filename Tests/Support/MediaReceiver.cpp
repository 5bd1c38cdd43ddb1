/*
 * Runs in-process GStreamer pipelines that record an SRT stream to a file and later decode such a
 * recording into statistics. Callbacks on GStreamer's threads update counters under a mutex and
 * wake the condition variable on which the test thread's Wait methods block. In the decoder, each
 * H.264, AAC or Opus pad the demuxer exposes gets a branch of its own: a probe at the branch's
 * entry sees compressed packets, and the sink's handoff sees decoded output. Stop() takes a
 * pipeline down and may be called repeatedly; both destructors rely on it.
 */
#include "Support/MediaReceiver.h"

#include <gst/video/video.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "Support/TestPicture.h"

namespace Tamsel::Testing {

// The window is half-open, so adjacent windows never count a packet twice. 250,000 bytes stamped
// within a 2 s window give 250,000 * 8 / 1000 / 2 = 1000 kbit/s. An empty or reversed window
// returns 0 before the unsigned subtraction could wrap or the division meet zero.
double MediaStats::VideoKbps(GstClockTime from, GstClockTime to) const {
  if (to <= from) return 0.0;
  size_t bytes = 0;
  for (const auto& [pts, size] : videoPackets) {
    if (pts != GST_CLOCK_TIME_NONE && pts >= from && pts < to) bytes += size;
  }
  return bytes * 8.0 / 1000.0 / (double(to - from) / GST_SECOND);
}

// --- SrtListener ---

SrtListener::SrtListener(int port, const std::string& acceptedStreamId, const std::string& address)
    : _acceptedStreamId(acceptedStreamId) {
  gst_init(nullptr, nullptr);
  std::string pattern = (std::filesystem::temp_directory_path() / "tamsel-srt-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `pattern` holds the real folder name afterwards.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  _folder = pattern;
  _recordingPath = _folder + "/stream.ts";

  _pipeline = gst_pipeline_new("srt-listener");
  GstElement* source = gst_element_factory_make("srtsrc", "source");
  GstElement* sink = gst_element_factory_make("filesink", "sink");
  if (!source || !sink) throw std::runtime_error("srtsrc or filesink missing");
  std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
  std::string uri = "srt://" + host + ":" + std::to_string(port) + "?mode=listener";
  // The receiver's latency wins the negotiation with the caller's. Half a second keeps packets
  // from being dropped as too late while a busy machine starves one side for a moment.
  g_object_set(source, "uri", uri.c_str(), "latency", kLatencyMs, nullptr);
  // Nothing arrives until a caller connects. With async off, the sink reaches PLAYING without
  // waiting for a first buffer; with sync off, it writes data as it comes instead of by timestamp.
  g_object_set(sink, "location", _recordingPath.c_str(), "sync", FALSE, "async", FALSE, nullptr);
  if (!acceptedStreamId.empty()) {
    // srtsrc asks the "caller-connecting" handler about a caller only when authentication is on.
    // Without an accepted id neither is set up, and no caller is counted as rejected.
    g_object_set(source, "authentication", TRUE, nullptr);
    g_signal_connect(source, "caller-connecting", G_CALLBACK(&StaticHandleCallerConnecting), this);
  }
  gst_bin_add_many(GST_BIN(_pipeline), source, sink, nullptr);
  gst_element_link(source, sink);
  GstPad* pad = gst_element_get_static_pad(sink, "sink");
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &StaticHandleData, this, nullptr);
  gst_object_unref(pad);
  if (gst_element_set_state(_pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    // A constructor that throws gets no destructor call, so the pipeline has to be released here.
    Stop();
    throw std::runtime_error("SRT listener does not start");
  }
}

SrtListener::~SrtListener() {
  Stop();
  std::error_code ignored;
  std::filesystem::remove_all(_folder, ignored);
}

// Going to NULL ends the streaming and closes the file before the last reference is dropped. It
// waits for the streaming threads, so it must not be called from one of the callbacks. The null
// pointer makes a second call do nothing.
void SrtListener::Stop() {
  if (!_pipeline) return;
  gst_element_set_state(_pipeline, GST_STATE_NULL);
  gst_object_unref(_pipeline);
  _pipeline = nullptr;
}

// Each arrival starts a new wait of `quiet`; a wait that passes without one returns true, even if
// no data ever came. The deadline is checked only between waits: with a quiet time of 1 s and a
// timeout of 10 s, a wait begun at 9.9 s can still return true at 10.9 s.
bool SrtListener::WaitUntilQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(_mutex);
  while (std::chrono::steady_clock::now() < deadline) {
    size_t before = _receivedBytes;
    if (!_changed.wait_for(lock, quiet, [&] { return _receivedBytes != before; })) return true;
  }
  return false;
}

size_t SrtListener::ReceivedBytes() const {
  std::lock_guard lock(_mutex);
  return _receivedBytes;
}

bool SrtListener::WaitForBytes(size_t bytes, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(_mutex);
  return _changed.wait_for(lock, timeout, [&] { return _receivedBytes >= bytes; });
}

int SrtListener::RejectedCallerCount() const {
  std::lock_guard lock(_mutex);
  return _rejectedCallers;
}

// Runs on the streaming thread as a buffer reaches the file sink, so bytes are counted just before
// they are written.
GstPadProbeReturn SrtListener::StaticHandleData(GstPad*, GstPadProbeInfo* info, gpointer selfVp) {
  auto* self = static_cast<SrtListener*>(selfVp);
  std::lock_guard lock(self->_mutex);
  self->_receivedBytes += gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info));
  self->_changed.notify_all();
  return GST_PAD_PROBE_OK;
}

// The return value decides whether the caller gets in. A caller that sends no stream id has a null
// pointer here and is refused like one with a wrong id.
gboolean SrtListener::StaticHandleCallerConnecting(GstElement*, gpointer, const gchar* streamId,
                                                   gpointer selfVp) {
  auto* self = static_cast<SrtListener*>(selfVp);
  bool accepted = streamId && self->_acceptedStreamId == streamId;
  if (!accepted) {
    std::lock_guard lock(self->_mutex);
    ++self->_rejectedCallers;
    self->_changed.notify_all();
  }
  return accepted;
}

// --- MediaReceiver ---

std::unique_ptr<MediaReceiver> MediaReceiver::ReadFile(const std::string& path, Container container) {
  std::unique_ptr<MediaReceiver> receiver(new MediaReceiver());
  // The path goes into a quoted string that gst_parse_launch parses, so quotes and backslashes in
  // it must be escaped. The demuxer gets the name "demux", by which Start() finds it.
  gchar* quoted = g_strescape(path.c_str(), nullptr);
  const char* demuxer = container == Container::Flv        ? "flvdemux"
                        : container == Container::Matroska ? "matroskademux"
                                                           : "tsdemux";
  std::string description = std::string("filesrc location=\"") + quoted + "\" ! " + demuxer + " name=demux";
  g_free(quoted);
  receiver->Start(description);
  return receiver;
}

// The wait's result is not passed on: after a timeout or an error the returned stats hold whatever
// was counted until then.
MediaStats MediaReceiver::DecodeFile(const std::string& path, Container container,
                                     std::chrono::milliseconds timeout) {
  auto receiver = ReadFile(path, container);
  receiver->WaitForEndOfStream(timeout);
  return receiver->Stats();
}

void MediaReceiver::Start(const std::string& description) {
  gst_init(nullptr, nullptr);
  GError* error = nullptr;
  _pipeline = gst_parse_launch(description.c_str(), &error);
  // gst_parse_launch can return a pipeline and still set an error, for a problem it could work
  // around. Both cases count as failure here, and the half-built pipeline is released.
  if (!_pipeline || error) {
    std::string message = error ? error->message : "unknown";
    g_clear_error(&error);
    if (_pipeline) gst_object_unref(_pipeline);
    _pipeline = nullptr;
    throw std::runtime_error("receiver pipeline: " + message);
  }
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(_pipeline));
  // The handler runs on whichever thread posts the message, so no main loop is needed. It and the
  // "pad-added" handler are connected before PLAYING, or early errors and pads would be missed.
  gst_bus_set_sync_handler(bus, &StaticHandleBusMessage, this, nullptr);
  gst_object_unref(bus);

  GstElement* demux = gst_bin_get_by_name(GST_BIN(_pipeline), "demux");
  g_signal_connect(demux, "pad-added", G_CALLBACK(&StaticHandlePadAdded), this);
  gst_object_unref(demux);

  if (gst_element_set_state(_pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    Stop();
    throw std::runtime_error("receiver pipeline does not play");
  }
}

MediaReceiver::~MediaReceiver() { Stop(); }

// The pipeline goes to NULL first, which ends the streaming threads and with them the callbacks
// that use this object. Only then are the bus handler and the pipeline let go.
void MediaReceiver::Stop() {
  if (!_pipeline) return;
  gst_element_set_state(_pipeline, GST_STATE_NULL);
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(_pipeline));
  gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
  gst_object_unref(bus);
  gst_object_unref(_pipeline);
  _pipeline = nullptr;
}

MediaStats MediaReceiver::Stats() const {
  std::lock_guard lock(_mutex);
  return _stats;
}

// `predicate` runs with the mutex held, so it must not call Stats() or other methods that lock it.
// It is checked at once and again after each notification.
bool MediaReceiver::WaitFor(const std::function<bool(const MediaStats&)>& predicate,
                            std::chrono::milliseconds timeout) const {
  std::unique_lock lock(_mutex);
  return _changed.wait_for(lock, timeout, [&] { return predicate(_stats); });
}

// An error also ends the wait, since the end of the stream may then never come. The result is
// still true only if the end was reached.
bool MediaReceiver::WaitForEndOfStream(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(_mutex);
  return _changed.wait_for(lock, timeout, [&] { return _endOfStream || _errorQ.has_value(); }) &&
         _endOfStream;
}

std::optional<std::string> MediaReceiver::ErrorQ() const {
  std::lock_guard lock(_mutex);
  return _errorQ;
}

// Runs on the demuxer's thread for each stream it finds. It builds the decoding branch that fits
// the pad's caps; a pad of any other type stays unlinked and is not counted.
void MediaReceiver::StaticHandlePadAdded(GstElement* /*demux*/, GstPad* pad, gpointer selfVp) {
  auto* self = static_cast<MediaReceiver*>(selfVp);
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (!caps) caps = gst_pad_query_caps(pad, nullptr);
  std::string media = gst_structure_get_name(gst_caps_get_structure(caps, 0));
  gst_caps_unref(caps);

  const char* description = nullptr;
  bool video = media == "video/x-h264";
  bool audio = media == "audio/mpeg" || media == "audio/x-opus";
  if (video) {
    // A limit of 0 means no limit. The one demuxer thread feeds both branches, and each sink holds
    // its first buffer until the other has one too; a full queue could block the demuxer before it
    // reaches the other stream. The price is memory for whatever is waiting. The name "parser" is
    // how the video handoff finds the profile.
    description =
        "queue max-size-buffers=0 max-size-bytes=0 max-size-time=0 ! h264parse name=parser ! "
        "avdec_h264 ! "
        "fakesink name=sink sync=false signal-handoffs=true";
  } else if (media == "audio/mpeg") {
    // The fixed F32LE format is what lets the audio handoff divide by sizeof(float). The Opus
    // branch does the same.
    description =
        "queue max-size-buffers=0 max-size-bytes=0 max-size-time=0 ! aacparse ! avdec_aac ! "
        "audioconvert ! audio/x-raw,format=F32LE ! fakesink name=sink sync=false signal-handoffs=true";
  } else if (media == "audio/x-opus") {
    description =
        "queue max-size-buffers=0 max-size-bytes=0 max-size-time=0 ! opusdec ! audioconvert ! "
        "audio/x-raw,format=F32LE ! fakesink name=sink sync=false signal-handoffs=true";
  } else {
    return;
  }
  GError* error = nullptr;
  GstElement* branch = gst_parse_bin_from_description(description, TRUE, &error);
  if (!branch) {
    std::lock_guard lock(self->_mutex);
    self->_errorQ = std::string("receiver branch: ") + (error ? error->message : "unknown");
    g_clear_error(&error);
    self->_changed.notify_all();
    return;
  }
  GstElement* sink = gst_bin_get_by_name(GST_BIN(branch), "sink");
  g_signal_connect(sink, "handoff",
                   video ? G_CALLBACK(&StaticHandleVideoHandoff) : G_CALLBACK(&StaticHandleAudioHandoff),
                   self);
  gst_object_unref(sink);
  if (video || audio) {
    // This pad lies ahead of the branch's queue, so the probe sees packets as they leave the
    // demuxer. It is set before linking, so that the first packet is seen too.
    GstPad* branchSink = gst_element_get_static_pad(branch, "sink");
    gst_pad_add_probe(branchSink, GST_PAD_PROBE_TYPE_BUFFER,
                      video ? &StaticHandleVideoPacket : &StaticHandleAudioPacket, self, nullptr);
    gst_object_unref(branchSink);
  }
  // The bin takes ownership of the branch. Linking comes last, because a branch that is not yet
  // active would refuse the demuxer's first buffers.
  gst_bin_add(GST_BIN(self->_pipeline), branch);
  gst_element_sync_state_with_parent(branch);
  GstPad* branchSink = gst_element_get_static_pad(branch, "sink");
  gst_pad_link(pad, branchSink);
  gst_object_unref(branchSink);
}

GstPadProbeReturn MediaReceiver::StaticHandleVideoPacket(GstPad* /*pad*/, GstPadProbeInfo* info,
                                                         gpointer selfVp) {
  auto* self = static_cast<MediaReceiver*>(selfVp);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  std::lock_guard lock(self->_mutex);
  GstClockTime pts = GST_BUFFER_PTS(buffer);
  // A packet without a timestamp takes that of the packet before it, so its bytes still count in
  // VideoKbps. With none before it, it stays unstamped and is left out of every window.
  if (pts == GST_CLOCK_TIME_NONE && !self->_stats.videoPackets.empty())
    pts = self->_stats.videoPackets.back().first;
  self->_stats.videoPackets.emplace_back(pts, gst_buffer_get_size(buffer));
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn MediaReceiver::StaticHandleAudioPacket(GstPad* /*pad*/, GstPadProbeInfo* info,
                                                         gpointer selfVp) {
  auto* self = static_cast<MediaReceiver*>(selfVp);
  GstClockTime pts = GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info));
  if (pts == GST_CLOCK_TIME_NONE) return GST_PAD_PROBE_OK;
  std::lock_guard lock(self->_mutex);
  // Each packet is compared with the one just before it, not with the latest time so far: stamps
  // of 100, 80 and 90 ms make one setback of 20 ms.
  GstClockTime last = self->_lastAudioPacketPts;
  if (last != GST_CLOCK_TIME_NONE && pts < last) {
    ++self->_stats.audioSetbacks;
    self->_stats.largestAudioSetback = std::max(self->_stats.largestAudioSetback, last - pts);
  }
  self->_lastAudioPacketPts = pts;
  return GST_PAD_PROBE_OK;
}

void MediaReceiver::StaticHandleVideoHandoff(GstElement* /*sink*/, GstBuffer* buffer, GstPad* pad,
                                             gpointer selfVp) {
  auto* self = static_cast<MediaReceiver*>(selfVp);
  GstVideoInfo videoInfo;
  GstCaps* caps = gst_pad_get_current_caps(pad);
  bool haveInfo = caps && gst_video_info_from_caps(&videoInfo, caps);
  if (caps) gst_caps_unref(caps);
  std::optional<uint32_t> id;
  GstMapInfo map;
  // The number is read before the lock is taken, so threads waiting for the stats are not held up
  // by the picture. A picture that can't be mapped or read still counts as decoded, just without a
  // number.
  if (haveInfo && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    id = ReadTestPictureId(map.data, GST_VIDEO_INFO_PLANE_STRIDE(&videoInfo, 0),
                           GST_VIDEO_INFO_WIDTH(&videoInfo), GST_VIDEO_INFO_HEIGHT(&videoInfo));
    gst_buffer_unmap(buffer, &map);
  }
  std::lock_guard lock(self->_mutex);
  MediaStats& stats = self->_stats;
  ++stats.decodedPictures;
  if (id) stats.pictureIds.insert(*id);
  GstClockTime pts = GST_BUFFER_PTS(buffer);
  if (id && pts != GST_CLOCK_TIME_NONE) stats.numberedPictures.emplace_back(pts, *id);
  if (pts != GST_CLOCK_TIME_NONE) {
    if (stats.firstVideoPts == GST_CLOCK_TIME_NONE) stats.firstVideoPts = pts;
    stats.lastVideoPts = pts;
  }
  if (stats.videoProfile.empty()) {
    // The sink's parent is the branch's bin, so this finds the parser of the same branch. The
    // lookup is repeated for each picture until a profile is known.
    GstElement* parser = gst_bin_get_by_name(GST_BIN(GST_ELEMENT_PARENT(GST_PAD_PARENT(pad))), "parser");
    if (parser) {
      GstPad* parserSource = gst_element_get_static_pad(parser, "src");
      if (GstCaps* parserCaps = gst_pad_get_current_caps(parserSource)) {
        if (const gchar* profile = gst_structure_get_string(gst_caps_get_structure(parserCaps, 0), "profile"))
          stats.videoProfile = profile;
        gst_caps_unref(parserCaps);
      }
      gst_object_unref(parserSource);
      gst_object_unref(parser);
    }
  }
  self->_changed.notify_all();
}

void MediaReceiver::StaticHandleAudioHandoff(GstElement* /*sink*/, GstBuffer* buffer, GstPad* pad,
                                             gpointer selfVp) {
  auto* self = static_cast<MediaReceiver*>(selfVp);
  int rate = 0;
  int channels = 0;
  if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
    GstStructure* structure = gst_caps_get_structure(caps, 0);
    gst_structure_get_int(structure, "rate", &rate);
    gst_structure_get_int(structure, "channels", &channels);
    gst_caps_unref(caps);
  }
  // Without a rate and a channel count, bytes can't be turned into samples or time, so the buffer
  // is not counted.
  if (rate <= 0 || channels <= 0) return;
  std::lock_guard lock(self->_mutex);
  MediaStats& stats = self->_stats;
  stats.audioRate = rate;
  // Samples are per channel: 8192 bytes of stereo are 8192 / (4 * 2) = 1024. At 48,000 Hz they
  // move the end of the sound 21,333,333 ns past the buffer's timestamp.
  const int64_t samples = gst_buffer_get_size(buffer) / (sizeof(float) * channels);
  stats.audioSamples += samples;
  if (stats.firstAudioPts == GST_CLOCK_TIME_NONE) stats.firstAudioPts = GST_BUFFER_PTS(buffer);
  if (GST_BUFFER_PTS_IS_VALID(buffer))
    stats.lastAudioEnd = GST_BUFFER_PTS(buffer) + gst_util_uint64_scale_int(samples, GST_SECOND, rate);
  self->_changed.notify_all();
}

GstBusSyncReply MediaReceiver::StaticHandleBusMessage(GstBus* /*bus*/, GstMessage* message,
                                                      gpointer selfVp) {
  auto* self = static_cast<MediaReceiver*>(selfVp);
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    GError* error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    std::lock_guard lock(self->_mutex);
    // The first error is kept, as later ones are often just its consequences.
    if (!self->_errorQ) self->_errorQ = error ? error->message : "error";
    g_clear_error(&error);
    self->_changed.notify_all();
  } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS) {
    std::lock_guard lock(self->_mutex);
    self->_endOfStream = true;
    self->_changed.notify_all();
  }
  // A sync handler that returns GST_BUS_DROP owns the message and has to release it. Dropping also
  // keeps messages from piling up on a bus that nobody reads.
  gst_message_unref(message);
  return GST_BUS_DROP;
}

}  // namespace Tamsel::Testing
