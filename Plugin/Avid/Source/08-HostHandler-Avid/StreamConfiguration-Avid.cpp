/*
 * Guards the read of a stream's mode, because a stopped stream still holds its old one.
 */
#include "08-HostHandler-Avid/StreamConfiguration-Avid.h"

#include "01-Base1/Check.h"

namespace Tamsel::Avid {

HWSDK::StreamMode StreamConfiguration::GetStreamMode() const {
  Check(_registeredToStart || _running);
  return _streamMode;
}

}  // namespace Tamsel::Avid
