/*
 * Generates a stereo sine on request and keeps a record of how it was asked for. A pull picks its
 * behaviour under the mutex, from the script first and otherwise from the standing one, writes
 * that many pairs of the tone and moves the shared sample index on by what it delivered. The
 * getters copy state out under the same mutex, so one thread can pull while another inspects.
 * Waiting goes by the recorded pulls, so those made with recording off do not count towards it.
 */
#include "FakeHost/FakeAudioCallbacks.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace Tamsel::FakeHost {

FakeAudioCallbacks::FakeAudioCallbacks(double toneFrequency, float amplitude)
    : _toneFrequency(toneFrequency), _amplitude(amplitude) {}

ACFRESULT FakeAudioCallbacks::QueryInterface(const acfUID& iid, void** outInterface) {
  return AnswerQueryInterface(iid, outInterface,
                              {{IID_IACFUnknown, static_cast<IACFUnknown*>(this)},
                               {IID_IAudio_Callbacks, static_cast<HWSDK::IAudio_Callbacks*>(this)}});
}

ACFRESULT FakeAudioCallbacks::PullPlaybackSamples(float* interleavedDestination, int32_t requestedSamples,
                                                  int32_t* outDeliveredSamples, int32_t reserved1,
                                                  int32_t reserved2, int64_t* /*outReserved*/) {
  ACFRESULT result = ACF_OK;
  int32_t delivered = 0;
  {
    std::lock_guard lock(_mutex);
    Behaviour behaviour = _behaviour;
    // A scripted entry is taken before the arguments are checked, so a pull with bad arguments
    // uses one up too.
    if (!_script.empty()) {
      behaviour = _script.front();
      _script.pop_front();
    }
    if (interleavedDestination == nullptr || outDeliveredSamples == nullptr || requestedSamples < 0) {
      ++_misuseCount;
      result = ACF_E_UNEXPECTED;
    } else {
      switch (behaviour.mode) {
        case Mode::Tone: delivered = requestedSamples; break;
        // With 1602 asked for, a limit of 1000 gives 1000, a limit of 5000 gives 1602 and a
        // negative limit gives 0.
        case Mode::Short: delivered = std::clamp(behaviour.shortLimit, 0, requestedSamples); break;
        case Mode::Nothing: break;
        case Mode::Unexpected: result = ACF_E_UNEXPECTED; break;
        case Mode::Fail: result = behaviour.failResult; break;
      }
      for (int32_t i = 0; i < delivered; ++i) {
        interleavedDestination[2 * i] = ToneSample(_nextSample + i, 0);
        interleavedDestination[2 * i + 1] = ToneSample(_nextSample + i, 1);
      }
      // Moves on by what was delivered, not by what was asked for: after 700 of 1600 the next pull
      // starts at index 700, so the tone has no gap.
      _nextSample += delivered;
      *outDeliveredSamples = delivered;
    }
    if (_isRecording) _pulls.push_back({requestedSamples, delivered, result, reserved1, reserved2});
  }
  // The pull is already recorded by now, and with the mutex released a woken waiter can take it at
  // once.
  _pulled.notify_all();
  return result;
}

ACFRESULT FakeAudioCallbacks::ComputeMeterLevels(const float* interleavedSamples, int32_t sampleCount,
                                                 int32_t channelCount, int32_t* outLevels) {
  Metering metering{sampleCount, channelCount, {0, 0}};
  if (interleavedSamples != nullptr && channelCount > 0) {
    for (int32_t channel = 0; channel < std::min(channelCount, 2); ++channel) {
      float peak = 0.0f;
      for (int32_t i = 0; i < sampleCount; ++i) {
        peak = std::max(peak, std::fabs(interleavedSamples[i * channelCount + channel]));
      }
      // The cap keeps louder samples from passing 32767. A peak of 0.25 gives 8191.75, rounded to
      // 8192.
      metering.levels[channel] = static_cast<int32_t>(std::lround(std::min(peak, 1.0f) * 32767.0f));
    }
  }
  // Two levels are written whatever the channel count, so the caller needs room for both; with one
  // channel the second is 0.
  if (outLevels != nullptr) std::copy(std::begin(metering.levels), std::end(metering.levels), outLevels);
  std::lock_guard lock(_mutex);
  if (_isRecording) _meterings.push_back(metering);
  return outLevels != nullptr ? ACF_OK : ACF_E_POINTER;
}

void FakeAudioCallbacks::SetBehaviour(Behaviour behaviour) {
  std::lock_guard lock(_mutex);
  _behaviour = behaviour;
}

void FakeAudioCallbacks::SetRecording(bool isRecording) {
  std::lock_guard lock(_mutex);
  _isRecording = isRecording;
}

// Replaces what is left of an earlier script instead of adding to it.
void FakeAudioCallbacks::ScriptPulls(std::vector<Behaviour> behaviours) {
  std::lock_guard lock(_mutex);
  _script.assign(behaviours.begin(), behaviours.end());
}

// Reads only the two const fields and takes no lock, which lets a pull call it while holding the
// mutex.
float FakeAudioCallbacks::ToneSample(int64_t index, int channel) const {
  const double frequency = channel == 0 ? _toneFrequency : _toneFrequency * 1.5;
  // The phase is taken modulo one period first, so it stays exact however long the tone runs.
  const double period = kSampleRate / frequency;
  // At 1000 Hz the period is 48 samples, so index 60 leaves 12, a phase of 0.25 and thus the
  // sine's peak.
  const double phase = std::fmod(static_cast<double>(index), period) / period;
  return _amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * phase));
}

int64_t FakeAudioCallbacks::DeliveredSamples() const {
  std::lock_guard lock(_mutex);
  return _nextSample;
}

std::vector<FakeAudioCallbacks::Pull> FakeAudioCallbacks::Pulls() const {
  std::lock_guard lock(_mutex);
  return _pulls;
}

std::vector<FakeAudioCallbacks::Metering> FakeAudioCallbacks::Meterings() const {
  std::lock_guard lock(_mutex);
  return _meterings;
}

int FakeAudioCallbacks::MisuseCount() const {
  std::lock_guard lock(_mutex);
  return _misuseCount;
}

bool FakeAudioCallbacks::WaitForPulls(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(_mutex);
  return _pulled.wait_for(lock, timeout, [&] { return _pulls.size() >= count; });
}

}  // namespace Tamsel::FakeHost
