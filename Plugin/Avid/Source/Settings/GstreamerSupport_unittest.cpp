#include "Settings/GstreamerSupport.h"

#include <fcntl.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "Support/Threads.h"

namespace Tamsel {
namespace {

constexpr const char* kLoopThreadOsName = "Tamsel:Gstreame";

long CountLoopThreads(const std::vector<std::string>& names) {
  return std::count(names.begin(), names.end(), kLoopThreadOsName);
}

// The threads of the process once every loop thread has ended, or after a patience that a
// thread which really stays outlasts: the threads joined a moment ago may still be listed.
std::vector<std::string> ListThreadNamesOnceNoLoopThreadIsLeft() {
  return Testing::ListThreadNamesOnceSettled([](const auto& names) { return CountLoopThreads(names) == 0; });
}

std::string Join(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

// Runs a pipeline to its end and returns the kernel name of the thread that dispatched its bus
// watch, which must be the loop thread of GStreamer support.
std::string RunPipelineAndGetBusWatchThreadName() {
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch("fakesrc num-buffers=3 ! fakesink", &error);
  EXPECT_NE(pipeline, nullptr) << (error ? error->message : "");
  if (!pipeline) return {};
  std::promise<std::string> dispatchedOn;
  GstBus* bus = gst_element_get_bus(pipeline);
  guint watchId = gst_bus_add_watch(
      bus,
      [](GstBus*, GstMessage* message, gpointer userData) -> gboolean {
        // The watch stays until the test removes it; end of stream comes once.
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS) {
          static_cast<std::promise<std::string>*>(userData)->set_value(Testing::CurrentThreadName());
        }
        return G_SOURCE_CONTINUE;
      },
      &dispatchedOn);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  auto future = dispatchedOn.get_future();
  std::string name = future.wait_for(std::chrono::seconds(20)) == std::future_status::ready
                         ? future.get()
                         : std::string("(no end of stream)");
  gst_element_set_state(pipeline, GST_STATE_NULL);
  g_source_remove(watchId);
  gst_object_unref(bus);
  gst_object_unref(pipeline);
  return name;
}

TEST(GstreamerSupportTest, BusWatchesRunOnTheLoopThreadOfEachInstance) {
  for (int round = 0; round < 2; ++round) {
    auto support = CreateGstreamerSupportUp();
    EXPECT_TRUE(gst_is_initialized());
    EXPECT_EQ(RunPipelineAndGetBusWatchThreadName(), kLoopThreadOsName) << "round " << round;
  }
  EXPECT_EQ(CountLoopThreads(ListThreadNamesOnceNoLoopThreadIsLeft()), 0);
}

TEST(GstreamerSupportTest, ImmediateDestructionLeavesNoThreadBehind) {
  // Warm up once, so that threads which GStreamer or GLib start for themselves are counted.
  CreateGstreamerSupportUp().reset();
  std::vector<std::string> threadsBefore = ListThreadNamesOnceNoLoopThreadIsLeft();
  for (int cycle = 0; cycle < 50; ++cycle) {
    // Destroyed at once: the quit request often comes before the loop runs.
    CreateGstreamerSupportUp().reset();
  }
  std::vector<std::string> threadsAfter = Testing::ListThreadNamesOnceSettled([&](const auto& names) {
    return CountLoopThreads(names) == 0 && names.size() == threadsBefore.size();
  });
  EXPECT_EQ(CountLoopThreads(threadsAfter), 0);
  EXPECT_EQ(threadsAfter.size(), threadsBefore.size())
      << "before: " << Join(threadsBefore) << "; after: " << Join(threadsAfter);
}

TEST(GstreamerSupportTest, DestructionEndsTheLoopWhileAnotherThreadIteratesTheDefaultContext) {
  // A thread that dispatches the default context itself (for a moment, between the loop's
  // iterations) must not swallow the request that ends the loop.
  std::atomic<bool> stop{false};
  std::thread iterator([&] {
    while (!stop) g_main_context_iteration(nullptr, FALSE);
  });
  for (int cycle = 0; cycle < 20; ++cycle) CreateGstreamerSupportUp().reset();
  stop = true;
  iterator.join();
  EXPECT_EQ(CountLoopThreads(ListThreadNamesOnceNoLoopThreadIsLeft()), 0);
}

// Whatever GST_DEBUG asks for, nothing of GStreamer's debug log reaches stderr once the support is
// made. Runs in a fresh process, because GStreamer reads GST_DEBUG when it is initialised.
TEST(GstreamerSupportDeathTest, DebugLogReachesNoOutput) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("GST_DEBUG", "*:9", 1);
        char path[] = "/tmp/tamsel-gst-stderr-XXXXXX";
        int fd = ::mkstemp(path);
        ::dup2(fd, STDERR_FILENO);
        auto support = CreateGstreamerSupportUp();
        off_t start = ::lseek(fd, 0, SEEK_END);
        // Work that logs at every level, warnings and errors included.
        GstElement* missing = gst_element_factory_make("tamsel-no-such-element", nullptr);
        RunPipelineAndGetBusWatchThreadName();
        GST_ERROR("an error from the default category");
        support.reset();
        std::ifstream file(path);
        file.seekg(start);
        std::string line;
        int foreignLines = 0;
        while (std::getline(file, line)) {
          // The plug-in's own lines start with the thread id; anything else is GStreamer's.
          if (line.rfind("[0x", 0) != 0) ++foreignLines;
        }
        ::unlink(path);
        std::exit(missing == nullptr && foreignLines == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// GStreamer's default allocator belongs to the process: one that the editor set before the plug-in
// started is still the default afterwards. Runs in a fresh process, where GStreamer starts here.
TEST(GstreamerSupportDeathTest, TheDefaultAllocatorThatTheEditorSetStays) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        gst_init(nullptr, nullptr);
        // The editor's own allocator: one more of the system-memory kind.
        GstAllocator* systemMemory = gst_allocator_find(GST_ALLOCATOR_SYSMEM);
        auto* editors = GST_ALLOCATOR(g_object_new(G_OBJECT_TYPE(systemMemory), nullptr));
        gst_object_ref_sink(editors);
        gst_allocator_set_default(GST_ALLOCATOR(gst_object_ref(editors)));

        auto support = CreateGstreamerSupportUp();
        RunPipelineAndGetBusWatchThreadName();
        GstAllocator* defaultAfter = gst_allocator_find(nullptr);
        std::exit(defaultAfter == editors ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace Tamsel
