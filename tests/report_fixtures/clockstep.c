/* Fixture helper, preloaded into thruvex: the Nth reading of the monotonic
 * clock in each thread (N from CLOCKSTEP_CALL) is handed back one millisecond
 * before that thread's reading just before it, as if the clock had gone back
 * during a phase. A phase's stopwatch then reads -1/1024 s, which thruvex
 * reports as a failed measurement. Every other reading is the real clock.
 * A phase's thread reads the clock when it arms the phase's alarm, when it
 * starts the stopwatch and when it stops it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>

typedef int (*real_clock_gettime)(clockid_t, struct timespec *);

int clock_gettime(clockid_t clock, struct timespec *tp) {
  static real_clock_gettime real;
  static __thread struct timespec previous;
  static __thread int calls;
  if (!real) real = (real_clock_gettime)dlsym(RTLD_NEXT, "clock_gettime");
  int status = real(clock, tp);
  if (status != 0 || clock != CLOCK_MONOTONIC) return status;
  const char *step = getenv("CLOCKSTEP_CALL");
  if (step && ++calls == atoi(step)) {
    tp->tv_sec = previous.tv_sec;
    tp->tv_nsec = previous.tv_nsec - 1000000; /* may go below 0: only differences are taken */
  }
  previous = *tp;
  return status;
}
