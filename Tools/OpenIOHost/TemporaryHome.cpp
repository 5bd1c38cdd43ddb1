/*
 * Chooses or makes a folder, points HOME at it and ties the folder's removal to the life of the
 * returned object. A folder named by the caller is kept, and HOME is not set back at the end.
 */
#include "TemporaryHome.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>

namespace Tamsel::OpenIOHost {

namespace {

class HomeImp final : public TemporaryHome {
 public:
  HomeImp(std::string path, bool isTemporary) : _path(std::move(path)), _isTemporary(isTemporary) {}
  ~HomeImp() override {
    if (!_isTemporary) return;
    // A failed removal is ignored rather than thrown out of the destructor.
    std::error_code error;
    std::filesystem::remove_all(_path, error);
  }
  const std::string& Path() const override { return _path; }

 private:
  const std::string _path;
  const bool _isTemporary;
};

}  // namespace

std::unique_ptr<TemporaryHome> CreateHomeUp(const std::optional<std::string>& pathQ, std::string* error) {
  std::string path;
  if (pathQ) {
    std::error_code createError;
    std::filesystem::create_directories(*pathQ, createError);
    if (createError || !std::filesystem::is_directory(*pathQ)) {
      *error = "cannot use \"" + *pathQ + "\" as HOME" + (createError ? ": " + createError.message() : "");
      return nullptr;
    }
    // Absolute, so HOME still names the same folder if the working directory changes.
    path = std::filesystem::absolute(*pathQ).lexically_normal().string();
  } else {
    std::error_code tempError;
    std::string pattern = (std::filesystem::temp_directory_path(tempError) / "openio-host-XXXXXX").string();
    // mkdtemp replaces the X's in place, so `pattern` then holds the real path.
    if (tempError || ::mkdtemp(pattern.data()) == nullptr) {
      *error = "cannot make a temporary HOME";
      return nullptr;
    }
    path = pattern;
  }
  // Made before HOME is set, so that a failure there removes the temporary folder again.
  auto home = std::make_unique<HomeImp>(path, !pathQ);
  // The plug-in reads its settings folder from HOME, once, when it first needs it.
  if (::setenv("HOME", path.c_str(), 1) != 0) {
    *error = "cannot set HOME";
    return nullptr;
  }
  return home;
}

}  // namespace Tamsel::OpenIOHost
