/*
 * Opens the plug-in's library and looks up its entry points before handing anything out, so a
 * caller gets either a complete set of functions or null with the reason. The returned object owns
 * the library handle and closes it when destroyed; function pointers copied from it must not be
 * called after that.
 */
#include "PluginBundle.h"

#include <dlfcn.h>

#include <filesystem>

namespace Tamsel::OpenIOHost {

namespace {

constexpr const char* kLibraryInBundle = "Contents/Linux/OpenIO_Tamsel.so";

class PluginBundleImp final : public PluginBundle {
 public:
  PluginBundleImp(void* library, const PluginEntryPoints& entryPoints)
      : _library(library), _entryPoints(entryPoints) {}
  ~PluginBundleImp() override { ::dlclose(_library); }

  const PluginEntryPoints& EntryPoints() const override { return _entryPoints; }

 private:
  void* const _library;
  const PluginEntryPoints _entryPoints;
};

// Writes `*error` only on failure. The caller chains the lookups with ||, so the first missing
// name ends the search and is the one reported.
template <typename Function>
bool Find(void* library, const char* name, Function& function, std::string* error) {
  function = reinterpret_cast<Function>(::dlsym(library, name));
  if (function == nullptr) *error = std::string("the plug-in has no entry point ") + name;
  return function != nullptr;
}

}  // namespace

std::unique_ptr<PluginBundle> CreatePluginBundleUp(const std::string& bundlePath, std::string* error) {
  const std::filesystem::path libraryPath = std::filesystem::path(bundlePath) / kLibraryInBundle;
  // With an error code the check returns false instead of throwing, so a path that cannot be
  // examined is reported like a missing file.
  std::error_code existsError;
  if (!std::filesystem::is_regular_file(libraryPath, existsError)) {
    *error = "no plug-in library at \"" + libraryPath.string() + "\"";
    return nullptr;
  }
  // Local symbols: the plug-in finds what the host publishes through the global scope of the
  // program itself, not through this library's.
  void* library = ::dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    // Read before any other dl call, which could replace or clear the text.
    const char* reason = ::dlerror();
    *error = "cannot load \"" + libraryPath.string() + "\": " + (reason ? reason : "unknown error");
    return nullptr;
  }
  PluginEntryPoints entryPoints;
  if (!Find(library, "ACFRegisterPlugin", entryPoints.registerPlugin, error) ||
      !Find(library, "ACFRegisterComponent", entryPoints.registerComponent, error) ||
      !Find(library, "ACFGetClassFactory", entryPoints.getClassFactory, error) ||
      !Find(library, "ACFCanUnloadNow", entryPoints.canUnloadNow, error) ||
      !Find(library, "ACFStartup", entryPoints.startup, error) ||
      !Find(library, "ACFShutdown", entryPoints.shutdown, error)) {
    ::dlclose(library);
    return nullptr;
  }
  // From here on the bundle's destructor closes the library.
  return std::make_unique<PluginBundleImp>(library, entryPoints);
}

}  // namespace Tamsel::OpenIOHost
