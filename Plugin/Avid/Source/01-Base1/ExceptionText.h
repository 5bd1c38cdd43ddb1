// What a log line says of the exception being handled, so that a failure names its cause:
//
//   } catch (...) {
//     DebugLog("{}: Error: {}", operationName, GetCurrentExceptionText());
//   }
//
// Exception texts reach the log as they stand: the plug-in's own exceptions never carry the stream
// key, a stream URL or the service password (those that concern a destination describe it in
// words), and the library's name paths and system reasons.
#pragma once

namespace Tamsel {

// "failed check" for a failed internal check (which has logged its own lines), the text of a
// standard exception (a file system error names the path and the system's reason, "filesystem
// error: status: Permission denied [/home/…/Config.json]"), "unexpected exception" for anything
// else. Call it only while an exception is being handled, inside a catch block: the text lives as
// long as the exception.
const char* GetCurrentExceptionText() noexcept;

}  // namespace Tamsel
