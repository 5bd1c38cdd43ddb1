// The editor's error log, recording every entry. StartInterval hands out the ids 1, 2, 3, ….
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "FakeHost/FakeObject.h"
#include "HWSDK/IErrLog.h"

namespace Tamsel::FakeHost {

class FakeErrLog final : public FakeObject, public HWSDK::IErrLog {
 public:
  enum class Kind { LogError, FatalAssertion, TakeSample, StartInterval, StopInterval };

  struct Entry {
    Kind kind;
    ACFRESULT code = 0;          // LogError, FatalAssertion
    std::string sourceFile{};    // LogError, FatalAssertion
    int32_t line = 0;            // LogError, FatalAssertion
    std::string text{};          // all but StopInterval
    int32_t id = 0;              // the performance operations: *id as passed (0 for null)
    int32_t value = 0;           // TakeSample
  };

  TAMSEL_FAKE_REFCOUNTING()
  ACFRESULT QueryInterface(const acfUID& iid, void** outInterface) override;

  ACFRESULT LogError(ACFRESULT code, const char* sourceFile, int32_t line, const char* text) override;
  ACFRESULT FatalAssertionOccured(ACFRESULT code, const char* sourceFile, int32_t line, const char* text) override;
  ACFRESULT TakeSample(int32_t* id, const char* text, int32_t value) override;
  ACFRESULT StartInterval(int32_t* id, const char* text) override;
  ACFRESULT StopInterval(int32_t* id) override;

  // What every operation answers from now on (ACF_OK at first).
  void SetResult(ACFRESULT result);
  std::vector<Entry> Entries() const;
  // The texts of the LogError entries, in order.
  std::vector<std::string> ErrorTexts() const;
  void Clear();

 private:
  ACFRESULT Record(Entry entry);

  mutable std::mutex _mutex;
  std::vector<Entry> _entries;
  ACFRESULT _result = ACF_OK;
  int32_t _nextIntervalId = 1;
};

}  // namespace Tamsel::FakeHost
