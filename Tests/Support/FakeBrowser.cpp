/*
 * Builds a temporary XDG tree in which a shell script is the handler for http and https, and
 * points the process's XDG variables at it. The script runs as a separate process and reports back
 * through a file in that tree, which OpenedAddresses reads.
 */
#include "Support/FakeBrowser.h"

#include <glib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace Tamsel::Testing {

FakeBrowser::FakeBrowser() {
  gchar* folder = g_dir_make_tmp("tamsel-browser-XXXXXX", nullptr);
  if (!folder) return;
  std::filesystem::path root = folder;
  g_free(folder);
  std::filesystem::create_directories(root / "data/applications");
  std::filesystem::create_directories(root / "config");
  std::filesystem::path script = root / "fake-browser";
  // Appending keeps earlier addresses: each run adds its first argument as one line.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (root / "opened").string()
                        << "'\n";
  ::chmod(script.c_str(), 0755);
  std::ofstream(root / "data/applications/tamsel-fake-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Fake browser\nExec=" << script.string()
      << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
  std::ofstream(root / "config/mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/http=tamsel-fake-browser.desktop\n"
         "x-scheme-handler/https=tamsel-fake-browser.desktop\n";
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (root / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("XDG_CONFIG_DIRS", (root / "config").c_str(), 1);
  // Set last: while it is empty, the object counts as not installed and the destructor has nothing
  // to remove.
  _folder = root.string();
}

FakeBrowser::~FakeBrowser() {
  if (_folder.empty()) return;
  std::error_code error;
  std::filesystem::remove_all(_folder, error);
}

std::vector<std::string> FakeBrowser::OpenedAddresses() const {
  std::vector<std::string> addresses;
  // The script creates this file on its first run; before that the stream fails to open and the
  // list stays empty.
  std::ifstream file(_folder + "/opened");
  for (std::string line; std::getline(file, line);) addresses.push_back(line);
  return addresses;
}

}  // namespace Tamsel::Testing
