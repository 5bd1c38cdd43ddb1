// The senders that the streaming cost benchmark runs, each in a process of its own (the benchmark
// starts itself again with --child=...), so that the CPU time and memory of the whole process are
// the sender's alone:
//
// - a bare GStreamer pipeline, built from the same element factories with the same properties as
//   the send pipeline, fed through appsrc with the editor's pictures (UYVY 709, or BGRA as they are
//   after conversion) and the same audio; its constant-rate stage gives 60/1 as the send pipeline
//   does, or the source's own rate;
// - the streamer itself, fed through PushFrame with converted (BGRA) frames, as the merge thread
//   feeds it.
//
// Both push numbered pictures (Support/TestPicture.h, drawn anew for every frame, as an editor
// renders every frame) and a tone on an absolute grid at the source's rate until SIGTERM or
// SIGINT, then stop their pipeline, write how long their pushes held the pushing thread (one
// "push times:" line, see PushTimes) and return. Frames are drawn ahead on a thread of their own,
// as the editor's threads make them, so that the pushing thread only pushes, as the muxer's merge
// thread does.
#pragma once

#include <optional>
#include <string>

namespace Tamsel::Bench {

// A frame rate as an exact fraction (29.97 is 30000/1001).
struct FrameRate {
  int numerator = 30000;
  int denominator = 1001;

  double Fps() const { return double(numerator) / denominator; }
  // "29.97", "59.94", "25", "60": whole numbers are exact, others are NTSC rates (n x 1000/1001).
  static bool Parse(const std::string& text, FrameRate* rate);
};

enum class PictureFormat { Bgra, Uyvy709 };

struct BarePipelineOptions {
  PictureFormat input = PictureFormat::Bgra;
  bool constantSixtyOutput = true;  // false: the encoder gets the source's rate
  FrameRate sourceRate;
  std::string uri;                  // srt://127.0.0.1:<port>
};

// How long the pushes of one picture and its audio held the pushing thread, in ms: the streamer's
// PushFrame, or the bare pipeline's copy into its pool's buffer and its two pushes.
struct PushTimes {
  int count = 0;
  double medianMs = 0;
  double p99Ms = 0;
  double maxMs = 0;
  double maxAtS = 0;  // when the longest push began, from the first push

  std::string ToLine() const;
  // The figures of a sender's log, from its "push times:" line.
  static std::optional<PushTimes> FromLog(const std::string& logPath);
};

// Stream until a signal; answer the process's exit code.
int RunBarePipelineSender(const BarePipelineOptions& options);
int RunStreamerSender(const FrameRate& sourceRate, const std::string& uri);

}  // namespace Tamsel::Bench
