// What screen capture costs per picture of a 1920x1080 project window, measured in one run under an
// X server the benchmark starts (Xvfb):
//
// - BM_BareShmGetImageAndCopy (the baseline): the least any capture of that window can do, as fast
//   as it goes: the window's pixmap read into shared memory, then copied into a pooled buffer.
// - BM_GuiStreamerCapture/30 and /60: the component itself, capturing the window on its grid for a
//   few seconds at 30 and at 60 pictures per second and handing every picture to a delegate that
//   recycles it, as the muxer does. Reports the rate achieved and the CPU per picture. The
//   /60/2560/1440 and /60/16000/9000 variants capture larger windows, which are scaled down to
//   1920x1080 on the way.
//
// CPU per picture is counted twice: in this process (the plug-in's share), and with the X server's
// share added (which copies the pixmap into shared memory). The summary gives both as ratios of the
// baseline's, and the achieved rate as a ratio of the one asked for.
//
//   build/Bench/tamsel_guistreamer_capture_bench
//
// Machines are shared and noisy: read the ratios, not the absolute times.
#include <benchmark/benchmark.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/composite.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sstream>
#include <thread>
#include <vector>

#include "01-Base1/MainQueue.h"
#include "02-Frame/BufferedVideoFrame.h"
#include "06-Common/GuiStreamer.h"
#include "Support/DesktopServices.h"
#include "Support/TestPicture.h"

namespace {

using namespace Tamsel;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr double kCaptureSeconds = 4.0;

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// User and system time of another process, from /proc.
double OtherProcessCpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // Fields after the command's closing parenthesis: state is field 3, utime 14 and stime 15.
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int index = 3; fields >> field && index <= 15; ++index) {
    if (index == 14 || index == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The bytes of System V shared memory segments mapped into this process: the capture's pictures.
double MappedSharedMemoryBytes() {
  std::ifstream maps("/proc/self/maps");
  double total = 0;
  for (std::string line; std::getline(maps, line);) {
    if (line.find("/SYSV") == std::string::npos) continue;
    unsigned long start = 0;
    unsigned long end = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx", &start, &end) == 2) total += static_cast<double>(end - start);
  }
  return total;
}

// The X server and the editor's project window, shown for the whole run.
class Desktop {
 public:
  static Desktop& Get() {
    static Desktop desktop;
    return desktop;
  }

  bool IsReady() const { return _window != XCB_NONE; }
  pid_t ServerPid() const { return _server.Pid(); }
  xcb_window_t Window() const { return _window; }

  // The project window of that size, in place of the one before.
  void ShowProjectWindow(int width, int height) {
    if (_width == width && _height == height) return;
    xcb_destroy_window(_connection, _window);
    ShowWindow(width, height);
  }

 private:
  Desktop()
      : _server({"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0", "1920x1080x24"}) {
    std::string number = _server.ReadLine(20000);
    if (number.empty()) return;
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    _mainQueue = CreateMainQueueUp();
    _connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(_connection)) return;
    ShowWindow(kWidth, kHeight);
  }

  // A window of ours with a test picture as its background (tiled), drawn by the server itself.
  void ShowWindow(int width, int height) {
    _width = width;
    _height = height;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(_connection)).data;
    xcb_pixmap_t picture = xcb_generate_id(_connection);
    xcb_create_pixmap(_connection, 24, picture, screen->root, kWidth, kHeight);
    std::vector<uint8_t> pixels(Testing::kTestPictureBytes);
    Testing::DrawTestPicture(pixels.data(), 1);
    xcb_gcontext_t gc = xcb_generate_id(_connection);
    xcb_create_gc(_connection, gc, picture, 0, nullptr);
    // In bands of rows: one request holds at most a few megabytes.
    for (int row = 0; row < kHeight; row += 64) {
      int rows = std::min(64, kHeight - row);
      xcb_put_image(_connection, XCB_IMAGE_FORMAT_Z_PIXMAP, picture, gc, kWidth, static_cast<uint16_t>(rows), 0,
                    static_cast<int16_t>(row), 0, 24, static_cast<uint32_t>(rows * kWidth * 4),
                    pixels.data() + static_cast<size_t>(row) * kWidth * 4);
    }
    xcb_free_gc(_connection, gc);
    _window = xcb_generate_id(_connection);
    xcb_create_window(_connection, XCB_COPY_FROM_PARENT, _window, screen->root, 0, 0, static_cast<uint16_t>(width),
                      static_cast<uint16_t>(height), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXMAP, &picture);
    xcb_free_pixmap(_connection, picture);
    uint32_t pid = static_cast<uint32_t>(::getpid());
    const char* pidName = "_NET_WM_PID";
    auto* atom = xcb_intern_atom_reply(
        _connection, xcb_intern_atom(_connection, 0, static_cast<uint16_t>(std::strlen(pidName)), pidName), nullptr);
    xcb_change_property(_connection, XCB_PROP_MODE_REPLACE, _window, atom->atom, XCB_ATOM_CARDINAL, 32, 1, &pid);
    std::free(atom);
    std::string title = "Avid Media Composer - Benchmark";
    xcb_change_property(_connection, XCB_PROP_MODE_REPLACE, _window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<uint32_t>(title.size()), title.data());
    xcb_map_window(_connection, _window);
    std::free(xcb_get_input_focus_reply(_connection, xcb_get_input_focus(_connection), nullptr));
  }

  Testing::SpawnedProcess _server;
  std::unique_ptr<MainQueue> _mainQueue;
  xcb_connection_t* _connection = nullptr;
  xcb_window_t _window = XCB_NONE;
  int _width = 0;
  int _height = 0;
};

struct Figures {
  double fpsAsked = 0;
  double cpuPerFrame = 0;        // seconds, this process
  double serverCpuPerFrame = 0;  // seconds, the X server
  double framesPerSecond = 0;
  double sharedMemoryBytes = 0;  // System V shared memory mapped into this process while capturing
};
std::map<std::string, Figures>& Results() {
  static std::map<std::string, Figures> results;
  return results;
}

void BM_BareShmGetImageAndCopy(benchmark::State& state) {
  Desktop& desktop = Desktop::Get();
  if (!desktop.IsReady()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  desktop.ShowProjectWindow(kWidth, kHeight);
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  xcb_composite_redirect_window(connection, desktop.Window(), XCB_COMPOSITE_REDIRECT_AUTOMATIC);
  xcb_pixmap_t pixmap = xcb_generate_id(connection);
  xcb_composite_name_window_pixmap(connection, desktop.Window(), pixmap);
  size_t byteCount = static_cast<size_t>(kWidth) * kHeight * 4;
  int id = shmget(IPC_PRIVATE, byteCount, IPC_CREAT | 0600);
  void* memory = shmat(id, nullptr, 0);
  xcb_shm_seg_t segment = xcb_generate_id(connection);
  xcb_shm_attach(connection, segment, id, 0);
  std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
  shmctl(id, IPC_RMID, nullptr);

  double cpu = ProcessCpuSeconds();
  double serverCpu = OtherProcessCpuSeconds(desktop.ServerPid());
  auto start = Clock::now();
  int64_t frames = 0;
  for (auto _ : state) {
    std::free(xcb_shm_get_image_reply(
        connection,
        xcb_shm_get_image(connection, pixmap, 0, 0, kWidth, kHeight, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment, 0),
        nullptr));
    VideoFrameBufferSp buffer = ProvideVideoFrameBufferSp();
    buffer->Set2(byteCount, VideoSize{kWidth, kHeight});
    std::memcpy(buffer->GetMutableBytes(), memory, byteCount);
    BufferedVideoFrame(std::move(buffer)).RecycleBufferIfLastUser();
    ++frames;
  }
  Figures& figures = Results()["bare"];
  figures.cpuPerFrame = (ProcessCpuSeconds() - cpu) / frames;
  figures.serverCpuPerFrame = (OtherProcessCpuSeconds(desktop.ServerPid()) - serverCpu) / frames;
  figures.framesPerSecond = frames / std::chrono::duration<double>(Clock::now() - start).count();
  state.counters["cpu_ms_per_frame"] = figures.cpuPerFrame * 1e3;
  state.counters["x_cpu_ms_per_frame"] = figures.serverCpuPerFrame * 1e3;

  xcb_shm_detach(connection, segment);
  shmdt(memory);
  xcb_free_pixmap(connection, pixmap);
  xcb_composite_unredirect_window(connection, desktop.Window(), XCB_COMPOSITE_REDIRECT_AUTOMATIC);
  xcb_disconnect(connection);
}
BENCHMARK(BM_BareShmGetImageAndCopy)->Iterations(240)->Unit(benchmark::kMillisecond)->UseRealTime();

// The muxer's side: counts pictures and recycles them.
class CountingDelegate final : public GuiStreamer::InstanceDelegate {
 public:
  void GuiStreamer_HandleError(GuiStreamer::ErrorKind errorKind, const std::string& message) override {
    std::fprintf(stderr, "capture error %d: %s\n", static_cast<int>(errorKind), message.c_str());
  }
  void GuiStreamer_HandleCaptureStarted() override {
    std::lock_guard lock(_mutex);
    _isStarted = true;
    _changed.notify_all();
  }
  void GuiStreamer_HandleCaptureStopped() override {}
  void GuiStreamer_HandleContentFilterUpdated() override {}
  void GuiStreamer_HandleHostWindowDisplayUidPotentiallyChanged(const std::string&) override {}
  void GuiStreamer_HandleVideoFrame(BufferedVideoFrame videoFrame) override {
    videoFrame.RecycleBufferIfLastUser();
    std::lock_guard lock(_mutex);
    ++_frames;
  }

  bool WaitUntilStarted() {
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, std::chrono::seconds(10), [this] { return _isStarted; });
  }
  int64_t Frames() {
    std::lock_guard lock(_mutex);
    return _frames;
  }

 private:
  std::mutex _mutex;
  std::condition_variable _changed;
  bool _isStarted = false;
  int64_t _frames = 0;
};

void BM_GuiStreamerCapture(benchmark::State& state) {
  Desktop& desktop = Desktop::Get();
  if (!desktop.IsReady()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  const auto fps = static_cast<int>(state.range(0));
  const std::string size = std::to_string(state.range(1)) + "x" + std::to_string(state.range(2));
  desktop.ShowProjectWindow(static_cast<int>(state.range(1)), static_cast<int>(state.range(2)));
  Figures figures;
  for (auto _ : state) {
    CountingDelegate delegate;
    auto instance = GuiStreamer::CreateInstanceUp(&delegate);
    instance->UpdateFps(MakeFpsInfo(1, fps));
    instance->StartStreamingIfNeeded();
    if (!delegate.WaitUntilStarted()) {
      state.SkipWithError("capture did not start");
      return;
    }
    // From the first picture on, the grid is steady.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int64_t frames = delegate.Frames();
    double cpu = ProcessCpuSeconds();
    double serverCpu = OtherProcessCpuSeconds(desktop.ServerPid());
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(kCaptureSeconds));
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    frames = delegate.Frames() - frames;
    figures.cpuPerFrame = (ProcessCpuSeconds() - cpu) / frames;
    figures.serverCpuPerFrame = (OtherProcessCpuSeconds(desktop.ServerPid()) - serverCpu) / frames;
    figures.framesPerSecond = frames / seconds;
    figures.fpsAsked = fps;
    figures.sharedMemoryBytes = MappedSharedMemoryBytes();
    instance.reset();
  }
  Results()[size + " at " + std::to_string(fps)] = figures;
  state.counters["frames_per_s"] = figures.framesPerSecond;
  state.counters["cpu_ms_per_frame"] = figures.cpuPerFrame * 1e3;
  state.counters["x_cpu_ms_per_frame"] = figures.serverCpuPerFrame * 1e3;
  state.counters["shm_mb"] = figures.sharedMemoryBytes / 1e6;
}
BENCHMARK(BM_GuiStreamerCapture)
    ->Args({30, kWidth, kHeight})
    ->Args({60, kWidth, kHeight})
    ->Args({60, 2560, 1440})
    ->Args({60, 16000, 9000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void PrintSummary() {
  const Figures& bare = Results()["bare"];
  if (bare.cpuPerFrame <= 0) return;
  std::printf("\nScreen capture per picture, as ratios of the bare grab and copy of a 1920x1080 window:\n");
  for (const auto& [name, capture] : Results()) {
    if (name == "bare") continue;
    double fps = capture.fpsAsked;
    double total = capture.cpuPerFrame + capture.serverCpuPerFrame;
    double bareTotal = bare.cpuPerFrame + bare.serverCpuPerFrame;
    std::printf("  %s fps: %.2f pictures/s (x%.3f of the rate asked); CPU in the plug-in x%.2f, with the X server x%.2f;"
                " shared memory %.1f MB\n",
                name.c_str(), capture.framesPerSecond, capture.framesPerSecond / fps, capture.cpuPerFrame / bare.cpuPerFrame,
                total / bareTotal, capture.sharedMemoryBytes / 1e6);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  PrintSummary();
  benchmark::Shutdown();
  return 0;
}
