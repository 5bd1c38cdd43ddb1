// When the streams of a WHIP session may go to webrtcbin, so that a receiver at its defaults gets
// the sound with its pictures.
//
// A receiver places each stream on its time line as its packets arrive, and only lines the streams
// up once the sender's reports have come, by moving one of them: whatever leaves the sender out of
// step shows at the receiver as sound ahead of its pictures, then as a jump in the sound's
// timestamps. So:
// - Nothing goes before the connection is up (Open). Until then webrtcbin would hold the first
//   packet of every stream, and the queues before it the seconds that the exchange and the
//   handshake take, all of which would leave stale, in one burst. The sound waits meanwhile,
//   kMaxAudioHold at most, rather than being dropped: the first picture may be older than the
//   connection (below), and its sound must still be there when it goes.
// - Each video stream starts at its first key frame after the connection (the caller asks the
//   encoders to make the next picture they encode one). That picture is not stale although it may
//   be stamped before the connection: an encoder that fell behind at its start runs that far behind
//   the clock for a while, and every picture after it leaves as late. Waiting for a key frame
//   stamped at the connection would hold the pictures back by as much (hundreds of milliseconds on
//   a busy machine).
// - The audio starts at the first picture sent, and every audio packet leaves once the picture of
//   its time has left, as a muxer interleaves them: a picture takes longer to encode than its
//   sound. A stalled encoder holds the sound back by kMaxAudioHold at most. A picture has left
//   with its last packet: a stop that cuts a picture short ends its sound with the pictures before
//   it, which is where the receiver's pictures end.
// - A stream counts from the moment its pad says what it carries (AddStream, from its caps) to the
//   moment the pad goes (RemoveStream): a video stream holds the sound back before its first
//   packet, and a packet of a stream that is gone is dropped and changes nothing.
//
// Times are running times of the pipeline. Plain value type; the caller serialises access.
#pragma once

#include <gst/gst.h>

#include <map>

namespace Tamsel::Whip {

class SendGate {
 public:
  // Longer than a busy machine takes to encode a key frame, and within the second that the send
  // pipeline's queues keep, so that the sound waiting for a stalled encoder is not dropped before
  // the sink. Before the connection, how long the sound is kept for the first picture.
  static constexpr GstClockTime kMaxAudioHold = 800 * GST_MSECOND;

  struct Verdict {
    enum class Kind { Drop, Send, Wait };
    Kind kind = Kind::Drop;
    // Wait: the running time by which to judge the packet again at the latest (sooner when a
    // picture has been sent).
    GstClockTime waitUntil = GST_CLOCK_TIME_NONE;
  };

  // A new session: nothing goes until Open. The streams stay.
  void Reset();
  // Stream `stream` carries video (or audio) from now on. A stream's packets are dropped until it
  // is added.
  void AddStream(int stream, bool video);
  // The stream's pad is gone: its packets are dropped, and the sound no longer waits for it.
  void RemoveStream(int stream);
  // The connection is up; `now` is the pipeline's running time, or none without a clock (the
  // streams then start at once).
  void Open(GstClockTime now);

  // A packet of video stream `stream` stamped `runningTime`; `startsKeyFrame` when it is the
  // first packet of a key frame, `endsPicture` when it is the last of its picture. A packet
  // without a time counts as of the present.
  Verdict JudgeVideo(int stream, GstClockTime runningTime, bool startsKeyFrame, bool endsPicture);
  // A packet of audio stream `stream` stamped `runningTime`, while the pipeline is at `now`.
  Verdict JudgeAudio(int stream, GstClockTime runningTime, GstClockTime now);

 private:
  struct Stream {
    bool video = false;
    bool sending = false;
    GstClockTime lastPicture = GST_CLOCK_TIME_NONE;  // video: the latest picture sent
    bool lastPictureWhole = false;                   // video: its last packet has gone too
    GstClockTime pictureDuration = 0;                // video: from the latest two pictures
  };

  // Where the pictures sent so far end, in the slowest video stream that sends; none before the
  // first picture.
  GstClockTime PicturesSentUntil() const;
  bool HasVideo() const;

  GstClockTime _sendFrom = GST_CLOCK_TIME_NONE;  // none until Open
  GstClockTime _firstPicture = GST_CLOCK_TIME_NONE;
  std::map<int, Stream> _streams;
};

}  // namespace Tamsel::Whip
