// What the device control costs per played-out picture: SendVideoToPlayback wraps the editor's
// buffer and hands it on without touching its pixels, so a 4096x2160 picture should cost what a
// 16x16 one does. Baseline in the same run: a picture the device refuses (no output format yet),
// which costs the size query and the completion round trip alone.
//
//   build/Bench/tamsel_host_frame_handoff_bench
//
// Prints the usual table, then ratios of the medians. Read the ratios, not the absolute times.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "08-HostHandler-Avid/DeviceControl-Avid.h"
#include "08-HostHandler-Avid/HostHandlerTestHost-Avid.h"
#include "ACF/ErrorHelper.h"
#include "BenchMedians.h"

namespace {

using Tamsel::Avid::DeviceControl;

// A host handler that lets every picture go at once (its buffer is then reported complete).
struct DroppingDelegate final : Tamsel::Avid::DeviceControlDelegate {
  void DeviceControl_HandleHardwareAcquiredFlagUpdated(bool) override {}
  void DeviceControl_SetNotificationCallbackQ(HWSDK::IHWSDKNotification*, HWSDK::INotifyParams_TOFCallback*) override {}
  void DeviceControl_HandleVideoFormatSet(HWSDK::IVideo_BasicFormat*) override {}
  void DeviceControl_SetAudioCallbacksQ(HWSDK::IAudio_Callbacks*) override {}
  int64_t DeviceControl_GetTofCount() override { return 0; }
  void DeviceControl_SetVideoPlaybackModeQ(std::optional<Tamsel::VideoPlaybackMode>) override {}
  void DeviceControl_SetAudioCallbacksRunning(bool) override {}
  void DeviceControl_HandleRegisterStreamForSyncStart() override {}
  void DeviceControl_StartVideoPlayback(Tamsel::VideoPlaybackMode) override {}
  void DeviceControl_HandleVideoFrame(Tamsel::VideoFrame&& videoFrame) override {
    Tamsel::VideoFrame dropped(std::move(videoFrame));
  }
  void DeviceControl_HandlePreloadedVideoFrames(std::vector<Tamsel::VideoFrame>&&) override {}
  int64_t DeviceControl_GetVideoUnderrunCount() override { return 0; }
  void DeviceControl_FillOutputMeters(int32_t[2]) override {}
  void DeviceControl_HandleResetBuffers() override {}
  void DeviceControl_AsyncShowConfigureAlert() override {}
  bool DeviceControl_IsControlServerListening() override { return true; }
  void DeviceControl_AsyncShowControlServerUnavailableAlert() override {}
};

struct Device {
  Tamsel::Testing::TestHost host;
  DroppingDelegate delegate;
  ACFPtr<HWSDK::IHw_Control> control;
  ACFPtr<DeviceControl> deviceControl;

  explicit Device(bool setFormat) {
    DeviceControl::AcquireDeviceControl(host.Instance(), host.ErrLog(), host.Unknown(), control.outArg(),
                                        deviceControl.outArg());
    deviceControl->SetDelegateQ(&delegate);
    if (setFormat) {
      auto format = host.MakeFormat(HWSDK::PixelFormat::CbYCrY, HWSDK::ColorSpace::YCbCr_709, 1920, 1080, 25);
      deviceControl->SetOutputFormat(format.get());
    }
  }
  ~Device() {
    deviceControl->SetDelegateQ(nullptr);
    control = nullptr;
    deviceControl = nullptr;
  }
};

void SendPictures(benchmark::State& state, bool setFormat) {
  Device device(setFormat);
  const auto width = static_cast<int32_t>(state.range(0));
  const auto height = static_cast<int32_t>(state.range(1));
  auto buffer = device.host.MakeBuffer(Tamsel::FakeHost::FakePixelFormat::Uyvy709, width, height);
  // The same buffer again and again (nothing here reads its pixels). The fake records every
  // completion until it is recycled, and recycling costs two system calls: now and then is enough
  // to keep the record small without weighing on the figures.
  int64_t sent = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(device.deviceControl->SendVideoToPlayback(buffer.get()));
    if (++sent % 1024 == 0) buffer->Recycle();
  }
}

void BM_HandOff(benchmark::State& state) { SendPictures(state, true); }
void BM_Refused(benchmark::State& state) { SendPictures(state, false); }

BENCHMARK(BM_HandOff)->Args({16, 16})->Args({4096, 2160})->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_Refused)->Args({16, 16})->Repetitions(7)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  const auto medians = Tamsel::Bench::RunBenchmarksForMedians(argc, argv);
  if (!medians) return 1;
  const double small = medians->Of("BM_HandOff/16/16");
  const double large = medians->Of("BM_HandOff/4096/2160");
  const double refused = medians->Of("BM_Refused/16/16");
  if (small > 0 && large > 0 && refused > 0) {
    std::printf("\nhand-off of a 4096x2160 picture / of a 16x16 picture: %.3fx (no pixel work: about 1)\n",
                large / small);
    std::printf("hand-off of a picture / refused picture:               %.3fx\n", small / refused);
  }
  return 0;
}
