#include "platform/audio/resample.h"

#include <soxr.h>

#include <algorithm>
#include <utility>

namespace {

// Frames read from the source at a time.
constexpr size_t kStep = 4096;

}  // namespace

TResampler::TResampler(TResampleFill source, int64_t frames, int channels, int32_t from, int32_t to)
    : source_(std::move(source)),
      inFrames_(std::max<int64_t>(frames, 0)),
      channels_(static_cast<size_t>(std::max(channels, 1))) {
  // Rounded to nearest; exact in 64 bits for any length the program makes.
  outFrames_ = (inFrames_ * to + from / 2) / from;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_error_t error = nullptr;
  soxr_t soxr = soxr_create(from, to, static_cast<unsigned>(channels_), &error, &io, &quality, &runtime);
  if (error != nullptr) {
    reason_ = error;
    soxr_delete(soxr);
    return;
  }
  soxr_ = soxr;
  pending_ = std::make_unique<float[]>(kStep * channels_);
}

TResampler::~TResampler() { soxr_delete(static_cast<soxr_t>(soxr_)); }

void TResampler::Fill(int64_t, std::span<float> piece) {
  const size_t want = piece.size() / channels_;
  size_t got = 0;
  while (got < want && !drained_ && soxr_ != nullptr) {
    if (pendingCount_ == 0 && inAt_ < inFrames_) {
      const auto n = static_cast<size_t>(std::min<int64_t>(inFrames_ - inAt_, kStep));
      source_(inAt_, std::span<float>(pending_.get(), n * channels_));
      inAt_ += static_cast<int64_t>(n);
      pendingAt_ = 0;
      pendingCount_ = n;
    }
    // No input left: libsoxr is told so (a null input) and gives the rest.
    const bool ended = pendingCount_ == 0;
    const float* in = ended ? nullptr : pending_.get() + pendingAt_ * channels_;
    size_t taken = 0, made = 0;
    const soxr_error_t error = soxr_process(static_cast<soxr_t>(soxr_), in, pendingCount_, &taken,
                                            piece.data() + got * channels_, want - got, &made);
    pendingAt_ += taken;
    pendingCount_ -= taken;
    got += made;
    // Done, or stuck: what is missing is silence rather than a wait forever.
    stalls_ = taken == 0 && made == 0 ? stalls_ + 1 : 0;
    if (error != nullptr || (ended && made == 0) || stalls_ > 16) drained_ = true;
  }
  std::fill(piece.begin() + static_cast<std::ptrdiff_t>(got * channels_), piece.end(), 0.0f);
}
