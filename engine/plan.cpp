#include "engine/plan.h"

#include <algorithm>
#include <cmath>

#include "engine/bands.h"

int32_t StretchedLength(int32_t inputLength, float factor) {
  const float product = static_cast<float>(inputLength) * factor;
  return static_cast<int32_t>(product + 1.0f);
}

int64_t UserStretchedLength(int64_t inputLength, float factor) {
  if (inputLength <= 0) return 1;
  return static_cast<int64_t>(std::floor(static_cast<double>(inputLength) * static_cast<double>(factor))) + 1;
}

int64_t UserStretchedLength(int64_t inputLength, const TStretchSettings& settings) {
  if (settings.factorNumerator == 0 || settings.factorDenominator == 0) {
    return UserStretchedLength(inputLength, settings.factor);
  }
  if (inputLength <= 0) return 1;
  // Both below 2^64: the product fits 128 bits, and the quotient the 64 of
  // a length (a factor of at most 1000).
  const unsigned __int128 product = static_cast<unsigned __int128>(inputLength) * settings.factorNumerator;
  return static_cast<int64_t>(product / settings.factorDenominator) + 1;
}

int64_t StretchedLengthFor(const TStretchSettings& settings, int64_t inputLength) {
  if (settings.kind == StretchKind::User) return UserStretchedLength(inputLength, settings);
  return StretchedLength(static_cast<int32_t>(inputLength), settings.factor);
}

TStretchPlan::TStretchPlan(const TStretchSettings& settings, int64_t inputLength, int64_t outputLength)
    : kind_(settings.kind),
      window_(settings.window),
      hop_(static_cast<double>(settings.hop)),
      inputLength_(inputLength),
      outputLength_(std::max<int64_t>(outputLength, 0)) {
  if (kind_ == StretchKind::User) {
    // Job j writes from (j - 1) * N/2 while that lies inside the output.
    const std::vector<int32_t> windows = BandWindows(settings);
    int64_t jobs = 0;
    for (const int32_t window : windows) {
      const int64_t half = std::max<int32_t>(window / 2, 1);
      const int64_t bandJobs = (outputLength_ + half - 1) / half + 1;
      // Each band's hop as a stretch of its window alone has it.
      const double hop = static_cast<double>((0.5f * static_cast<float>(window)) / settings.factor);
      bands_.push_back(TBand{window, half, hop, bandJobs});
      jobs += bandJobs;
    }
    if (bands_.size() == 1) bands_.clear();
    jobs_ = static_cast<int32_t>(jobs);
    return;
  }
  // The strict test keeps the last window inside the source.
  const double l = static_cast<double>(inputLength_);
  const double windowLength = static_cast<double>(settings.windowLength);
  while (l > static_cast<double>(Readpos(jobs_)) + windowLength) ++jobs_;
}

int64_t TStretchPlan::Readpos(int32_t job) const {
  if (!bands_.empty()) {
    const TBandJob at = BandJob(job);
    return Readpos(bands_[at.band], at.index);
  }
  if (kind_ == StretchKind::User) {
    const double centre = std::floor(static_cast<double>(job) * hop_);
    return static_cast<int64_t>(centre) - window_ / 2;
  }
  return static_cast<int32_t>(static_cast<double>(job) * hop_);
}

int64_t TStretchPlan::Writepos(int32_t job) const {
  if (!bands_.empty()) {
    const TBandJob at = BandJob(job);
    return Writepos(bands_[at.band], at.index);
  }
  if (kind_ == StretchKind::User) return (static_cast<int64_t>(job) - 1) * (window_ / 2);
  return job * (window_ / 2);
}

int64_t TStretchPlan::Readpos(const TBand& band, int64_t index) {
  const double centre = std::floor(static_cast<double>(index) * band.hop);
  return static_cast<int64_t>(centre) - band.window / 2;
}

int64_t TStretchPlan::Writepos(const TBand& band, int64_t index) { return (index - 1) * band.half; }

namespace {

// floor(a / b) for b > 0 and a of either sign.
int64_t FloorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

}  // namespace

int64_t TStretchPlan::JobsBefore(int64_t end) const {
  if (bands_.empty()) {
    const int64_t half = std::max<int32_t>(window_ / 2, 1);
    // Job j writes from (j - 1) * half: those with j - 1 < end / half.
    return std::clamp<int64_t>(-FloorDiv(-end, half) + 1, 0, jobs_);
  }
  int64_t jobs = 0;
  for (const TBand& band : bands_) jobs += std::clamp<int64_t>(-FloorDiv(-end, band.half) + 1, 0, band.jobs);
  return jobs;
}

TStretchPlan::TBandJob TStretchPlan::BandJob(int32_t job) const {
  if (bands_.empty()) return TBandJob{0, job};
  // The frame job `job` writes from: the last one with at most `job` jobs
  // before it. Every job writes from -half of its band on, and before the
  // end of the output.
  int64_t low = -bands_[0].half;
  int64_t high = outputLength_ + bands_[0].half;
  while (low < high) {
    const int64_t middle = low + (high - low + 1) / 2;
    if (JobsBefore(middle) <= job) {
      low = middle;
    } else {
      high = middle - 1;
    }
  }
  // Of the jobs that write from there, lowest band first.
  int64_t rest = job - JobsBefore(low);
  for (size_t b = 0; b < bands_.size(); ++b) {
    const TBand& band = bands_[b];
    if (FloorDiv(low, band.half) * band.half != low) continue;
    const int64_t index = low / band.half + 1;
    if (index < 0 || index >= band.jobs) continue;
    if (rest == 0) return TBandJob{static_cast<int32_t>(b), index};
    --rest;
  }
  // Past the last job: as one past band 0's last.
  return TBandJob{0, bands_[0].jobs};
}
