// Where a stretch's jobs take their windows' frames from: the source's
// channels held as signals, or read from the sound file as they are needed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/signal.h"

class TSoundReader;

// Every channel of a source, frames counted from 0.
class TFrameSource {
 public:
  virtual ~TFrameSource() = default;
  virtual int64_t length() const = 0;
  virtual size_t channels() const = 0;
  // Frames [first, first + count), inside the source, of every channel c
  // into out[c]. Called from any thread. A source that cannot read them
  // gives silence and says why in failure().
  virtual void Read(int64_t first, int64_t count, float* const* out) = 0;
  // Why a read failed, or empty.
  virtual std::string failure() const { return {}; }
};
using TFrameSourceRef = std::shared_ptr<TFrameSource>;

// `count` frames from `first`, anywhere: those outside the source are
// silence.
void ReadFrames(TFrameSource& source, int64_t first, int64_t count, float* const* out);

// Signals held whole (all of one length).
TFrameSourceRef SignalFrames(std::vector<FloatSignalRef> signals);

// A sound file read as the jobs need it, converted as ReadSource converts
// the user's sound: a 16-bit value as SampleToSignal does, a deep float v as
// -0.8 * v. Decoded blocks are kept in a small cache, so that the windows
// that overlap read the file once.
TFrameSourceRef FileFrames(std::shared_ptr<TSoundReader> reader);
