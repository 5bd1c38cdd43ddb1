/*
 * Turns each log call into an entry of one list, in order of arrival, and answers with the result
 * a test has set. Operations go through Record, which locks and appends, except for StartInterval,
 * which also has to draw an id.
 */
#include "FakeHost/FakeErrLog.h"

namespace Tamsel::FakeHost {
namespace {

// Building a string from a null pointer is not allowed, so null is recorded as empty text.
std::string TextOrEmpty(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

ACFRESULT FakeErrLog::QueryInterface(const acfUID& iid, void** outInterface) {
  return AnswerQueryInterface(iid, outInterface,
                              {{IID_IACFUnknown, static_cast<IACFUnknown*>(this)},
                               {IID_IErrLog, static_cast<HWSDK::IErrLog*>(this)}});
}

ACFRESULT FakeErrLog::LogError(ACFRESULT code, const char* sourceFile, int32_t line, const char* text) {
  return Record({.kind = Kind::LogError, .code = code, .sourceFile = TextOrEmpty(sourceFile), .line = line,
                 .text = TextOrEmpty(text)});
}

ACFRESULT FakeErrLog::FatalAssertionOccured(ACFRESULT code, const char* sourceFile, int32_t line, const char* text) {
  return Record({.kind = Kind::FatalAssertion, .code = code, .sourceFile = TextOrEmpty(sourceFile), .line = line,
                 .text = TextOrEmpty(text)});
}

ACFRESULT FakeErrLog::TakeSample(int32_t* id, const char* text, int32_t value) {
  return Record({.kind = Kind::TakeSample, .text = TextOrEmpty(text), .id = id ? *id : 0, .value = value});
}

ACFRESULT FakeErrLog::StartInterval(int32_t* id, const char* text) {
  // Drawing the id and appending under one lock keeps ids rising in the list. Record locks the
  // same mutex, so calling it from here would deadlock.
  std::lock_guard lock(_mutex);
  int32_t newId = _nextIntervalId++;
  if (id != nullptr) *id = newId;
  _entries.push_back({.kind = Kind::StartInterval, .text = TextOrEmpty(text), .id = newId});
  return _result;
}

ACFRESULT FakeErrLog::StopInterval(int32_t* id) {
  // The id is not matched against started intervals; an unknown one is recorded as it is.
  return Record({.kind = Kind::StopInterval, .id = id ? *id : 0});
}

void FakeErrLog::SetResult(ACFRESULT result) {
  std::lock_guard lock(_mutex);
  _result = result;
}

std::vector<FakeErrLog::Entry> FakeErrLog::Entries() const {
  std::lock_guard lock(_mutex);
  return _entries;
}

std::vector<std::string> FakeErrLog::ErrorTexts() const {
  std::vector<std::string> texts;
  // Entries locks and returns a copy, so this method must not hold the mutex itself.
  for (const Entry& entry : Entries()) {
    if (entry.kind == Kind::LogError) texts.push_back(entry.text);
  }
  return texts;
}

void FakeErrLog::Clear() {
  std::lock_guard lock(_mutex);
  // The set result and the id counter stay: after ids 1 and 2, the next interval is still 3.
  _entries.clear();
}

ACFRESULT FakeErrLog::Record(Entry entry) {
  std::lock_guard lock(_mutex);
  // The entry is kept even when the answer is a failure code.
  _entries.push_back(std::move(entry));
  return _result;
}

}  // namespace Tamsel::FakeHost
