// "whipsink": a GStreamer sink that publishes RTP streams to a WHIP endpoint, for systems whose
// GStreamer has no element of that name.
//
// A bin around webrtcbin. Every request pad "sink_%u" takes one RTP stream (H.264, Opus, …) and
// becomes one send-only transceiver, in the order the pads are requested. Properties:
//   "whip-endpoint"  the endpoint URL; https, or plain http to a loopback address only
//   "timeout"        seconds allowed for each HTTP exchange (the offer and the final DELETE)
// Once every pad carries a stream and ICE gathering is complete, the offer (with an "a=ssrc" line
// for every stream) is POSTed as application/sdp; the endpoint must answer 201 with a Location,
// relative or absolute, and the SDP answer. Leaving PAUSED sends DELETE to that location.
// The streams go out from the connection on, together (WhipSendGate.h): pictures that come before
// it are dropped, each video stream starts at the key frame that its encoder is asked for upstream,
// and the audio, which waits for the connection 0.8 s at most, leaves with the pictures of its
// time. Audio that waits holds its stream's thread: a queue belongs in front of the audio pad.
//
// Messages:
//   STREAM_START  exactly once, when the WebRTC connection is up (the children's own stream-start
//                 messages, which come before any connection exists, are not passed on)
//   ERROR         refused or unreachable endpoint, time-out, unusable answer, ICE or DTLS failure,
//                 and an endpoint that stops sending its RTCP reports while the connection still
//                 looks up. Texts name the endpoint's host, never its URL.
// For a loopback endpoint the ICE agent gathers on 127.0.0.1 (which it skips by default).
#pragma once

#include <gst/gst.h>

namespace Tamsel {

// Makes "whipsink" available in this process: registers our element under that name unless the
// registry already has one. Any thread, any number of times, after gst_init. Returns whether an
// element of that name can now be made.
bool RegisterWhipSinkIfMissing();

// Tests only: does what the sink does once its connection is up, without any session: the send
// gate opens on the element's running time and the video encoders are asked for a key frame.
void OpenWhipSinkSendGateForTesting(GstElement* whipSink);

}  // namespace Tamsel
