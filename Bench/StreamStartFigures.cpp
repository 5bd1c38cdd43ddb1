/*
 * Walks the decoded pictures once, grouping equal neighbouring numbers into runs; where a run
 * closes, its length, its time on screen and the circular step to the next number update the
 * figures.
 */
#include "StreamStartFigures.h"

#include <algorithm>

#include "Support/TestPicture.h"

namespace Tamsel::Bench {

namespace {

// How far `to` lies after `from` on the numbers' circle; negative when it lies before.
int64_t StepBetween(uint32_t from, uint32_t to) {
  constexpr int64_t kNumbers = int64_t{Testing::kMaxTestPictureId} + 1;
  // Adding kNumbers keeps the remainder non-negative: from the highest number to 0 gives 1, and
  // from 5 to 3 gives kNumbers - 2, which the next line folds to -2.
  int64_t step = (int64_t{to} - int64_t{from} + kNumbers) % kNumbers;
  return step > kNumbers / 2 ? step - kNumbers : step;
}

}  // namespace

StreamStartFigures JudgeStreamStart(const std::vector<std::pair<GstClockTime, uint32_t>>& pictures,
                                    GstClockTime span) {
  StreamStartFigures figures;
  if (pictures.size() < 2) return figures;
  const GstClockTime start = pictures.front().first;
  figures.firstPicture = pictures.front().second;
  // Runs of one number: each lasts until the next number first shows.
  size_t runStart = 0;
  for (size_t i = 0; i < pictures.size() && pictures[i].first <= start + span; ++i) {
    ++figures.pictures;
    const bool lastOfRun = i + 1 == pictures.size() || pictures[i + 1].second != pictures[i].second;
    if (!lastOfRun) continue;
    figures.mostShowings = std::max(figures.mostShowings, int(i + 1 - runStart));
    // The recording's final run has no successor to end it, so it counts towards mostShowings
    // only.
    if (i + 1 < pictures.size()) {
      const GstClockTime shown = pictures[i + 1].first - pictures[runStart].first;
      if (double(shown) / GST_MSECOND > figures.longestShownMs) {
        figures.longestShownMs = double(shown) / GST_MSECOND;
        figures.longestShownAtS = double(pictures[runStart].first - start) / GST_SECOND;
      }
      const int64_t step = StepBetween(pictures[i].second, pictures[i + 1].second);
      // From 7 to 10 the step is 3, so two are missing; backward steps add nothing.
      if (step > 1) figures.missingPictures += int(step - 1);
    }
    runStart = i + 1;
  }
  figures.judged = true;
  return figures;
}

}  // namespace Tamsel::Bench
