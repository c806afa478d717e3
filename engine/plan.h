// Where the jobs of a stretch read and write, and how long its output is:
// each kind's rules (engine/settings.h), stated once, in 64 bits.
#pragma once

#include <cstdint>
#include <vector>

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
//  - The user's sound in several bands (engine/bands.h): each band's jobs
//    are laid out as above with its own window and hop, and all of them are
//    numbered together in the order of where they write, the lower band
//    first where two write from the same frame. So jobs 0 .. k - 1 are
//    every job that writes before a frame (JobsBefore), whichever band: a
//    writer that takes frames in order waits for a run of job numbers, and
//    jobs that add in order add every frame's frames in one order.
class TStretchPlan {
 public:
  TStretchPlan(const TStretchSettings& settings, int64_t inputLength, int64_t outputLength);

  StretchKind kind() const { return kind_; }
  // The window of band 0, the largest.
  int32_t window() const { return window_; }
  int64_t inputLength() const { return inputLength_; }
  int64_t outputLength() const { return outputLength_; }
  int32_t jobs() const { return jobs_; }
  int64_t Readpos(int32_t job) const;
  int64_t Writepos(int32_t job) const;
  // The demo's: the first read position for which no job was made.
  int32_t endReadpos() const { return static_cast<int32_t>(Readpos(jobs_)); }

  // Bands: how many, and each one's window.
  int32_t bands() const { return bands_.empty() ? 1 : static_cast<int32_t>(bands_.size()); }
  int32_t BandWindow(int32_t band) const { return bands_.empty() ? window_ : bands_[band].window; }
  // Which band job `job` is of, and its number among that band's jobs.
  struct TBandJob {
    int32_t band = 0;
    int64_t index = 0;
  };
  TBandJob BandJob(int32_t job) const;
  // How many jobs write from a frame before `end`: every job that adds to
  // a frame before `end` is among them.
  int64_t JobsBefore(int64_t end) const;

 private:
  struct TBand {
    int32_t window;
    int64_t half;
    double hop;
    int64_t jobs;
  };
  static int64_t Readpos(const TBand& band, int64_t index);
  static int64_t Writepos(const TBand& band, int64_t index);
  // Empty for one band.
  std::vector<TBand> bands_;

  StretchKind kind_;
  int32_t window_;
  double hop_;
  int64_t inputLength_;
  int64_t outputLength_;
  int32_t jobs_ = 0;
};

// The output length of a stretch of this kind.
int64_t StretchedLengthFor(const TStretchSettings& settings, int64_t inputLength);
