/* Fixture helper, preloaded into thruvex: the Nth gettimeofday() reading
 * (N from CLOCKSTEP_CALL) is handed back one millisecond before the reading
 * just before it, as if the wall clock had been stepped back during a phase.
 * The phase's stopwatch then reads -1/1024 s, which thruvex reports as a
 * failed measurement. Every other reading is the real clock. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/time.h>

typedef int (*real_gettimeofday)(struct timeval *, void *);

int gettimeofday(struct timeval *restrict tv, void *restrict tz) {
  static real_gettimeofday real;
  static struct timeval previous;
  static int calls;
  if (!real) real = (real_gettimeofday)dlsym(RTLD_NEXT, "gettimeofday");
  int status = real(tv, tz);
  const char *step = getenv("CLOCKSTEP_CALL");
  if (status == 0 && step && ++calls == atoi(step)) {
    tv->tv_sec = previous.tv_sec;
    tv->tv_usec = previous.tv_usec - 1000; /* may go below 0: only differences are taken */
  }
  if (status == 0) previous = *tv;
  return status;
}
