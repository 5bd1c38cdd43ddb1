// The device's audio stream. The device does not receive audio: it pulls it through the editor's
// callbacks (IAudio_Callbacks) on its own clock between StartPlayRecCallbacks and
// StopPlayRecCallbacks, and reports its playback position in samples.
#pragma once

#include "ACF/IACFString.h"
#include "HWSDK/HWSDKTypes.h"
#include "HWSDK/IAudio_Callbacks.h"
#include "HWSDK/IAudio_SampleRateEnumerator.h"

inline constexpr acfUID IID_IAudio_Stream = MakeAcfUID("f8b0aab6-4556-4c27-9d84-458dfaaba764");

namespace HWSDK {

class IAudio_Stream : public IACFUnknown {
 public:
  // Inputs.
  virtual ACFRESULT GetCurrentAudioInputName(IACFString** outName) = 0;
  virtual ACFRESULT GetInputSignalPresence(int32_t channel, int32_t* outPresent) = 0;
  virtual ACFRESULT GetCurrentNumInputChannels(int32_t* outChannels) = 0;
  virtual ACFRESULT GetMeasuredInputSampleRate(double* outSampleRate) = 0;

  // Output format.
  virtual ACFRESULT GetCurrentNumOutputChannels(int32_t* outChannels) = 0;
  virtual ACFRESULT GetCurrentOutputSampleRate(AudioSampleRate* outSampleRate) = 0;
  virtual ACFRESULT EnumSampleRates(IAudio_SampleRateEnumerator** outEnumerator) = 0;
  virtual ACFRESULT SetSampleRate(AudioSampleRate sampleRate) = 0;

  // Playback. `callbacks` may be null (taken away).
  virtual ACFRESULT InitializeCallbacks(IAudio_Callbacks* callbacks) = 0;
  // The editor proposes sizes and counts of its play and record buffers; the device answers what
  // it takes in each out argument that is given.
  virtual ACFRESULT ConfigureAudioPlayRecordBuffers(int32_t playBufferSize, int32_t* outPlayBufferSize,
                                                    int32_t playBufferCount, int32_t* outPlayBufferCount,
                                                    int32_t recordBufferSize, int32_t* outRecordBufferSize,
                                                    int32_t recordBufferCount, int32_t* outRecordBufferCount,
                                                    double sampleRate, int64_t reserved) = 0;
  virtual ACFRESULT StartPlayRecCallbacks() = 0;
  virtual ACFRESULT StopPlayRecCallbacks() = 0;
  virtual ACFRESULT GetEventCounters(int32_t* outPlayEvents, int64_t* outPlaySamples, int32_t* outRecordEvents,
                                     int64_t* outRecordSamples, int32_t* outErrors) = 0;
  // Samples played since the audio stream started (48 per millisecond).
  virtual ACFRESULT GetPosition(int64_t* outPosition) = 0;
  // Two levels each; either array may be null (not asked for).
  virtual ACFRESULT GetMeterValues(int32_t* inputLevels, int32_t* outputLevels) = 0;

  // Pass-through of inputs to outputs.
  virtual ACFRESULT GetPassthroughCapabilities(int32_t* outSupported, int32_t* outMinimumLatency,
                                               int32_t* outMaximumLatency, int32_t* outInputCount,
                                               int32_t* outOutputCount, float* outMaximumGain) = 0;
  virtual ACFRESULT SetPassthroughLatency(int32_t latency, int32_t flags) = 0;
  virtual ACFRESULT SetPassthroughMixerGains(const float* gains, int32_t inputCount, int32_t outputCount) = 0;
  virtual ACFRESULT GetPassthroughMixer(float* gains, int32_t inputCount, int32_t outputCount,
                                        int32_t* outInputCount, int32_t* outOutputCount, int64_t* outFlags) = 0;

  // Muting.
  virtual ACFRESULT SetMasterMute(bool mute) = 0;
  virtual ACFRESULT GetMasterMute(bool* outMute) = 0;
  virtual ACFRESULT SetOutputMute(int32_t channel, bool mute) = 0;
  virtual ACFRESULT GetOutputMute(int32_t channel, bool* outMute) = 0;

 protected:
  ~IAudio_Stream() = default;
};

}  // namespace HWSDK
