// What live streaming costs, measured in one run:
//
// - BM_EncodePreset: 1080p BGRA pictures through the send pipeline's converter and x264 (the
//   pipeline's settings, each speed preset) as fast as they go, on the cores the process is
//   pinned to (TAMSEL_BENCH_CORES, default 2). Reports pictures per second, CPU per picture and the
//   profile that came out; the summary gives each preset's speed as a ratio of ultrafast's and
//   whether it holds 60 pictures per second.
// - BM_StreamOverSrt: the send pipeline itself, streaming numbered 1080p pictures with audio in
//   real time to an SRT listener on loopback for a few seconds, at 60 and at 30 pictures per
//   second; then the recording is decoded. Reports CPU seconds per streamed second, the frame rate
//   that arrived, and the video bitrate measured against the one set. The /1 variant runs the
//   constant-rate stage as an averaging videorate (the settings it had before), for comparison.
//
//   build/Bench/tamsel_streaming_bench
//
// Machines are shared and noisy: read the ratios, not the absolute times.
#include <benchmark/benchmark.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <sched.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "06-Common/StreamerPipeline.h"
#include "Support/FreePort.h"
#include "Support/MediaReceiver.h"
#include "Support/TestPicture.h"

namespace {

using namespace Tamsel;

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

const std::vector<GstBuffer*>& TestPictures() {
  static std::vector<GstBuffer*> pictures = [] {
    std::vector<GstBuffer*> result;
    for (uint32_t id = 0; id < 8; ++id) {
      GstBuffer* buffer = gst_buffer_new_allocate(nullptr, Testing::kTestPictureBytes, nullptr);
      GstMapInfo map;
      gst_buffer_map(buffer, &map, GST_MAP_WRITE);
      Testing::DrawTestPicture(map.data, id);
      gst_buffer_unmap(buffer, &map);
      result.push_back(buffer);
    }
    return result;
  }();
  return pictures;
}

std::map<std::string, double>& PresetFps() {
  static std::map<std::string, double> fps;
  return fps;
}

const char* kPresets[] = {"ultrafast", "superfast", "veryfast", "faster"};

void BM_EncodePreset(benchmark::State& state) {
  const char* preset = kPresets[state.range(0)];
  constexpr int kPictures = 120;
  double pictures = 0, seconds = 0, cpu = 0;
  std::string profile;
  for (auto _ : state) {
    std::string description =
        std::string("appsrc name=source format=time caps=video/x-raw,format=BGRA,width=1920,height=1080,"
                    "framerate=60/1 ! videoconvertscale ! video/x-raw,format=NV12 ! "
                    "x264enc name=encoder bframes=0 key-int-max=25 tune=zerolatency bitrate=2500 speed-preset=") +
        preset + " ! fakesink name=sink sync=false";
    GstElement* pipeline = gst_parse_launch(description.c_str(), nullptr);
    GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline), "source");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    double cpuStart = CpuSeconds();
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kPictures; ++i) {
      GstBuffer* picture = gst_buffer_copy(TestPictures()[i % 8]);
      GST_BUFFER_PTS(picture) = gst_util_uint64_scale(i, GST_SECOND, 60);
      GST_BUFFER_DURATION(picture) = GST_SECOND / 60;
      gst_app_src_push_buffer(GST_APP_SRC(source), picture);
    }
    gst_app_src_end_of_stream(GST_APP_SRC(source));
    GstBus* bus = gst_element_get_bus(pipeline);
    gst_message_unref(gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND,
                                                 GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu += CpuSeconds() - cpuStart;
    pictures += kPictures;
    GstElement* encoder = gst_bin_get_by_name(GST_BIN(pipeline), "encoder");
    GstPad* pad = gst_element_get_static_pad(encoder, "src");
    if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
      const gchar* text = gst_structure_get_string(gst_caps_get_structure(caps, 0), "profile");
      profile = text ? text : "";
      gst_caps_unref(caps);
    }
    gst_object_unref(pad);
    gst_object_unref(encoder);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(source);
    gst_object_unref(pipeline);
  }
  state.counters["pictures_per_s"] = pictures / seconds;
  state.counters["cpu_ms_per_picture"] = 1000 * cpu / pictures;
  PresetFps()[preset] = pictures / seconds;
  state.SetLabel(profile);
}
BENCHMARK(BM_EncodePreset)->DenseRange(0, 3)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Streams for real to a listener and decodes what it recorded.
void BM_StreamOverSrt(benchmark::State& state) {
  const double fps = static_cast<double>(state.range(0));
  const bool averagingVideoRate = state.range(1) != 0;
  constexpr int kVideoBitrate = 2500;
  constexpr double kSeconds = 5.0;
  double cpuPerSecond = 0, arrivedFps = 0, kbps = 0;
  for (auto _ : state) {
    int port = Testing::PickFreeLoopbackPort(true);
    Testing::SrtListener listener(port);
    auto pipeline = StreamerNs::CreatePipelineUp(StreamerNs::EffectiveVideoEncoderKind::H264Hardware,
                                                 kVideoBitrate, fps, 160, 100,
                                                 "srt://127.0.0.1:" + std::to_string(port),
                                                 StreamKeyProtocol::Srt, false);
    GstElement* element = GST_ELEMENT(pipeline->GetGstPipeline());
    if (averagingVideoRate) {
      GstElement* videoRate = gst_bin_get_by_name(GST_BIN(element), "streamer-videoRate");
      g_object_set(videoRate, "average-period", guint64{1000000}, "max-duplication-time", guint64{GST_SECOND}, nullptr);
      gst_object_unref(videoRate);
    }
    gst_element_set_state(element, GST_STATE_PLAYING);
    gst_element_get_state(element, nullptr, nullptr, 5 * GST_SECOND);

    const int count = static_cast<int>(kSeconds * fps);
    double cpuStart = CpuSeconds();
    auto start = std::chrono::steady_clock::now();
    GstClockTime base = GST_CLOCK_TIME_NONE;
    int64_t samples = 0;
    for (int i = 0; i < count; ++i) {
      std::this_thread::sleep_until(start + std::chrono::duration<double>(i / fps));
      GstClockTime runningTime = gst_element_get_current_running_time(element);
      if (base == GST_CLOCK_TIME_NONE) base = runningTime;
      GstBuffer* picture = gst_buffer_new_allocate(nullptr, Testing::kTestPictureBytes, nullptr);
      GstMapInfo map;
      gst_buffer_map(picture, &map, GST_MAP_WRITE);
      Testing::DrawTestPicture(map.data, static_cast<uint32_t>(i));
      gst_buffer_unmap(picture, &map);
      GST_BUFFER_PTS(picture) = GST_BUFFER_DTS(picture) = runningTime;
      gst_app_src_push_buffer(GST_APP_SRC(pipeline->GetVideoSource()), picture);
      int frameSamples = static_cast<int>(std::llround((i + 1) * 48000 / fps) - std::llround(i * 48000 / fps));
      GstBuffer* audio = gst_buffer_new_allocate(nullptr, frameSamples * 8, nullptr);
      gst_buffer_memset(audio, 0, 0, frameSamples * 8);
      GST_BUFFER_PTS(audio) = base + gst_util_uint64_scale(samples, GST_SECOND, 48000);
      GST_BUFFER_DURATION(audio) = gst_util_uint64_scale(frameSamples, GST_SECOND, 48000);
      samples += frameSamples;
      gst_app_src_push_buffer(GST_APP_SRC(pipeline->GetAudioSource()), audio);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    double streamed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpuPerSecond += (CpuSeconds() - cpuStart) / streamed;
    gst_element_set_state(element, GST_STATE_NULL);
    listener.Stop();

    Testing::MediaStats stats =
        Testing::MediaReceiver::DecodeFile(listener.RecordingPath(), Testing::MediaReceiver::Container::MpegTs);
    // Pictures and bitrate over the steady middle of the stream.
    GstClockTime from = stats.firstVideoPts + GST_SECOND;
    GstClockTime to = stats.firstVideoPts + static_cast<GstClockTime>((kSeconds - 1) * GST_SECOND);
    arrivedFps += stats.pictureIds.size() / kSeconds;
    kbps += stats.VideoKbps(from, to);
  }
  double n = static_cast<double>(state.iterations());
  state.counters["cpu_s_per_streamed_s"] = cpuPerSecond / n;
  state.counters["distinct_pictures_per_s"] = arrivedFps / n;
  state.counters["video_kbps"] = kbps / n;
  state.counters["kbps_vs_setting"] = kbps / n / kVideoBitrate;
}
BENCHMARK(BM_StreamOverSrt)
    ->Args({60, 0})
    ->Args({30, 0})
    ->Args({30, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Pin the process (and every thread it starts later) to the first N cores it may use.
  int cores = std::getenv("TAMSEL_BENCH_CORES") ? std::atoi(std::getenv("TAMSEL_BENCH_CORES")) : 2;
  cpu_set_t allowed;
  if (cores > 0 && sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
    cpu_set_t pinned;
    CPU_ZERO(&pinned);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cores; ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) {
        CPU_SET(cpu, &pinned);
        ++taken;
      }
    }
    sched_setaffinity(0, sizeof(pinned), &pinned);
    std::printf("Pinned to %d cores\n", cores);
  }
  gst_init(&argc, &argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  double baseline = PresetFps()["ultrafast"];
  std::printf("\nx264 at 1080p on %d cores (speed as a ratio of ultrafast; 60 pictures/s needed):\n", cores);
  for (const char* preset : kPresets) {
    double fps = PresetFps()[preset];
    std::printf("  %-10s %6.1f pictures/s  x%.2f  %s\n", preset, fps, baseline > 0 ? fps / baseline : 0.0,
                fps >= 60 ? "holds 60" : "below 60");
  }
  benchmark::Shutdown();
  return 0;
}
