// Test support: a library for LD_PRELOAD whose gethostbyname waits
// THRUVEX_TEST_LOOKUP_MS milliseconds before the system's own looks the name
// up, as a resolver that waits for a slow or lost server does.
#include <dlfcn.h>
#include <netdb.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

extern "C" hostent* gethostbyname(const char* name) {
  const char* text = std::getenv("THRUVEX_TEST_LOOKUP_MS");
  const long ms = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
  timespec wait{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
  using Lookup = hostent* (*)(const char*);
  static const Lookup next = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "gethostbyname"));
  return next != nullptr ? next(name) : nullptr;
}
