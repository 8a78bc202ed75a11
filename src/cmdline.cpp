// Command line and run modes: the settings, the banner and usage text, option
// parsing, the address rule, and the server and client modes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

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
int32_t nBufSize = sobufsize;
int bBufSizeGiven = 0;
int bBatch = 0;
int64_t nRate = 0;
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

constexpr char kUsage[] =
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
// The report tool knows the usage text by its start.
static_assert(std::string_view(kUsage).substr(1).starts_with(printed::kUsageHead));

const char kOptions[] = "?stup:h:b:w:r:dBKMGg";

// The text of --help: every option, a line each (a description that does not
// fit goes on in column 19), and the exit statuses.
const char* const kHelpLines[] = {
    "Usage: thruvex [options] <server>     run a client against <server>",
    "       thruvex -s [options]           run a server",
    "       thruvex --help | --version",
    "",
    "  -s              run the server side (otherwise run the client)",
    "  -t              TCP benchmark; a server serves both unless given -t or -u",
    "  -u              UDP benchmark (a TCP control connection beside the datagrams)",
    "  -b <size>[k]    run this one block size (otherwise 1k, 2k, 4k, 8k, 16k, 32k);",
    "                  k multiplies by 1024; clamped to 1..65536",
    "  -h <addr/name>  bind every socket to this local address or host name",
    "                  (default: all (server), unspecified (client))",
    "  -p <port>       TCP benchmark port (default %d); the UDP benchmark uses",
    "                  port + 1 for its control connection and its datagrams",
    "  -w <size>[k|m]  this end's socket buffers (default 131072; 0: the system's",
    "                  autotuning; at most 512m); give it to both ends",
    "  -g              UDP: send this end's datagrams in batches",
    "  -r <rate>[kmg]  pace this end's sending at <rate> bits/s of payload, 8k to",
    "                  100g (k, m, g: x1000): its UDP send phases, TCP by the system",
    "  -B -K -M -G     print figures in Byte/s, KByte/s, MByte/s or GByte/s",
    "  -d, -?          print the short usage text (status 1)",
    "  --help          print this text",
    "  --version       print the version",
    "",
    "Exit status:",
    "  0  a client run that measured every phase without an error report,",
    "     or a stop signal (SIGINT, SIGTERM, SIGHUP)",
    "  1  a client run that failed, the usage text, a name that cannot be",
    "     resolved, or settings that are refused",
    "  2  a thread cannot be created",
    "  3  a server cannot serve: a listener cannot be set up",
};

// Resolves an address argument, or reports the failure and ends with status 1.
bool ResolveOrReport(const char* text, in_addr_t& out) {
  const Resolved r = ResolveAddress(text);
  if (!r.ok) {
    std::fprintf(stderr, "%s: %s\n", printed::kGethostbynameCall, r.reason);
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
  std::printf("%s\n", printed::kNoThread);
  return false;
}

// The signals that stop the program: Ctrl-C, kill and systemd's stop, and a
// closed terminal, unless the program was started with SIGHUP ignored (as
// nohup starts it). Written by Main before the first thread starts.
sigset_t stop_signals;

// Blocks the stop signals in the calling thread, from which every thread
// started later inherits the mask; one thread takes them with sigwait. A
// SIGHUP that is ignored stays ignored: blocked, it would be held for
// sigwait instead of being dropped.
void BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  // All three at once, before the disposition of SIGHUP is looked at, so
  // that none can end the program by its default action meanwhile.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  struct sigaction hup {};
  if (sigaction(SIGHUP, nullptr, &hup) == 0 && (hup.sa_flags & SA_SIGINFO) == 0 && hup.sa_handler == SIG_IGN) {
    sigdelset(&set, SIGHUP);
    // One that came meanwhile is dropped when it is let through.
    sigset_t hup_only;
    sigemptyset(&hup_only);
    sigaddset(&hup_only, SIGHUP);
    pthread_sigmask(SIG_UNBLOCK, &hup_only, nullptr);
  }
  stop_signals = set;
}

// Takes a stop signal, which every thread blocks, and ends the process in
// ordinary code, where standard output can still be written out.
[[noreturn]] void WaitForInterrupt() {
  for (;;) {
    int sig = 0;
    if (sigwait(&stop_signals, &sig) == 0) handler(sig);
  }
}

// The server threads that are running, and whether one of them could not
// listen. Never destroyed: a server thread may end while the process exits.
struct ServerThreads {
  std::mutex lock;
  std::condition_variable changed;
  int running = 0;
  bool cannot_listen = false;
};

ServerThreads& Servers() {
  static ServerThreads* servers = new ServerThreads;
  return *servers;
}

// Counts the server threads that Main is about to start.
void ServersStarting(int count) {
  ServerThreads& s = Servers();
  std::lock_guard<std::mutex> hold(s.lock);
  s.running = count;
}

// Returns once the server can no longer serve all it was asked to.
void WaitUntilServersCannotServe() {
  ServerThreads& s = Servers();
  std::unique_lock<std::mutex> hold(s.lock);
  s.changed.wait(hold, [&] { return s.cannot_listen || s.running <= 0; });
}

// How far the final write has come: a count of the pieces written.
std::atomic<unsigned> final_pieces{0};
static_assert(std::atomic<unsigned>::is_always_lock_free);

void NoteFinalPiece() { final_pieces.fetch_add(1, std::memory_order_relaxed); }

// The status with which the process ends after its final write.
std::atomic<int> end_status{0};

// Ends the process at once, without exit-time processing. This is _exit
// under the name that no run-time library intercepts: a sanitizer's _exit
// flushes the standard streams first, which blocks on a stalled reader.
[[noreturn]] void EndProcess() { std::_Exit(end_status.load()); }

void* FinalWrite(void*) {
  FlushOutput(NoteFinalPiece);
  EndProcess();
}

// Set by the first thread that ends the process.
std::atomic<bool> ending{false};

// Ends the process with `status` once what standard output holds has been
// written out: every line printed so far, the unfinished last one included,
// and nothing new. A reader that has stalled must not keep the process, so
// the write runs on a thread of its own, and once standard output has taken
// nothing for kFinalWriteSeconds this one ends the process with what could
// be written. When two threads come here (a stop signal, a server that
// cannot serve), the first one ends the process and the other waits for it.
[[noreturn]] void EndAfterFinalWrite(int status) {
  if (ending.exchange(true)) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  end_status.store(status);
  pthread_t writer;
  if (pthread_create(&writer, nullptr, FinalWrite, nullptr) != 0) FinalWrite(nullptr);
  constexpr auto kStalled = std::chrono::seconds(kFinalWriteSeconds);
  constexpr auto kLook = std::chrono::milliseconds(20);
  unsigned seen = final_pieces.load(std::memory_order_relaxed);
  auto since = std::chrono::steady_clock::now();
  for (;;) {
    std::this_thread::sleep_for(kLook);
    const unsigned now = final_pieces.load(std::memory_order_relaxed);
    if (now != seen) {
      seen = now;
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since >= kStalled) {
      EndProcess();
    }
  }
}

void* InterruptWatcher(void*) { WaitForInterrupt(); }

}  // namespace

const char* Version() {
  static const std::string version(kVersion);
  return version.c_str();
}

std::string BannerText() {
  return "\n" + std::string(printed::kBannerHead) + std::string(kVersion) + "\n" + printed::kCopyright + "\n";
}

std::string UsageText(int32_t port) {
  char text[sizeof kUsage + 16];
  std::snprintf(text, sizeof text, kUsage, static_cast<int>(port));
  return text;
}

std::string HelpText(int32_t port) {
  std::string text;
  for (const char* line : kHelpLines) {
    char piece[128];
    if (std::strstr(line, "%d") != nullptr)
      std::snprintf(piece, sizeof piece, line, static_cast<int>(port));
    else
      std::snprintf(piece, sizeof piece, "%s", line);
    text += piece;
    text += '\n';
  }
  return text;
}

std::string VersionText() { return "thruvex " + std::string(kVersion) + "\n"; }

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

std::string ParseBufSize(const char* text, int32_t& size) {
  // Digits only: no sign, no blanks, nothing after the one suffix.
  int64_t value = 0;
  const char* p = text;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    if (value > kLargestBufSize) value = int64_t{kLargestBufSize} + 1;  // stays out of range, cannot overflow
  }
  const bool digits = p != text;
  if (*p == 'k') {
    value *= 1024;
    ++p;
  } else if (*p == 'm') {
    value *= 1048576;
    ++p;
  }
  if (!digits || *p != '\0') return "not a buffer size (bytes, or a number followed by k or m)";
  if (value > kLargestBufSize) return "larger than the largest buffer size, " + BufSizeText(kLargestBufSize);
  size = static_cast<int32_t>(value);
  return {};
}

std::string BufSizeText(int64_t size) {
  char text[32];
  if (size > 0 && size % 1048576 == 0)
    std::snprintf(text, sizeof text, "%lldm", static_cast<long long>(size / 1048576));
  else if (size > 0 && size % 1024 == 0)
    std::snprintf(text, sizeof text, "%lldk", static_cast<long long>(size / 1024));
  else
    std::snprintf(text, sizeof text, "%lld", static_cast<long long>(size));
  return text;
}

std::string ParseRate(const char* text, int64_t& rate) {
  // Digits only, then at most one suffix; beyond the highest rate the value
  // stays out of range and cannot overflow.
  int64_t value = 0;
  const char* p = text;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    if (value > kHighestRate) value = kHighestRate + 1;
  }
  const bool digits = p != text;
  int64_t scale = 1;
  if (*p == 'k' || *p == 'm' || *p == 'g') {
    scale = *p == 'k' ? 1000 : *p == 'm' ? 1000000 : 1000000000;
    ++p;
  }
  if (!digits || *p != '\0') return "not a rate (bits per second: digits, optionally followed by k, m or g)";
  value = value > kHighestRate / scale ? kHighestRate + 1 : value * scale;
  if (value < kLowestRate) return "below the lowest rate, 8k";
  if (value > kHighestRate) return "above the highest rate, 100g";
  rate = value;
  return {};
}

std::string PacingLine(const char* text, int64_t rate, bool tcp, bool udp) {
  char line[256];
  std::string lines;
  const std::string rate_text = RateText(static_cast<double>(rate));
  if (udp) {
    std::snprintf(line, sizeof line, printed::kPacedUdpLine, text, rate_text.c_str());
    lines += line;
  }
  if (tcp) {
#if defined(SO_MAX_PACING_RATE)
    std::snprintf(line, sizeof line, printed::kPacedTcpLine, text, rate_text.c_str());
#else
    std::snprintf(line, sizeof line, printed::kUnpacedTcpLine, text);
#endif
    lines += line;
  }
  return lines;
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

bool IsDottedAddress(const char* text) {
  // inet_aton reads what inet_addr reads, and tells 255.255.255.255 apart
  // from text that is no address; it would also take text after a blank.
  in_addr addr{};
  return inet_aton(text, &addr) != 0 && std::strpbrk(text, " \t\n\v\f\r") == nullptr;
}

std::string RefuseServerSettings(int32_t port, bool tcp, bool udp, const char* local_text) {
  char why[128] = "";
  const int64_t tcp_port = port;
  const int64_t udp_port = tcp_port + 1;  // the UDP port, before it wraps around
  if (tcp && (tcp_port < 1 || tcp_port > 65535)) {
    std::snprintf(why, sizeof why, "TCP port %lld is outside 1..65535", static_cast<long long>(tcp_port));
  } else if (udp && (udp_port < 1 || udp_port > 65535)) {
    std::snprintf(why, sizeof why, "UDP port %lld is outside 1..65535", static_cast<long long>(udp_port));
  } else if (local_text != nullptr && std::isdigit(static_cast<unsigned char>(local_text[0])) &&
             !IsDottedAddress(local_text)) {
    // It would read as 255.255.255.255, which no client can reach.
    std::snprintf(why, sizeof why, "-h %.64s: not a dotted IPv4 address", local_text);
  }
  return why;
}

bool OpenStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // Those below are open, so this is the lowest free descriptor.
    const int null = open("/dev/null", O_RDWR);
    if (null < 0) {
      std::perror(printed::kOpenDevNullCall);
      return false;
    }
    if (null != fd) {
      (void)dup2(null, fd);
      close(null);
    }
  }
  return true;
}

void handler(int) { EndAfterFinalWrite(0); }

void ServerThreadEnded(ServerEnd end) {
  ServerThreads& s = Servers();
  std::lock_guard<std::mutex> hold(s.lock);
  --s.running;
  if (end == ServerEnd::kCannotListen) s.cannot_listen = true;
  s.changed.notify_all();
}

int Main(int argc, char** argv) {
  // First of all, so that a stop signal never ends the program by its
  // default action: until the thread that takes them runs, they are held.
  BlockStopSignals();
  // Before anything is opened: a socket must never become standard output.
  if (!OpenStandardDescriptors()) return 1;
  // Asked for as the first argument, and only there: anywhere else the
  // command line reads as it always has.
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "--version") == 0)) {
    const std::string text = std::strcmp(argv[1], "--help") == 0 ? HelpText(kDefaultPort) : VersionText();
    std::fputs(text.c_str(), stdout);
    return FlushStdout() ? 0 : 1;
  }
  std::fputs(BannerText().c_str(), stdout);
  // From here on a stop signal ends the program with status 0 and what it
  // has printed, also while a name is looked up for a long time.
  if (!StartThread(InterruptWatcher)) return 2;
  if (argc < 2) usage();

  const char* local_text = nullptr;
  const char* bufsize_text = nullptr;
  const char* rate_text = nullptr;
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
      case 'w': bufsize_text = optarg; break;
      case 'r': rate_text = optarg; break;
      case 'p':
        nPort = ParsePort(optarg);
        nAuxPort = AuxPortFor(nPort);
        break;
      case 'B': nFormat = 1; break;
      case 'K': nFormat = 2; break;
      case 'M': nFormat = 3; break;
      case 'G': nFormat = 4; break;
      case 'g': bBatch = 1; break;
      default: usage();  // '?', -d and -?: the usage text, status 1
    }
  }

  if (bSRV && !bTCP && !bUDP) bTCP = bUDP = 1;

  // A buffer size that cannot be had is refused on either end, before
  // anything is opened; the last -w counts.
  if (bufsize_text != nullptr) {
    const std::string why = ParseBufSize(bufsize_text, nBufSize);
    if (!why.empty()) {
      std::fprintf(stderr, "thruvex: -w %.64s: %s\n", bufsize_text, why.c_str());
      return 1;
    }
    bBufSizeGiven = 1;
  }

  // So is a rate, and the end that paces says once what it paces.
  if (rate_text != nullptr) {
    const std::string why = ParseRate(rate_text, nRate);
    if (!why.empty()) {
      std::fprintf(stderr, "thruvex: -r %.64s: %s\n", rate_text, why.c_str());
      return 1;
    }
  }

  // A server must not say that it listens where no client can reach it.
  if (bSRV) {
    const std::string refused = RefuseServerSettings(nPort, bTCP != 0, bUDP != 0, local_text);
    if (!refused.empty()) {
      std::fprintf(stderr, "thruvex: %s\n", refused.c_str());
      return 1;
    }
  }

  // A client that runs neither benchmark would measure nothing and look
  // like a success to a script that forgot the option.
  if (!bSRV && !bTCP && !bUDP) {
    std::fputs(printed::kNoProtocolLine, stderr);
    return 1;
  }

  if (bTCP || bUDP) {
    addr_local = 0;
    if (local_text != nullptr && !ResolveOrReport(local_text, addr_local)) return 1;
    if (!bSRV) {
      if (optind >= argc) usage();
      if (!ResolveOrReport(argv[optind], addr_server)) return 1;
    }
  }

  if (nRate != 0 && (bTCP || bUDP) && (bSRV || !(bTCP && bUDP)))
    std::fputs(PacingLine(rate_text, nRate, bTCP != 0, bUDP != 0).c_str(), stderr);

  // A send to a peer that has gone must fail and be reported, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  if (!StartAlarmService()) {
    std::printf("%s\n", printed::kNoThread);
    return 2;
  }

  if (bSRV) {
    std::printf("\n");
    ServersStarting(bTCP + bUDP);
    if (bTCP && !StartThread(TCP_Server)) return 2;
    if (bUDP && (!StartThread(UDP_Receiver) || !StartThread(UDP_Server))) return 2;
    // A server that cannot serve what it was asked to ends, so that a
    // supervisor sees it and may start it again, instead of idling.
    WaitUntilServersCannotServe();
    EndAfterFinalWrite(kCannotServeStatus);
  }

  if (bTCP && bUDP) usage();
  ClientRun run = ClientRun::kMeasured;
  if (bTCP) {
    run = TCP_Bench();
  } else if (bUDP) {
    if (!StartThread(UDP_Receiver)) return 2;
    if (!WaitForReceiver()) return 1;  // the receiver has said why
    run = UDP_Bench();
  }
  std::printf("\n");
  // Figures that nobody could read are no successful run.
  const bool readable = FlushStdout();
  SayLostNotes();
  return readable && run == ClientRun::kMeasured ? 0 : 1;
}

}  // namespace thruvex
