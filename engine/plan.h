// Where the jobs of a stretch read and write, and how long its output is:
// each kind's rules (engine/settings.h), stated once, in 64 bits.
#pragma once

#include <cstdint>

#include "engine/settings.h"

// The demo's output length: trunc(float(length) * factor + 1), the product
// and the sum in single precision.
int32_t StretchedLength(int32_t inputLength, float factor);

// The user's output length: floor(inputLength * factor) + 1, worked out in
// double, so exact for any length (the single-precision product rounds
// beyond 2^24 frames).
int64_t UserStretchedLength(int64_t inputLength, float factor);
// The same for these settings: floor(inputLength * numerator / denominator)
// + 1 exactly when they hold the factor as typed, otherwise as above.
int64_t UserStretchedLength(int64_t inputLength, const TStretchSettings& settings);

// The jobs of one stretch of a source of `inputLength` frames into an output
// of `outputLength`.
//  - Demo: job k reads from trunc(k * hop), worked out in double (for the
//    default hop of 512 that is a single-precision running sum to the bit:
//    multiples of 512 are exact up to 2^33; every other hop stays within a
//    rounding of k * hop, where single-precision steps would lose a fraction
//    at every job or, for a small hop on a long source, stop advancing), and
//    writes from k * (window / 2) in 32 bits. Jobs are made while
//    length > readpos + windowLength, so every window lies inside the source.
//  - User: job j writes from (j - 1) * window/2 and reads the window centred
//    on the source position its centre stands for, floor(j * hop); windows
//    reach past either end of the source and read silence there. Jobs go on
//    while they start inside the output, so every output sample is covered by
//    two frames.
class TStretchPlan {
 public:
  TStretchPlan(const TStretchSettings& settings, int64_t inputLength, int64_t outputLength);

  StretchKind kind() const { return kind_; }
  int32_t window() const { return window_; }
  int64_t inputLength() const { return inputLength_; }
  int64_t outputLength() const { return outputLength_; }
  int32_t jobs() const { return jobs_; }
  int64_t Readpos(int32_t job) const;
  int64_t Writepos(int32_t job) const;
  // The demo's: the first read position for which no job was made.
  int32_t endReadpos() const { return static_cast<int32_t>(Readpos(jobs_)); }

 private:
  StretchKind kind_;
  int32_t window_;
  double hop_;
  int64_t inputLength_;
  int64_t outputLength_;
  int32_t jobs_ = 0;
};

// The output length of a stretch of this kind.
int64_t StretchedLengthFor(const TStretchSettings& settings, int64_t inputLength);
