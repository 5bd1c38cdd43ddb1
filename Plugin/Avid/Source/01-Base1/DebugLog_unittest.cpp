#include "01-Base1/DebugLog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Support/LogCapture.h"

namespace Tamsel {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

std::string ThreadPrefix() {
  char prefix[32];
  std::snprintf(prefix, sizeof prefix, "[0x%llx] ", static_cast<unsigned long long>(::gettid()));
  return prefix;
}

TEST(DebugLogTest, WritesOneLineWithTheKernelThreadIdInLowercaseHex) {
  Testing::LogCapture capture;
  DebugLog("Tamsel::Example: {} and {}", "text", 42);
  EXPECT_THAT(capture.Lines(), ElementsAre(ThreadPrefix() + "Tamsel::Example: text and 42"));
  EXPECT_THAT(capture.Lines()[0], MatchesRegex(R"(\[0x[0-9a-f]+\] .*)"));
}

TEST(DebugLogTest, PassesPercentSignsAndPlainFormatsThroughUnchanged) {
  Testing::LogCapture capture;
  DebugLog("100% of %s and %d stay as written");
  DebugLog("value {}", "50%");
  EXPECT_THAT(capture.Messages(), ElementsAre("100% of %s and %d stay as written", "value 50%"));
}

// Everything from stderr while it lives, read through a pipe as a log collector reads it.
class StderrPipe {
 public:
  StderrPipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    _savedStderr = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    _reader = std::thread([this, readEnd = fds[0]] {
      char chunk[65536];
      for (ssize_t n; (n = ::read(readEnd, chunk, sizeof chunk)) != 0;) {
        if (n > 0) _text.append(chunk, static_cast<std::size_t>(n));
      }
      ::close(readEnd);
    });
  }
  ~StderrPipe() { Close(); }

  // Restores stderr and returns every line that came through the pipe.
  std::vector<std::string> Close() {
    if (_savedStderr >= 0) {
      ::dup2(_savedStderr, STDERR_FILENO);
      ::close(_savedStderr);
      _savedStderr = -1;
      _reader.join();
    }
    std::vector<std::string> lines;
    std::istringstream stream(_text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
  }
  const std::string& Text() const { return _text; }

 private:
  int _savedStderr = -1;
  std::thread _reader;
  std::string _text;
};

TEST(DebugLogTest, KeepsEachLineWithinOneAtomicPipeWrite) {
  const std::size_t maxMessageLength = PIPE_BUF - 1 - ThreadPrefix().size();
  struct Case {
    std::size_t length;
    std::size_t logged;
  };
  for (Case c : {Case{100, 100}, Case{maxMessageLength, maxMessageLength},
                 Case{maxMessageLength + 1, maxMessageLength}, Case{4096, maxMessageLength},
                 Case{10000, maxMessageLength}}) {
    Testing::LogCapture capture;
    std::string message(c.length, 'x');
    message[0] = '%';
    DebugLog("{}", message);
    ASSERT_EQ(capture.Lines().size(), 1u);
    EXPECT_LE(capture.Lines()[0].size() + 1, std::size_t{PIPE_BUF}) << "length " << c.length;
    EXPECT_EQ(capture.Messages()[0], message.substr(0, c.logged)) << "length " << c.length;
  }
}

// A cut never leaves half a UTF-8 character or half an escape at the end of a line.
TEST(DebugLogTest, CutsALongLineOnACharacterBoundary) {
  const std::size_t room = PIPE_BUF - 1 - ThreadPrefix().size();
  struct Case {
    std::size_t fill;        // characters before `straddling`
    const char* straddling;  // written as "\\n" when a line feed
  };
  const Case cases[] = {
      {room - 1, "\xc3\xa9"},          // "é": one of its two bytes would fit
      {room - 1, "\xe2\x82\xac"},      // "€": one of its three bytes would fit
      {room - 2, "\xe2\x82\xac"},      // two of them would fit
      {room - 3, "\xf0\x9f\x8e\xa5"},  // three of four would fit
      {room - 1, "\n"},                // two bytes once escaped
  };
  for (const Case& c : cases) {
    Testing::LogCapture capture;
    const std::string filler(c.fill, 'a');
    DebugLog("{}{}tail", filler, c.straddling);
    ASSERT_EQ(capture.Messages().size(), 1u);
    EXPECT_EQ(capture.Messages()[0], filler) << "fill " << c.fill;
  }
}

TEST(DebugLogTest, EscapesLineBreaksSoThatAMessageCannotForgeALine) {
  Testing::LogCapture capture;
  StderrPipe pipe;
  const std::string forged = "[0x1] Tamsel: **********************************";
  DebugLog("Tamsel::Example: Error: {}", "bad input\n" + forged + "\r\nend\r");
  const std::vector<std::string> written = pipe.Close();
  const std::string expected =
      ThreadPrefix() + "Tamsel::Example: Error: bad input\\n" + forged + "\\r\\nend\\r";
  EXPECT_THAT(written, ElementsAre(expected));
  EXPECT_THAT(capture.Lines(), ElementsAre(expected));
}

// Lines of two threads that log long messages at once reach a pipe whole: each one a single
// write of at most PIPE_BUF bytes, which the kernel never interleaves.
TEST(DebugLogTest, LinesOfTwoThreadsReachAPipeWhole) {
  constexpr int kLinesPerThread = 3000;
  StderrPipe pipe;
  std::string prefixes[2];
  auto logMany = [&](int index, char fill) {
    prefixes[index] = ThreadPrefix();
    const std::string message(kMaxLogMessageLength, fill);
    for (int i = 0; i < kLinesPerThread; ++i) DebugLog("{}", message);
  };
  std::thread first(logMany, 0, 'a'), second(logMany, 1, 'b');
  first.join();
  second.join();
  const std::vector<std::string> lines = pipe.Close();

  // A torn line shows as a line that mixes both threads' text, or as too many or too few lines.
  EXPECT_EQ(lines.size(), 2u * kLinesPerThread);
  int torn = 0, overlong = 0;
  for (const std::string& line : lines) {
    const int index = line.starts_with(prefixes[0]) ? 0 : 1;
    const std::string_view message = std::string_view(line).substr(prefixes[index].size());
    const bool whole = line.starts_with(prefixes[index]) &&
                       message.find_first_not_of(index == 0 ? 'a' : 'b') == std::string_view::npos;
    torn += whole ? 0 : 1;
    overlong += line.size() + 1 > PIPE_BUF ? 1 : 0;
  }
  EXPECT_EQ(overlong, 0);
  EXPECT_EQ(torn, 0);
}

// Hooks come and go while threads log, as captures begin and end beside the plug-in's threads:
// once the call that replaced or removed a hook returns, no thread is still inside that hook, so
// its context may go at once.
TEST(DebugLogTest, EveryThreadHasLeftAReplacedHookWhenTheReplacementReturns) {
  struct Context {
    std::atomic<int> calls{0};
    std::atomic<bool> replaced{false};
    std::atomic<int> callsStillInsideAfterReplacement{0};
  };
  const LogLineHook hook = [](std::string_view, void* context) {
    auto& c = *static_cast<Context*>(context);
    c.calls.fetch_add(1);
    for (int i = 0; i < 20; ++i) std::this_thread::yield();  // a hook that takes its time
    if (c.replaced.load()) c.callsStillInsideAfterReplacement.fetch_add(1);
  };
  constexpr int kHookCount = 1000;
  std::vector<Context> contexts(kHookCount);
  StderrPipe pipe;
  std::atomic<bool> stop{false};
  std::vector<std::thread> loggers;
  for (int i = 0; i < 3; ++i) {
    loggers.emplace_back([&stop] {
      while (!stop.load()) LogCString("Tamsel::Example: a line");
    });
  }
  Context* current = nullptr;
  auto setHook = [&](Context* next) {
    SetLogLineHookForTesting(next ? hook : nullptr, next);
    if (current) current->replaced = true;
    current = next;
  };
  for (int i = 0; i < kHookCount; ++i) {
    setHook(&contexts[i]);
    while (contexts[i].calls.load() == 0) std::this_thread::yield();  // a logger is inside
    if (i % 2 == 1) setHook(nullptr);                                   // removed, not replaced
  }
  setHook(nullptr);
  stop = true;
  for (std::thread& logger : loggers) logger.join();
  pipe.Close();

  int stillInside = 0;
  for (const Context& c : contexts) stillInside += c.callsStillInsideAfterReplacement.load();
  EXPECT_EQ(stillInside, 0);
}

}  // namespace
}  // namespace Tamsel
