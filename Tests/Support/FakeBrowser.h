// A default web browser for the test process: a desktop entry, made the handler of http and https
// in private XDG folders, that records every address it is asked to open. Points the process's XDG
// variables at those folders, so it must exist before GIO first looks for applications.
#pragma once

#include <string>
#include <vector>

namespace Tamsel::Testing {

class FakeBrowser {
 public:
  FakeBrowser();
  ~FakeBrowser();
  FakeBrowser(const FakeBrowser&) = delete;
  FakeBrowser& operator=(const FakeBrowser&) = delete;

  bool IsInstalled() const { return !_folder.empty(); }
  // Every address opened so far, in order.
  std::vector<std::string> OpenedAddresses() const;

 private:
  std::string _folder;
};

}  // namespace Tamsel::Testing
