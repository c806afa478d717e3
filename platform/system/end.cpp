// The end of the process: what the services asked to do first, then the
// end itself, without static destructors.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/system/system.h"

namespace {

std::vector<void (*)()>& EndSteps() {
  static std::vector<void (*)()> steps;
  return steps;
}

}  // namespace

void AtProcessEnd(void (*step)()) { EndSteps().push_back(step); }

void EndProcess() { EndProcessWithStatus(0); }

void EndProcessWithStatus(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  for (void (*step)() : EndSteps()) step();
  // Workers may still be running jobs: end without running static
  // destructors under them.
  std::_Exit(status);
}
