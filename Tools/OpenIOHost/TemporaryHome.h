// The HOME the plug-in keeps its settings in while the stand-in editor runs: a folder of the
// user's choice, or a new temporary one that is removed again at the end.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace Tamsel::OpenIOHost {

class TemporaryHome {
 public:
  virtual ~TemporaryHome() = default;  // removes a temporary folder
  virtual const std::string& Path() const = 0;
};

// Sets HOME to `pathQ` (made if missing) or to a new temporary folder; null with `*error` set when
// the folder cannot be made.
std::unique_ptr<TemporaryHome> CreateHomeUp(const std::optional<std::string>& pathQ, std::string* error);

}  // namespace Tamsel::OpenIOHost
