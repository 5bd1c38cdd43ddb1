// What a fuzz target does when an input breaks a rule: it names the rule and the input's bytes on
// stderr and aborts, which libFuzzer reports as a crash and keeps as a reproducer.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace Tamsel::Fuzz {

[[noreturn]] inline void FailRule(const char* rule, std::string_view subject, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: broken rule: %s\n  for: ", file, line, rule);
  for (char c : subject) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
      std::fputc(byte, stderr);
    } else {
      std::fprintf(stderr, "\\x%02x", byte);
    }
  }
  std::fputc('\n', stderr);
  std::abort();
}

}  // namespace Tamsel::Fuzz

// Checks `condition`, a rule that must hold for `subject` (the text under test).
#define TAMSEL_FUZZ_RULE(condition, subject) \
  ((condition) ? void() : ::Tamsel::Fuzz::FailRule(#condition, (subject), __FILE__, __LINE__))
