// Float frames at one rate made at another, piece by piece, for a writer
// whose format holds only some rates (Opus).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

// Interleaved frames from `first` on, as the writers' fills give them.
using TResampleFill = std::function<void(int64_t first, std::span<float> piece)>;

// `frames` frames of `channels` channels at `from` Hz out of `source`, at
// `to` Hz: round(frames x to / from) frames, each asked for in order (the
// pieces consecutive from frame 0), the source read in order too. libsoxr's
// high quality (its 20-bit recipe), on one thread: the same frames every
// time. Past what the resampler gives, silence.
class TResampler {
 public:
  TResampler(TResampleFill source, int64_t frames, int channels, int32_t from, int32_t to);
  ~TResampler();
  TResampler(const TResampler&) = delete;
  TResampler& operator=(const TResampler&) = delete;

  // False when libsoxr could not be set up (out of memory); reason() says why.
  bool ok() const { return soxr_ != nullptr; }
  const char* reason() const { return reason_; }
  int64_t frames() const { return outFrames_; }
  // The next piece: piece.size() / channels frames from `first`, which must
  // be where the last piece ended.
  void Fill(int64_t first, std::span<float> piece);

 private:
  TResampleFill source_;
  int64_t inFrames_ = 0;
  int64_t inAt_ = 0;   // frames read from the source
  int64_t outFrames_ = 0;
  size_t channels_ = 1;
  void* soxr_ = nullptr;
  const char* reason_ = nullptr;
  std::unique_ptr<float[]> pending_;  // frames read, not yet taken by libsoxr
  size_t pendingAt_ = 0;
  size_t pendingCount_ = 0;
  int stalls_ = 0;  // calls in a row that neither took nor gave a frame
  bool drained_ = false;
};
