// A piece of work handed to a process of its own, for what this process
// should not wait for.
#include "platform/system/system.h"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#endif

bool RunDetached(void (*work)(void*), void* argument) {
#ifdef _WIN32
  (void)work;
  (void)argument;
  return false;
#else
  const pid_t middle = ::fork();
  if (middle < 0) return false;
  if (middle == 0) {
    // The middle process leaves the terminal's session and is gone at once,
    // so the worker below belongs to no one who waits for it (no zombie).
    (void)::setsid();
    if (::fork() != 0) ::_exit(0);
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    for (int number = 1; number < NSIG; ++number) (void)::sigaction(number, &byDefault, nullptr);
    sigset_t none;
    sigemptyset(&none);
    (void)::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    // No pipe the user reads to its end and no file of this process's stays
    // open because of the worker.
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      for (int fd = 0; fd <= 2; ++fd) (void)::dup2(null, fd);
    }
    (void)::close_range(3, ~0U, 0);
    (void)::setpriority(PRIO_PROCESS, 0, 19);
    // Whatever happens, this copy never goes on with the caller's code.
    try {
      work(argument);
    } catch (...) {
    }
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
#endif
}
