// Speed of turning one 1920x1080 UYVY picture of the editor into a pooled 1920x1080 BGRA frame,
// beside libyuv's own UYVYToARGB and a plain copy of the picture's 8 MB, measured in the same run.
//
//   build/Bench/tamsel_frame_conversion_bench
//
// Prints the usual table, then the conversion's cost as ratios of the two baselines (medians of the
// repetitions, run interleaved). Machines are shared and noisy: read the ratios, not the absolute
// times.
#include <benchmark/benchmark.h>
#include <libyuv/convert_argb.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "02-Frame/BufferedVideoFrame.h"
#include "02-Frame/VideoFrameBufferFuncs-Avid.h"
#include "BenchMedians.h"
#include "FakeHost/FakeVideoBuffer.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr size_t kUyvyByteCount = size_t{kWidth} * kHeight * 2;
constexpr size_t kBgraByteCount = size_t{kWidth} * kHeight * 4;

ACFPtr<Tamsel::FakeHost::FakeVideoBuffer> MakeHostPicture() {
  auto host = Tamsel::FakeHost::MakeFake<Tamsel::FakeHost::FakeVideoBuffer>(
      Tamsel::FakeHost::FakePixelFormat::Uyvy709, kWidth, kHeight);
  uint8_t* pixels = host->Pixels();
  for (size_t i = 0; i < kUyvyByteCount; ++i) pixels[i] = static_cast<uint8_t>(i * 13 + i / 7680);
  return host;
}

void BM_ConvertHostUyvyToPooledFrame(benchmark::State& state) {
  auto host = MakeHostPicture();
  for (auto _ : state) {
    Tamsel::BufferedVideoFrame frame(Tamsel::Make_VideoFrameBufferSp_From_HostVideoBuffer(
        Tamsel::SupportedVideoFormat::CbYCrY_709, host.get(), {kWidth, kHeight}, 1));
    benchmark::DoNotOptimize(frame.GetBuffer().GetBytes());
    frame.RecycleBufferIfLastUser();  // as the muxer does once the frame is sent
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBgraByteCount));
}

void BM_LibyuvUYVYToARGB(benchmark::State& state) {
  auto host = MakeHostPicture();
  std::vector<uint8_t> output(kBgraByteCount);
  for (auto _ : state) {
    libyuv::UYVYToARGB(host->Pixels(), kWidth * 2, output.data(), kWidth * 4, kWidth, kHeight);
    benchmark::DoNotOptimize(output.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBgraByteCount));
}

void BM_Memcpy8MB(benchmark::State& state) {
  std::vector<uint8_t> source(kBgraByteCount, 1);
  std::vector<uint8_t> destination(kBgraByteCount);
  for (auto _ : state) {
    std::memcpy(destination.data(), source.data(), kBgraByteCount);
    benchmark::DoNotOptimize(destination.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBgraByteCount));
}

BENCHMARK(BM_ConvertHostUyvyToPooledFrame)->Unit(benchmark::kMicrosecond)->Repetitions(7);
BENCHMARK(BM_LibyuvUYVYToARGB)->Unit(benchmark::kMicrosecond)->Repetitions(7);
BENCHMARK(BM_Memcpy8MB)->Unit(benchmark::kMicrosecond)->Repetitions(7);

}  // namespace

int main(int argc, char** argv) {
  // Repetitions of the three run in random interleaved order, so that a change of load on the
  // machine during the run weighs on all of them alike. A flag given on the command line wins.
  const auto medians =
      Tamsel::Bench::RunBenchmarksForMedians(argc, argv, {"--benchmark_enable_random_interleaving=true"});
  if (!medians) return 1;

  const double conversion = medians->Of("BM_ConvertHostUyvyToPooledFrame");
  const double libyuv = medians->Of("BM_LibyuvUYVYToARGB");
  const double memcpy8 = medians->Of("BM_Memcpy8MB");
  if (conversion > 0 && libyuv > 0 && memcpy8 > 0) {
    std::printf("\nconversion into a pooled frame / libyuv UYVYToARGB: %.3fx (target at most 1.15x)\n",
                conversion / libyuv);
    std::printf("conversion into a pooled frame / memcpy of 8 MB:     %.3fx\n", conversion / memcpy8);
    std::printf("libyuv UYVYToARGB / memcpy of 8 MB:                  %.3fx\n", libyuv / memcpy8);
  }
  return 0;
}
