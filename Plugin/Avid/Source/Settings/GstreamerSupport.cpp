#include "Settings/GstreamerSupport.h"

#include <gst/gst.h>

#include <mutex>
#include <thread>

#include "01-Base1/Check.h"
#include "01-Base1/MiscFuncs2-Linux.h"

namespace Tamsel {

class GstreamerSupportImp : public virtual GstreamerSupport {
 public:
  GstreamerSupportImp();
  ~GstreamerSupportImp() override;

  GstreamerSupportImp(const GstreamerSupportImp&) = delete;
  GstreamerSupportImp& operator=(const GstreamerSupportImp&) = delete;

  static void StaticPrintLog(GstDebugCategory* category, GstDebugLevel level, const gchar* file,
                             const gchar* function, gint line, GObject* object,
                             GstDebugMessage* message, gpointer userData) noexcept;

 private:
  static void InitGstreamerOnce();
  static gboolean StaticQuitLoop(gpointer userData) noexcept;
  void LoopThread_Run();

  static std::once_flag sFlag;

  GMainLoop* _mainLoop = nullptr;
  std::thread _loopThread;
};

std::once_flag GstreamerSupportImp::sFlag;

GstreamerSupportImp::GstreamerSupportImp() {
  InitGstreamerOnce();
  _mainLoop = g_main_loop_new(nullptr, FALSE);
  _loopThread = std::thread([this] { LoopThread_Run(); });
}

GstreamerSupportImp::~GstreamerSupportImp() {
  // g_main_loop_quit() on a loop that has not reached g_main_loop_run() yet is forgotten once
  // it does, so the quit is delivered from inside the loop instead: an idle source on the
  // default context that only acts once this loop is the one running it.
  g_idle_add_full(G_PRIORITY_HIGH, &GstreamerSupportImp::StaticQuitLoop, _mainLoop, nullptr);
  _loopThread.join();
  g_main_loop_unref(_mainLoop);
}

void GstreamerSupportImp::InitGstreamerOnce() {
  std::call_once(sFlag, [] {
    gst_init(nullptr, nullptr);
    gst_debug_set_active(FALSE);
    gst_debug_add_log_function(&GstreamerSupportImp::StaticPrintLog, nullptr, nullptr);
    // Removes GStreamer's own log function (the one that writes to stderr), whatever GST_DEBUG
    // asked for: GStreamer's debug log goes nowhere.
    gst_debug_remove_log_function(nullptr);
    gst_debug_set_default_threshold(GST_LEVEL_FIXME);
  });
}

void GstreamerSupportImp::StaticPrintLog(GstDebugCategory*, GstDebugLevel, const gchar*,
                                         const gchar*, gint, GObject*, GstDebugMessage*,
                                         gpointer) noexcept {}

gboolean GstreamerSupportImp::StaticQuitLoop(gpointer userData) noexcept {
  auto* mainLoop = static_cast<GMainLoop*>(userData);
  // Another thread iterating the default context may dispatch this before the loop thread has
  // entered g_main_loop_run(); the source then stays until the loop itself runs it.
  if (!g_main_loop_is_running(mainLoop)) return G_SOURCE_CONTINUE;
  g_main_loop_quit(mainLoop);
  return G_SOURCE_REMOVE;
}

void GstreamerSupportImp::LoopThread_Run() {
  SetThreadName("Tamsel:GstreamerSupport:Loop");
  g_main_loop_run(_mainLoop);
}

std::unique_ptr<GstreamerSupport> CreateGstreamerSupportUp() {
  return std::make_unique<GstreamerSupportImp>();
}

}  // namespace Tamsel
