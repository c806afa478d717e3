// The stretch job: one analysis window in, one randomised-phase frame added
// into the output.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/threads.h"

class TTask : public TRunnable {
 public:
  int32_t Readpos = 0;   // first sample of the window in InputSignal
  int32_t Writepos = 0;  // first sample of OutputSignal the job adds into

  // Guards every write into OutputSignal; made once at start-up.
  static std::shared_ptr<TMutex> mutex;

  TTask() = default;
  // Prints "task::new": one line per job made by the planner.
  TTask(int32_t readpos, int32_t writepos);

  // ProcessWindow, then a 2 ms pause.
  void run() override;
};

// Windows the input at Readpos, keeps each bin's magnitude with a random
// phase, resynthesises, and under the lock adds the frame into OutputSignal
// from Writepos and clamps that range to [-1, 1].
void ProcessWindow(int32_t Readpos, int32_t Writepos, TMutex& lock);
