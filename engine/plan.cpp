#include "engine/plan.h"

#include <algorithm>
#include <cmath>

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
    const int64_t half = std::max<int32_t>(window_ / 2, 1);
    jobs_ = static_cast<int32_t>((outputLength_ + half - 1) / half + 1);
    return;
  }
  // The strict test keeps the last window inside the source.
  const double l = static_cast<double>(inputLength_);
  const double windowLength = static_cast<double>(settings.windowLength);
  while (l > static_cast<double>(Readpos(jobs_)) + windowLength) ++jobs_;
}

int64_t TStretchPlan::Readpos(int32_t job) const {
  if (kind_ == StretchKind::User) {
    const double centre = std::floor(static_cast<double>(job) * hop_);
    return static_cast<int64_t>(centre) - window_ / 2;
  }
  return static_cast<int32_t>(static_cast<double>(job) * hop_);
}

int64_t TStretchPlan::Writepos(int32_t job) const {
  if (kind_ == StretchKind::User) return (static_cast<int64_t>(job) - 1) * (window_ / 2);
  return job * (window_ / 2);
}
