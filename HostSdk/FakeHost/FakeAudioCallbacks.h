// The editor's audio source: a continuous stereo tone (left at the tone frequency, right at one and
// a half times it) at 48 kHz, which tests can make deliver short, deliver nothing, or have no audio.
//
// Whatever happens, a pull fails with no code but ACF_E_UNEXPECTED (the editor's "no audio"),
// unless a test asks for another one with Mode::Fail: bad arguments from the device are counted as
// misuse and answered with ACF_E_UNEXPECTED.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "FakeHost/FakeObject.h"
#include "HWSDK/IAudio_Callbacks.h"

namespace Tamsel::FakeHost {

class FakeAudioCallbacks final : public FakeObject, public HWSDK::IAudio_Callbacks {
 public:
  enum class Mode {
    Tone,        // everything asked for
    Short,       // at most `shortLimit` sample pairs per pull
    Nothing,     // ACF_OK with none delivered
    Unexpected,  // ACF_E_UNEXPECTED: no audio for this period
    Fail,        // `failResult`, for tests of that path only
  };
  struct Behaviour {
    Mode mode = Mode::Tone;
    int32_t shortLimit = 1000;
    ACFRESULT failResult = ACF_E_FAIL;
  };
  struct Pull {
    int32_t requested;
    int32_t delivered;
    ACFRESULT result;
    int32_t reserved1;
    int32_t reserved2;
  };
  struct Metering {
    int32_t sampleCount;
    int32_t channelCount;
    int32_t levels[2];
  };

  static constexpr int32_t kSampleRate = 48000;

  explicit FakeAudioCallbacks(double toneFrequency = 1000.0, float amplitude = 0.25f);

  TAMSEL_FAKE_REFCOUNTING()
  ACFRESULT QueryInterface(const acfUID& iid, void** outInterface) override;

  ACFRESULT PullPlaybackSamples(float* interleavedDestination, int32_t requestedSamples,
                                int32_t* outDeliveredSamples, int32_t reserved1, int32_t reserved2,
                                int64_t* outReserved) override;
  // Levels: the peak of each channel scaled to 0…32767.
  ACFRESULT ComputeMeterLevels(const float* interleavedSamples, int32_t sampleCount, int32_t channelCount,
                               int32_t* outLevels) override;

  // The behaviour of every later pull.
  void SetBehaviour(Behaviour behaviour);
  // Whether pulls and meterings are recorded (they are at first). A host that plays for hours turns
  // it off, so that its memory stays flat.
  void SetRecording(bool isRecording);
  // The next pulls behave as listed, one entry each, then SetBehaviour's behaviour again.
  void ScriptPulls(std::vector<Behaviour> behaviours);

  // The tone's sample `index` (counted from the first sample ever delivered) of `channel` (0, 1).
  float ToneSample(int64_t index, int channel) const;
  // Sample pairs delivered so far: the next one delivered has this index.
  int64_t DeliveredSamples() const;
  std::vector<Pull> Pulls() const;
  std::vector<Metering> Meterings() const;
  // Pulls with a null destination or out count, or a negative request.
  int MisuseCount() const;
  bool WaitForPulls(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  const double _toneFrequency;
  const float _amplitude;

  mutable std::mutex _mutex;
  mutable std::condition_variable _pulled;
  Behaviour _behaviour;
  bool _isRecording = true;
  std::deque<Behaviour> _script;
  int64_t _nextSample = 0;
  std::vector<Pull> _pulls;
  std::vector<Metering> _meterings;
  int _misuseCount = 0;
};

}  // namespace Tamsel::FakeHost
