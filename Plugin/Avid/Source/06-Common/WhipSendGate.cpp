#include "06-Common/WhipSendGate.h"

#include <algorithm>

namespace Tamsel::Whip {

namespace {

using Kind = SendGate::Verdict::Kind;

SendGate::Verdict Drop() { return {Kind::Drop}; }
SendGate::Verdict Send() { return {Kind::Send}; }
SendGate::Verdict WaitUntil(GstClockTime time) { return {Kind::Wait, time}; }

}  // namespace

void SendGate::Reset() {
  _sendFrom = GST_CLOCK_TIME_NONE;
  _firstPicture = GST_CLOCK_TIME_NONE;
  for (auto& [id, stream] : _streams) stream = Stream{stream.video};
}

void SendGate::AddStream(int id, bool video) {
  auto [entry, added] = _streams.try_emplace(id, Stream{video});
  if (!added && entry->second.video != video) entry->second = Stream{video};
}

void SendGate::RemoveStream(int id) { _streams.erase(id); }

void SendGate::Open(GstClockTime now) { _sendFrom = GST_CLOCK_TIME_IS_VALID(now) ? now : 0; }

SendGate::Verdict SendGate::JudgeVideo(int id, GstClockTime runningTime, bool startsKeyFrame, bool endsPicture) {
  auto found = _streams.find(id);
  if (found == _streams.end() || !GST_CLOCK_TIME_IS_VALID(_sendFrom)) return Drop();
  Stream& stream = found->second;
  if (!GST_CLOCK_TIME_IS_VALID(runningTime)) runningTime = stream.sending ? stream.lastPicture : _sendFrom;
  if (!stream.sending) {
    if (!startsKeyFrame) return Drop();
    stream.sending = true;
    stream.lastPicture = runningTime;
    stream.lastPictureWhole = endsPicture;
    if (!GST_CLOCK_TIME_IS_VALID(_firstPicture)) _firstPicture = runningTime;
  } else if (runningTime > stream.lastPicture) {
    stream.pictureDuration = runningTime - stream.lastPicture;
    stream.lastPicture = runningTime;
    stream.lastPictureWhole = endsPicture;
  } else if (runningTime == stream.lastPicture && endsPicture) {
    stream.lastPictureWhole = true;
  }
  return Send();
}

SendGate::Verdict SendGate::JudgeAudio(int id, GstClockTime runningTime, GstClockTime now) {
  auto found = _streams.find(id);
  if (found == _streams.end()) return Drop();
  Stream& stream = found->second;
  // Without a clock, or without a time, nothing can be waited for.
  const GstClockTime latest = GST_CLOCK_TIME_IS_VALID(runningTime) ? runningTime + kMaxAudioHold : GST_CLOCK_TIME_NONE;
  const bool late = !GST_CLOCK_TIME_IS_VALID(now) || !GST_CLOCK_TIME_IS_VALID(latest) || now >= latest;
  // Before the connection the sound waits for pictures that may still go with it.
  if (!GST_CLOCK_TIME_IS_VALID(_sendFrom)) return late ? Drop() : WaitUntil(latest);
  if (!GST_CLOCK_TIME_IS_VALID(runningTime)) return Send();
  if (!stream.sending) {
    // The sound starts with the first picture; without video, at the connection.
    GstClockTime start = HasVideo() ? _firstPicture : _sendFrom;
    if (!GST_CLOCK_TIME_IS_VALID(start)) return late ? Drop() : WaitUntil(latest);
    if (runningTime < start) return Drop();
    stream.sending = true;
  }
  GstClockTime pictures = PicturesSentUntil();
  if (!HasVideo() || late || (GST_CLOCK_TIME_IS_VALID(pictures) && pictures > runningTime)) return Send();
  return WaitUntil(latest);
}

GstClockTime SendGate::PicturesSentUntil() const {
  GstClockTime until = GST_CLOCK_TIME_NONE;
  for (const auto& [id, stream] : _streams) {
    if (!stream.video || !stream.sending) continue;
    // A picture lasts until the next one; the first, as long as no second has told how long, an
    // instant. One still on its way covers nothing yet.
    GstClockTime end = stream.lastPicture;
    if (stream.lastPictureWhole) end += std::max<GstClockTime>(stream.pictureDuration, 1);
    until = GST_CLOCK_TIME_IS_VALID(until) ? std::min(until, end) : end;
  }
  return until;
}

bool SendGate::HasVideo() const {
  return std::any_of(_streams.begin(), _streams.end(), [](const auto& entry) { return entry.second.video; });
}

}  // namespace Tamsel::Whip
