// Started by LeakCheck_unittest.cpp. Loads GStreamer, whose registry grows GLib's quark table past
// its first block, then the library given, if any, as the editor loads the plug-in; exits 0, and
// LeakSanitizer looks for leaks as it exits.
#include <dlfcn.h>
#include <gst/gst.h>

#include <cstdio>

int main(int argc, char** argv) {
  gst_init(nullptr, nullptr);
  if (argc > 1 && !dlopen(argv[1], RTLD_NOW)) {
    std::fprintf(stderr, "tamsel-leak-check-probe: %s\n", dlerror());
    return 2;
  }
  return 0;
}
