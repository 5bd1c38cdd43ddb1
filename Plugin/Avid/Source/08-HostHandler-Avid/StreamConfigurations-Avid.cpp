/*
 * Keeps the start and stop bookkeeping of the streams as flags in a fixed array, indexed by the
 * numeric code of the stream type. The calls that change a stream answer a bad type with a logged
 * ACF_E_INVALIDARG before they touch the array, while the queries treat it as a caller's mistake.
 * The order of register and mark is left to the caller: no call looks at the flags that an earlier
 * one set.
 */
#include "08-HostHandler-Avid/StreamConfigurations-Avid.h"

#include "01-Base1/Check.h"
#include "08-HostHandler-Avid/HostCall-Avid.h"

namespace Tamsel::Avid {

namespace {

size_t IndexOf(HWSDK::StreamType streamType) { return static_cast<size_t>(streamType); }

}  // namespace

bool StreamConfigurations::IsValidStreamType(HWSDK::StreamType streamType) {
  auto value = static_cast<int32_t>(streamType);
  // Codes 0 and 1 pass; 2 and 3 are refused although the array has slots for them.
  return value >= 0 && value < 2;
}

bool StreamConfigurations::IsValidStreamMode(HWSDK::StreamMode streamMode) {
  auto value = static_cast<int32_t>(streamMode);
  return value >= 0 && value < 5;
}

ACFRESULT StreamConfigurations::RegisterToStart(HWSDK::StreamType streamType, HWSDK::StreamMode streamMode) {
  if (!IsValidStreamType(streamType) || !IsValidStreamMode(streamMode)) {
    DebugLog("Tamsel::Avid::StreamConfigurations::RegisterToStart: Error: {} in mode {}", DebugDesc(streamType),
             DebugDesc(streamMode));
    return TAMSEL_PLUGIN_LOG_ERR(ACF_E_INVALIDARG, "Error Code: ACF_E_INVALIDARG");
  }
  StreamConfiguration& configuration = At(streamType);
  configuration._registeredToStart = true;
  // The mode is replaced at once, so for a stream that is still running GetStreamMode already
  // reports the newly registered one.
  configuration._streamMode = streamMode;
  return ACF_OK;
}

ACFRESULT StreamConfigurations::MarkAsStarted(HWSDK::StreamType streamType) {
  if (!IsValidStreamType(streamType)) return TAMSEL_PLUGIN_LOG_ERR(ACF_E_INVALIDARG, "Error Code: ACF_E_INVALIDARG");
  StreamConfiguration& configuration = At(streamType);
  // Set before the registration is cleared, so that the check in GetStreamMode holds throughout
  // the start.
  configuration._running = true;
  configuration._registeredToStart = false;
  return ACF_OK;
}

ACFRESULT StreamConfigurations::RegisterToStop(HWSDK::StreamType streamType) {
  if (!IsValidStreamType(streamType)) return TAMSEL_PLUGIN_LOG_ERR(ACF_E_INVALIDARG, "Error Code: ACF_E_INVALIDARG");
  At(streamType)._registeredToStop = true;
  return ACF_OK;
}

ACFRESULT StreamConfigurations::MarkAsStopped(HWSDK::StreamType streamType) {
  if (!IsValidStreamType(streamType)) return TAMSEL_PLUGIN_LOG_ERR(ACF_E_INVALIDARG, "Error Code: ACF_E_INVALIDARG");
  StreamConfiguration& configuration = At(streamType);
  // A start registered before this call survives it, and so does the stored mode.
  configuration._running = false;
  configuration._registeredToStop = false;
  return ACF_OK;
}

bool StreamConfigurations::IsStopped(HWSDK::StreamType streamType) const {
  Check(IsValidStreamType(streamType));
  // Also true for a stream that was never started; one registered to stop counts as running until
  // MarkAsStopped.
  return !At(streamType)._running;
}

bool StreamConfigurations::IsRegisteredToStart(HWSDK::StreamType streamType) const {
  Check(IsValidStreamType(streamType));
  return At(streamType)._registeredToStart;
}

bool StreamConfigurations::IsRegisteredToStop(HWSDK::StreamType streamType) const {
  Check(IsValidStreamType(streamType));
  return At(streamType)._registeredToStop;
}

HWSDK::StreamMode StreamConfigurations::GetStreamMode(HWSDK::StreamType streamType) const {
  // Codes 2 and 3 reach a slot that is never registered, so the slot's own check fails; from 4 on
  // the array lookup throws.
  return At(streamType).GetStreamMode();
}

const StreamConfiguration& StreamConfigurations::At(HWSDK::StreamType streamType) const {
  // Out of range for a type of 4 or more (and for negative codes).
  return _configurations.at(IndexOf(streamType));
}

StreamConfiguration& StreamConfigurations::At(HWSDK::StreamType streamType) {
  return _configurations.at(IndexOf(streamType));
}

}  // namespace Tamsel::Avid
