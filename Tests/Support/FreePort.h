// Free ports on the loopback interface for servers that tests start themselves.
#pragma once

namespace Tamsel::Testing {

// A port on 127.0.0.1 that was free a moment ago (the kernel picked it for a socket that is closed
// again before returning). `udp` picks among UDP ports (SRT), otherwise TCP.
int PickFreeLoopbackPort(bool udp = false);

}  // namespace Tamsel::Testing
