// Receiving ends for streaming tests, in-process GStreamer pipelines:
//
// - SrtListener: an SRT listener on loopback that records what a caller sends to a file, counting
//   bytes as they come. It does nothing else while the stream runs, so the sender under test keeps
//   the machine's CPU.
// - MediaReceiver: reads a recorded stream (MPEG-TS from the listener, FLV from nginx, Matroska from
//   the WHIP test endpoint), demuxes and decodes it, and counts what arrived: decoded pictures and
//   the numbers they carry (TestPicture.h, read from the luma plane), decoded audio, the compressed
//   video's bytes over its timestamps, and compressed audio stamped out of order.
#pragma once

#include <gst/gst.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Tamsel::Testing {

struct MediaStats {
  int decodedPictures = 0;          // every decoded picture, repeated ones included
  std::set<uint32_t> pictureIds;    // the distinct numbers read from them
  // Every numbered picture in the order decoded: its timestamp and number. Where a stream froze
  // or skipped, and for how long.
  std::vector<std::pair<GstClockTime, uint32_t>> numberedPictures;
  GstClockTime firstVideoPts = GST_CLOCK_TIME_NONE;
  GstClockTime lastVideoPts = GST_CLOCK_TIME_NONE;
  std::string videoProfile;         // as the parser reports it ("high", "constrained-baseline", ...)
  int64_t audioSamples = 0;         // per channel, after decoding
  int audioRate = 0;
  GstClockTime firstAudioPts = GST_CLOCK_TIME_NONE;
  // Where the latest decoded sound ends on the stream's time line (its timestamp and duration).
  GstClockTime lastAudioEnd = GST_CLOCK_TIME_NONE;
  // Compressed video as it left the demuxer: (timestamp, bytes).
  std::vector<std::pair<GstClockTime, size_t>> videoPackets;
  // Compressed audio packets, as they left the demuxer, stamped earlier than the one before them;
  // and the largest such step back.
  int audioSetbacks = 0;
  GstClockTime largestAudioSetback = 0;

  double AudioSeconds() const { return audioRate ? double(audioSamples) / audioRate : 0.0; }
  // Compressed video bitrate over the packets stamped in [from, to).
  double VideoKbps(GstClockTime from, GstClockTime to) const;
};

class SrtListener {
 public:
  // Listens for one SRT caller on `address`:`port` (a loopback address). With a non-empty
  // `acceptedStreamId`, callers with any other stream id are turned away.
  explicit SrtListener(int port, const std::string& acceptedStreamId = "", const std::string& address = "127.0.0.1");
  // Where the streamer sends a URL that names "localhost": its IPv4 address.
  static constexpr const char* kLocalhostAddress = "127.0.0.1";
  // The receiver's latency (the time it holds packets to put them back in order).
  static constexpr int kLatencyMs = 500;
  ~SrtListener();  // Stop(), and the recording is deleted
  SrtListener(const SrtListener&) = delete;
  SrtListener& operator=(const SrtListener&) = delete;

  size_t ReceivedBytes() const;
  bool WaitForBytes(size_t bytes, std::chrono::milliseconds timeout) const;
  int RejectedCallerCount() const;
  // Waits until nothing has arrived for `quiet` (what the receiver still held in its latency
  // window is then written), at most `timeout`; returns whether the data stopped coming.
  bool WaitUntilQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds timeout) const;
  // Closes the socket; the recording is complete afterwards.
  void Stop();
  const std::string& RecordingPath() const { return _recordingPath; }

 private:
  static GstPadProbeReturn StaticHandleData(GstPad* pad, GstPadProbeInfo* info, gpointer self);
  static gboolean StaticHandleCallerConnecting(GstElement* source, gpointer address,
                                               const gchar* streamId, gpointer self);

  std::string _folder;
  std::string _recordingPath;
  std::string _acceptedStreamId;
  GstElement* _pipeline = nullptr;
  mutable std::mutex _mutex;
  mutable std::condition_variable _changed;
  size_t _receivedBytes = 0;
  int _rejectedCallers = 0;
};

class MediaReceiver {
 public:
  enum class Container { MpegTs, Flv, Matroska };
  // Starts reading the file; WaitForEndOfStream tells when all of it is counted.
  static std::unique_ptr<MediaReceiver> ReadFile(const std::string& path, Container container);
  // Reads the whole file (bounded by `timeout`) and returns what it holds.
  static MediaStats DecodeFile(const std::string& path, Container container,
                               std::chrono::milliseconds timeout = std::chrono::seconds(60));

  ~MediaReceiver();
  MediaReceiver(const MediaReceiver&) = delete;
  MediaReceiver& operator=(const MediaReceiver&) = delete;

  MediaStats Stats() const;
  // Waits until `predicate` holds for the stats, or `timeout` passes; returns whether it held.
  bool WaitFor(const std::function<bool(const MediaStats&)>& predicate,
               std::chrono::milliseconds timeout) const;
  bool WaitForEndOfStream(std::chrono::milliseconds timeout) const;
  std::optional<std::string> ErrorQ() const;
  void Stop();

 private:
  MediaReceiver() = default;
  void Start(const std::string& description);

  static void StaticHandlePadAdded(GstElement* demux, GstPad* pad, gpointer self);
  static void StaticHandleVideoHandoff(GstElement* sink, GstBuffer* buffer, GstPad* pad, gpointer self);
  static void StaticHandleAudioHandoff(GstElement* sink, GstBuffer* buffer, GstPad* pad, gpointer self);
  static GstPadProbeReturn StaticHandleVideoPacket(GstPad* pad, GstPadProbeInfo* info, gpointer self);
  static GstPadProbeReturn StaticHandleAudioPacket(GstPad* pad, GstPadProbeInfo* info, gpointer self);
  static GstBusSyncReply StaticHandleBusMessage(GstBus* bus, GstMessage* message, gpointer self);

  GstElement* _pipeline = nullptr;
  mutable std::mutex _mutex;
  mutable std::condition_variable _changed;
  MediaStats _stats;
  GstClockTime _lastAudioPacketPts = GST_CLOCK_TIME_NONE;
  std::optional<std::string> _errorQ;
  bool _endOfStream = false;
};

}  // namespace Tamsel::Testing
