// Command line and run modes: the settings, the banner and usage text, option
// parsing, the address rule, and the server and client modes.
#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "thruvex.h"

namespace thruvex {

int32_t tSizes[kSizeTableLength] = {1024, 2048, 4096, 8192, 16384, 32767};
unsigned long ntSizes = kSizeTableLength;
int32_t nPort = kDefaultPort;
int32_t nAuxPort = kDefaultPort + 1;
int32_t nFormat = 0;
in_addr_t addr_local = 0;
in_addr_t addr_server = 0;
int bSRV = 0;
int bTCP = 0;
int bUDP = 0;
pthread_t thread;

namespace {

constexpr std::string_view kRevisionTag = "$Revision: 1.33 $";

// The revision number: the text after "$Revision: " up to the next blank.
constexpr std::string_view RevisionNumber(std::string_view tag) {
  constexpr std::string_view kKey = "$Revision: ";
  const auto start = tag.find(kKey);
  if (start == std::string_view::npos) return {};
  const auto rest = tag.substr(start + kKey.size());
  return rest.substr(0, rest.find(' '));
}

constexpr std::string_view kVersion = RevisionNumber(kRevisionTag);
static_assert(kVersion == "1.33");

const char kUsage[] =
    "\n"
    "Usage: thruvex [options] [<server>]\n"
    "\n"
    "  -s              run server side of benchmark (otherwise run client)\n"
    "  -b <size>[k]    use this block size (otherwise run with 1,2,4,8,16 and 32k)\n"
    "  -B -K -M -G     force number formatting to Bytes, K, M or G Bytes\n"
    "\n"
    "  -t              use TCP protocol for benchmark\n"
    "  -u              use UDP protocol for benchmark\n"
    "  -h <addr/name>  bind TCP and UDP sockets to this local host address/name\n"
    "                  defaults to all (server) or unspecified (client)\n"
    "  -p <port>       bind TCP and UDP servers to this port (default is %d)\n"
    "\n"
    "  <server>        If the client side of the benchmark is running,\n"
    "                  a server name or address is required.\n"
    "\n"
    "The server side can run either TCP (-t) or UDP (-u) protocol or both\n"
    "(default, if neither -t or -u is specified). The client runs one of\n"
    "these protocols only (must specify -t or -u).\n"
    "\n";

const char kOptions[] = "?stup:h:b:dBKMG";

// Resolves an address argument, or reports the failure and ends with status 1.
bool ResolveOrReport(const char* text, in_addr_t& out) {
  const Resolved r = ResolveAddress(text);
  if (!r.ok) {
    std::fprintf(stderr, "gethostbyname(): %s\n", r.reason);
    return false;
  }
  out = r.addr;
  return true;
}

bool StartThread(void* (*routine)(void*)) {
  if (pthread_create(&thread, nullptr, routine, nullptr) == 0) {
    // Nobody waits for a thread: one that ends early (a server or receiver
    // whose start-up failed) releases its resources itself.
    pthread_detach(thread);
    return true;
  }
  std::printf("Cannot create additional thread.\n");
  return false;
}

// The one set of signals that a thread of the program waits for.
sigset_t InterruptSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  return set;
}

// Takes SIGINT, which every thread blocks, and ends the process in ordinary
// code, where standard output can still be written out.
[[noreturn]] void WaitForInterrupt() {
  const sigset_t set = InterruptSignals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) == 0) handler(sig);
  }
}

void* InterruptWatcher(void*) { WaitForInterrupt(); }

}  // namespace

const char* Version() {
  static const std::string version(kVersion);
  return version.c_str();
}

std::string BannerText() {
  return "\nTHRUVEX - Network Throughput Benchmark, Version " + std::string(kVersion) +
         "\nCopyright (c) 2026 The thruvex developers. Free to use, no warranty.\n";
}

std::string UsageText(int32_t port) {
  char text[sizeof kUsage + 16];
  std::snprintf(text, sizeof text, kUsage, static_cast<int>(port));
  return text;
}

int32_t ParseBlockSize(const char* text) {
  char* end = nullptr;
  long long value = std::strtoll(text, &end, 10);
  // Anything beyond the clamp bounds ends at a bound anyway; keep the product in range.
  if (value > 65536) value = 65537;
  if (value < 0) value = 0;
  if (*end == 'k') value *= 1024;
  if (value <= 0) return 1;
  if (value > static_cast<long long>(BUFFER_SIZE)) return static_cast<int32_t>(BUFFER_SIZE);
  return static_cast<int32_t>(value);
}

int32_t ParsePort(const char* text) {
  // strtoll is 64 bits wide on every target; the port is its value modulo 2^32.
  return static_cast<int32_t>(static_cast<uint32_t>(std::strtoll(text, nullptr, 10)));
}

int32_t AuxPortFor(int32_t port) { return static_cast<int32_t>(static_cast<uint32_t>(port) + 1u); }

Resolved ResolveAddress(const char* text) {
  if (std::isdigit(static_cast<unsigned char>(text[0]))) return {true, inet_addr(text), nullptr};
  const hostent* host = gethostbyname(text);
  if (host == nullptr) return {false, 0, hstrerror(h_errno)};
  if (host->h_addrtype != AF_INET || host->h_length != 4 || host->h_addr_list[0] == nullptr)
    return {false, 0, hstrerror(NO_ADDRESS)};
  in_addr_t addr;
  std::memcpy(&addr, host->h_addr_list[0], sizeof addr);
  return {true, addr, nullptr};
}

void usage() {
  std::fputs(UsageText(nPort).c_str(), stdout);
  std::exit(1);
}

void handler(int) {
  // Every line printed so far, the unfinished last one included, reaches
  // standard output; nothing new is printed.
  FlushOutput();
  _exit(0);
}

int Main(int argc, char** argv) {
  std::fputs(BannerText().c_str(), stdout);
  if (argc < 2) usage();

  const char* local_text = nullptr;
  int opt;
  while ((opt = getopt(argc, argv, kOptions)) != -1) {
    switch (opt) {
      case 's': bSRV = 1; break;
      case 't': bTCP = 1; break;
      case 'u': bUDP = 1; break;
      case 'b':
        tSizes[0] = ParseBlockSize(optarg);
        ntSizes = 1;
        break;
      case 'h': local_text = optarg; break;
      case 'p':
        nPort = ParsePort(optarg);
        nAuxPort = AuxPortFor(nPort);
        break;
      case 'B': nFormat = 1; break;
      case 'K': nFormat = 2; break;
      case 'M': nFormat = 3; break;
      case 'G': nFormat = 4; break;
      default: usage();  // '?', -d and -?: the usage text, status 1
    }
  }

  if (bSRV && !bTCP && !bUDP) bTCP = bUDP = 1;

  if (bTCP || bUDP) {
    addr_local = 0;
    if (local_text != nullptr && !ResolveOrReport(local_text, addr_local)) return 1;
    if (!bSRV) {
      if (optind >= argc) usage();
      if (!ResolveOrReport(argv[optind], addr_server)) return 1;
    }
  }

  // SIGINT is blocked here, before any thread starts, so that every thread
  // inherits the mask and one thread takes it with sigwait.
  const sigset_t interrupt = InterruptSignals();
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
  // A send to a peer that has gone must fail and be reported, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  if (!StartAlarmService()) {
    std::printf("Cannot create additional thread.\n");
    return 2;
  }

  if (bSRV) {
    std::printf("\n");
    if (bTCP && !StartThread(TCP_Server)) return 2;
    if (bUDP && (!StartThread(UDP_Receiver) || !StartThread(UDP_Server))) return 2;
    WaitForInterrupt();
  }

  if (bTCP && bUDP) usage();
  if ((bTCP || bUDP) && !StartThread(InterruptWatcher)) return 2;
  if (bTCP) {
    TCP_Bench();
  } else if (bUDP) {
    if (!StartThread(UDP_Receiver)) return 2;
    if (!WaitForReceiver()) return 1;  // the receiver has said why
    UDP_Bench();
  }
  std::printf("\n");
  return 0;
}

}  // namespace thruvex
