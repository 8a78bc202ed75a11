// thruvex: settings, shared state and routines of the network throughput benchmark.
//
// The program is procedural on purpose: process-wide settings written once by
// Main before any thread starts, one routine per role, threads started on a
// routine with no argument. C++ is used where it removes a class of bug: RAII
// owners for sockets and buffers, std::atomic for state shared between threads,
// and pure functions for parsing, formatting and clock arithmetic.
#pragma once

#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "printed.h"

namespace thruvex {

class PhaseAlarm;

// ---------------------------------------------------------------------------
// Settings (cmdline.cpp). Written by Main before the first thread that reads
// them starts (only the thread that takes the stop signals runs before, and
// it reads none), and only read afterwards.

inline constexpr int kSizeTableLength = 6;
extern int32_t tSizes[kSizeTableLength];  // block sizes a client runs, in order
extern unsigned long ntSizes;             // how many leading entries of tSizes run
extern int32_t nPort;                     // TCP benchmark port
extern int32_t nAuxPort;                  // UDP benchmark port (control and datagrams)
extern int32_t nFormat;                   // 0 auto, 1 Byte/s, 2 KByte/s, 3 MByte/s, 4 GByte/s
extern in_addr_t addr_local;              // network byte order; 0 = any
extern in_addr_t addr_server;             // network byte order
extern int bSRV;
extern int bTCP;
extern int bUDP;
// Socket buffer size (-w) asked for every benchmark socket: sobufsize unless
// -w says otherwise; 0 sets none (the system's autotuning). bBufSizeGiven: -w
// was given, so what the system grants is checked and said.
extern int32_t nBufSize;
extern int bBufSizeGiven;
extern pthread_t thread;  // every thread start writes here; none is joined
// -g: the datagrams of this end's send phases go in batches (DatagramBatch)
// rather than one per call.
extern int bBatch;
// -r: the rate in bits per second of payload at which this end's UDP send
// phases go, and the pacing rate of its TCP sender; 0 (no -r) sends as fast
// as the system takes the data.
extern int64_t nRate;

inline constexpr int32_t kDefaultPort = 18767;

// The version shown in the banner: the revision number of the revision tag.
const char* Version();

// Block size argument of -b: decimal, an optional 'k' (x1024), clamped to 1..65536.
int32_t ParseBlockSize(const char* text);

// Argument of -w: decimal bytes, optionally followed by k (x1024) or m
// (x1048576), from 0 to kLargestBufSize. Empty when `text` is such a size
// (then `size` holds it), otherwise why it is not.
inline constexpr int32_t kLargestBufSize = 512 * 1048576;
std::string ParseBufSize(const char* text, int32_t& size);
// A buffer size as -w takes it: "4m", "192k" or plain bytes.
std::string BufSizeText(int64_t size);
// The line said when the system granted less than -w `asked`: the receive and
// the send buffer it granted, each -1 when it was not short.
std::string ShortBufferLine(int64_t asked, int64_t rcv, int64_t snd);

// Argument of -r: decimal bits per second, optionally followed by k, m or g
// (x1000, x10^6, x10^9), from kLowestRate to kHighestRate. Empty when `text`
// is such a rate (then `rate` holds it), otherwise why it is not.
inline constexpr int64_t kLowestRate = 8000;
inline constexpr int64_t kHighestRate = 100000000000;
std::string ParseRate(const char* text, int64_t& rate);
// The line that says what -r does on this end, and the TCP sockets' pacing
// (TCP's own, through SO_MAX_PACING_RATE where the system has it; false
// after a report where it refuses, or elsewhere).
std::string PacingLine(const char* text, int64_t rate, bool tcp, bool udp);
bool ApplyTcpPacing(int fd);

// Port argument of -p: decimal, taken modulo 2^32 the same way on every target.
int32_t ParsePort(const char* text);

// The UDP port that goes with a TCP port: one above it, in 32-bit wrap-around.
int32_t AuxPortFor(int32_t port);

// The address rule: text beginning with a digit is dotted IPv4 (inet_addr,
// invalid text gives 255.255.255.255); anything else is looked up by name.
struct Resolved {
  bool ok;
  in_addr_t addr;      // network byte order, when ok
  const char* reason;  // the resolver's own text, when not ok
};
Resolved ResolveAddress(const char* text);

std::string BannerText();
std::string UsageText(int32_t port);
// What --help and --version print.
std::string HelpText(int32_t port);
std::string VersionText();

// The program: banner, options, addresses, then the run mode. Returns the exit
// status; in server mode it does not return.
int Main(int argc, char** argv);
// The status of a server that cannot serve: the listener of a protocol that it
// was asked to serve could not be set up, or no server thread is left. The
// same command may work once the cause has gone (a port that another program
// holds), unlike refused settings, which end with status 1.
inline constexpr int kCannotServeStatus = 3;
[[noreturn]] void usage();
// Ends the process on a stop signal (SIGINT, SIGTERM, and SIGHUP unless it
// was ignored at start) with status 0, after writing out what standard output
// still holds; kFinalWriteSeconds after the last progress when standard
// output has stalled. It runs in ordinary code, on the thread that takes the
// stop signals, and never returns.
[[noreturn]] void handler(int sig);
inline constexpr unsigned kFinalWriteSeconds = 2;

// Opens /dev/null on any of descriptors 0, 1 and 2 that is closed, so that
// no socket of the program ever takes one; false after a report if it cannot.
bool OpenStandardDescriptors();

// Dotted IPv4 text as inet_addr reads it, 255.255.255.255 included.
bool IsDottedAddress(const char* text);
// Why a server with these settings could not be reached (a TCP port, or the
// UDP port one above it, outside 1..65535 for a protocol it serves, or -h text
// that begins with a digit but is no address), or empty when nothing is wrong.
std::string RefuseServerSettings(int32_t port, bool tcp, bool udp, const char* local_text);

// ---------------------------------------------------------------------------
// Control messages and connections (control.cpp).

inline constexpr uint32_t CMD_DONE = 0;
inline constexpr uint32_t CMD_TO_SERVER = 1;
inline constexpr uint32_t CMD_TO_CLIENT = 2;
inline constexpr uint32_t CMD_RESULT = 3;

// Held in host byte order; 8 bytes big-endian on the wire.
struct ControlMsg {
  uint32_t nCmd;
  uint32_t nValue;
};
inline constexpr size_t kControlMsgSize = 8;

void EncodeMsg(const ControlMsg& msg, unsigned char out[kControlMsgSize]);
ControlMsg DecodeMsg(const unsigned char in[kControlMsgSize]);

inline constexpr int32_t sobufsize = 131072;

// A server gives up a client from which nothing arrives, or that takes
// nothing, for this long.
inline constexpr int kSilentClientSeconds = 60;
// A client gives up a silent server only after this long, so that a client
// queued behind a whole default run and one idle connection is still served.
inline constexpr int kSilentServerSeconds = 180;
// A TCP receive phase that has not ended this long after its planned
// PHASE_SECONDS is given up like a silent peer, however its data trickle in.
inline constexpr int kReceiveGraceSeconds = 60;

// One send call: -1 after reporting "send()" on failure, 1 on a short send, 0 otherwise.
int send_data(int sock, const void* data, size_t length, int flags);
// One receive call: 0 when exactly length bytes arrived, otherwise 1. Silent,
// except that a peer that stayed silent past the time limit is reported as "recv()".
int recv_data(int sock, void* buffer, size_t length, int flags);

// Encode and send / receive and decode one control message: true when all
// eight bytes went or came in one call.
bool SendMsg(int sock, const ControlMsg& msg);
bool RecvMsg(int sock, ControlMsg& msg);

// Reports a failed call in perror form. A socket time-out (the peer stayed
// silent past its limit) is reported as a timed-out connection.
void ReportError(const char* what);
// True when errno says that a blocking socket call ran into its time limit.
bool TimedOut(int err);
// After a blocking send that took only part of its data: true when the socket
// is still not writable, that is, the send ran out of time because the peer
// stopped reading.
bool StalledAfterShortSend(int sock);

// Move-only owner of a descriptor; closes it on every way out.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() { reset(); }
  Socket(Socket&& other) noexcept : fd_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

sockaddr_in MakeAddress(in_addr_t addr, int32_t port);
void ApplyBufferSizes(int fd);
void ApplyNoDelay(int fd);
// Limits every blocking receive and send on fd to `seconds`.
void ApplyPeerTimeouts(int fd, int seconds);

// How a server's listening socket is set up and announced.
struct ListenerSpec {
  int32_t port;
  bool nodelay;
  const char* socketText;
  const char* bindText;
  const char* waitingLine;
};

// Serves one accepted connection until its exchange ends.
using ServeFn = std::function<void(int sock, const sockaddr_in& peer)>;

// What a server does after a failed accept: a run of the same error is
// reported once, and the pause after each failure doubles up to a second, so
// that a lasting failure (no descriptors left) costs no CPU while the server
// serves again soon after the cause has gone. A successful accept ends the run.
class AcceptBackoff {
 public:
  static constexpr long kFirstPauseMs = 10;
  static constexpr long kLongestPauseMs = 1000;
  struct Step {
    bool report;  // the first failure of a run
    long pause_ms;
  };
  Step Failed(int err);
  void Succeeded() { failing_ = 0; }

 private:
  int failing_ = 0;  // the error of the current run, or 0
  long pause_ms_ = 0;
};

// How a server thread ended: before it could serve (no buffer, no bound
// datagram socket, a listener that could not be set up), or after it had
// listened.
enum class ServerEnd { kCannotListen, kStoppedListening };

// Listening set-up and loop shared by both servers. Returns only when the
// set-up or the wait for a client fails (after its report); one connection's
// trouble never ends it. A failing accept is reported once per run of the
// same error and waited out with a growing pause.
ServerEnd ListenLoop(const ListenerSpec& spec, const ServeFn& serve);

// Called by a server thread as it ends. The process then ends with
// kCannotServeStatus, once what standard output holds has been written out,
// when the thread could not listen or was the last server thread.
void ServerThreadEnded(ServerEnd end);

// How a client connects.
struct ClientSpec {
  int32_t port;
  bool nodelay;
  const char* bindText;
};

// Connection set-up shared by both clients: an invalid Socket after the report
// of the failing call.
Socket ConnectClient(const ClientSpec& spec);

// A client's control connection. It remembers a connection that is lost (a
// server that stayed silent past the time limit, a Tx phase whose send
// failed), so that closing neither waits again nor reports the loss again.
class ClientLink {
 public:
  explicit ClientLink(Socket sock) : sock_(std::move(sock)) {}
  int fd() const { return sock_.get(); }
  bool Send(const ControlMsg& msg);
  bool Recv(ControlMsg& msg);
  // The marked last block of a Tx phase, in one send call.
  bool SendBlock(const unsigned char* data, size_t length);
  void GiveUp() { silent_ = true; }
  // CMD_DONE (unless the server went silent), then "Done."; true when the
  // message went out.
  bool Close();

 private:
  bool Note(bool ok);
  Socket sock_;
  bool silent_ = false;
};

// How a block loop ended.
enum class PhaseEnd {
  kComplete,  // the alarm (send) or the marked block (receive)
  kClosed,    // the peer closed its side
  kFailed,    // a call failed and was reported
  kSilent,    // the peer stayed silent past the time limit (reported)
};

struct PhaseResult {
  int64_t bytes;  // every block begun counts in full
  PhaseEnd end;
};

// TCP block loops (blocks.cpp). Blocks of `size` bytes go from and come into
// `buffer` at offset 0; byte 0 of a block is its end flag. A failed call is
// reported once and ends the phase. A receive phase is bounded by `bound`,
// armed by the caller with StartAlarm(PHASE_SECONDS + kReceiveGraceSeconds,
// sock): when it passes, the socket is shut down and the phase ends as silent.
PhaseResult SendTimedBlocks(int sock, unsigned char* buffer, uint32_t size, const PhaseAlarm& alarm);
PhaseResult ReceiveBlocks(int sock, unsigned char* buffer, uint32_t size, const PhaseAlarm& bound);

// Remembers which errors a phase has reported already, so that each distinct
// error is reported once per phase however the errors alternate.
class ErrorOnce {
 public:
  // True the first time `err` is seen (then it is to be reported).
  bool First(int err);
  // True when no error has been seen.
  bool None() const { return count_ == 0; }

 private:
  static constexpr int kCapacity = 32;  // beyond this many kinds, the rest stay quiet
  int seen_[kCapacity] = {};
  int count_ = 0;
};

// One datagram block of `size` bytes on udpsocket, to `to`, or without an
// address when `to` is null (the socket is connected to the peer); returns
// the bytes that the system took. EINTR is always tried again, ENOBUFS too
// when retry_nobufs is set; any other failure abandons the block, reported
// once per phase.
int64_t SendDatagramBlock(const unsigned char* buffer, uint32_t size, const sockaddr_in* to, bool retry_nobufs,
                          ErrorOnce& reported);

// The datagrams of one send phase in batches of count() blocks, each batch
// in one call where the system can: one datagram of count() segments that
// the system cuts into blocks (UDP_SEGMENT, Linux), otherwise one sendmmsg
// of count() datagrams, otherwise a call per datagram. The datagrams on the
// wire are those of SendDatagramBlock. A system that refuses segmentation
// (ENOPROTOOPT, EIO; EMSGSIZE or EINVAL for segments beyond the path's MTU)
// is not asked again for the rest of the run (for that size and larger ones,
// when the size was refused): the batch that it refused goes with sendmmsg.
// Set up before the phase's clock starts; no allocation.
class DatagramBatch {
 public:
  static constexpr uint32_t kMostDatagrams = 32;
  // The most payload that one datagram of segments may carry.
  static constexpr uint32_t kLargestPayload = 65507;
  // Datagrams per batch for blocks of `size` bytes: as many as fit in
  // kLargestPayload, 1 to kMostDatagrams.
  static uint32_t CountFor(uint32_t size);

  DatagramBatch(const unsigned char* buffer, uint32_t size, const sockaddr_in* to);
  ~DatagramBatch();
  DatagramBatch(const DatagramBatch&) = delete;
  DatagramBatch& operator=(const DatagramBatch&) = delete;

  uint32_t count() const { return count_; }
  // One batch: every datagram is sent or abandoned; returns the bytes that
  // the system took. What a call did not send is tried again as a single
  // datagram would be: after EINTR always, after ENOBUFS when retry_nobufs
  // is set; any other failure abandons the first datagram not sent,
  // reported once per phase as "sendto()", and the rest are tried again.
  int64_t Send(bool retry_nobufs, ErrorOnce& reported);

 private:
  enum class Mode { kSegments, kMessages, kSingle };
  void Refuse(int err);
  int fd_;
  const unsigned char* buffer_;
  uint32_t size_;
  const sockaddr_in* to_;
  uint32_t count_;
  Mode mode_ = Mode::kSingle;
  iovec slots_[kMostDatagrams];
#if defined(__linux__)
  mmsghdr messages_[kMostDatagrams];
#endif
  msghdr whole_{};
};

// After a phase's clock has stopped: says once per run that the system
// refused segmentation, so that -g sends with sendmmsg.
void NoteRefusedSegments();
// Its line: the sizes refused (from 0: all) and the system's reason.
std::string SegmentsRefusedLine(uint32_t from, int err);

// The timed block loop of a UDP send phase, one block per datagram, in
// batches with -g: the blocks tried (every abandoned one counts) and the
// bytes that the system took. The alarm is tested before every block, or
// every batch with -g.
struct DatagramPhase {
  int64_t blocks;
  int64_t bytes;
};
DatagramPhase SendTimedDatagrams(const unsigned char* buffer, uint32_t size, const sockaddr_in* to, bool retry_nobufs,
                                 ErrorOnce& reported, const PhaseAlarm& alarm);

// After a paced UDP send phase: says when the sender fell short of nRate
// (PacingShortfall), about the phase `phase`.
void NotePacing(const std::string& phase, int64_t bytes, long elapsed);

// udpsocket connected to the peer's data address for one send phase, so that
// its datagrams go without an address and the system looks up the route once
// rather than per datagram. The destructor dissolves the connection, so that
// the receiver again counts datagrams from any sender. A socket that cannot
// be connected (reported as "connect()") sends to the address instead, and
// so does, outside Linux, one bound to an address of its own (-h), which the
// dissolving would unbind there.
//
// While connected, the system reports a peer's port unreachable as
// ECONNREFUSED on the socket's next call, which may be the receiver's: it
// passes it on through bPeerRefused, and Refusals reports it here once per
// phase like any failed send, as "sendto()".
class PhaseConnection {
 public:
  PhaseConnection(int fd, const sockaddr_in& to);
  ~PhaseConnection();
  PhaseConnection(const PhaseConnection&) = delete;
  PhaseConnection& operator=(const PhaseConnection&) = delete;
  // The address for SendDatagramBlock: null while connected.
  const sockaddr_in* to() const { return connected_ ? nullptr : &to_; }
  // After the phase's last block: a refusal that the receiver took in is
  // reported, unless the phase has reported one already.
  void Refusals(ErrorOnce& reported) const;

 private:
  Socket own_;  // a second descriptor of the socket, which connects it
  sockaddr_in to_;
  bool connected_ = false;
};

// ---------------------------------------------------------------------------
// Measurement clock (clock.cpp).

inline constexpr int PHASE_SECONDS = 6;
inline constexpr int kTimerScale = 1024;  // elapsed times count 1/1024 s
inline constexpr long kFailedMeasurement = -1;

// The end of one timed send phase. StartAlarm arms this phase's own deadline;
// when it passes, the alarm service calls on_alarm, which raises bTimeOver.
// Phases in different threads never disturb each other. The destructor disarms
// a deadline that has not passed yet.
class PhaseAlarm {
 public:
  PhaseAlarm() = default;
  ~PhaseAlarm();
  PhaseAlarm(const PhaseAlarm&) = delete;
  PhaseAlarm& operator=(const PhaseAlarm&) = delete;

  int StartAlarm(int seconds);
  // The same, and when the deadline passes the socket `cut` is shut down as
  // well, which ends any call blocked on it.
  int StartAlarm(int seconds, int cut);
  // Called by the alarm service when the deadline has passed.
  void on_alarm();
  // The one test per block of a send loop.
  bool TimeOver() const { return bTimeOver.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> bTimeOver{false};
  static_assert(std::atomic<bool>::is_always_lock_free);
  int cut_ = -1;  // read by the alarm service under its lock
};

// Milliseconds in one second of every deadline that StartAlarm arms: 1000 in
// the program. Only a test harness shortens it, to run many phases quickly.
extern std::atomic<int> nMillisPerSecond;

// Starts the thread that delivers phase alarms; false when it cannot be made.
// StartAlarm starts it on first use too, but Main starts it up front so that a
// failure is reported like any other thread start.
bool StartAlarmService();

// The stopwatch runs on the monotonic clock, so that setting the time of
// day during a phase cannot distort its figure.
int StartTimer(timeval& start);
long StopTimer(const timeval& start, int scale);
// The clock the stopwatch reads, and StopTimer with a clock of the caller's.
timeval MonotonicNow();
using ClockReader = timeval (*)();
long StopTimer(const timeval& start, int scale, ClockReader now);
// The arithmetic of StopTimer: whole seconds and microseconds scaled apart,
// the microsecond term truncated toward zero on its own.
long ElapsedUnits(const timeval& start, const timeval& stop, int scale);

// An elapsed time in 1/1024 s with the fraction kept, for a phase too short
// for one whole unit; never 0, so that no figure is infinite.
double ElapsedUnitsFine(const timeval& start, const timeval& stop, int scale);
// `t` moved back by `micros` microseconds.
timeval Earlier(const timeval& t, int64_t micros);

// Pacing of a UDP send phase at a rate. Blocks go in bursts of `blocks`
// (whole batches with -g); burst k may leave no sooner than k x
// `interval_ns` after the phase's start, so a sleep that ends late is made
// up by the bursts after it and never lowers the average. A burst lasts as
// long as the system's sleep needs at least (`granularity_ns`), at most
// kLongestBurstNs of the rate, or one block (or batch) when that is longer.
inline constexpr int64_t kLongestBurstNs = 200000;
// What a sleep to a deadline costs at least: the timer slack of an ordinary
// thread and its wake-up.
inline constexpr int64_t kSleepGranularityNs = 100000;
struct PacingPlan {
  uint32_t blocks;     // blocks per burst, a whole number of batches
  double interval_ns;  // between the starts of two bursts
};
PacingPlan PlanPacing(int64_t rate, uint32_t size, uint32_t batch, int64_t granularity_ns);
// When burst `k` may leave, in nanoseconds after the phase's start.
int64_t BurstDeadline(const PacingPlan& plan, int64_t k);
// The rate that a phase reached (bits of payload per second, `bytes` over
// `elapsed` 1/1024 s) when it fell short of `rate` by more than 1%; -1 when
// it did not, or when there is no measurement (`elapsed` 0 or -1).
double PacingShortfall(int64_t rate, int64_t bytes, long elapsed);
// The body of the note about it.
std::string ShortfallBody(double reached, int64_t rate);

// ---------------------------------------------------------------------------
// Test data buffer (buffer.cpp).

inline constexpr size_t BUFFER_SIZE = 65536;

// malloc'd buffer, byte 0 set to 0, the rest pseudo-random; null without a word
// when the allocation fails.
unsigned char* InitBuffer(size_t size);
void GenerateRandomData(unsigned char* data, size_t length);

struct FreeBuffer {
  void operator()(unsigned char* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<unsigned char[], FreeBuffer>;

// A routine's data buffer of BUFFER_SIZE bytes; empty after reporting "malloc()".
Buffer NewBuffer();

// ---------------------------------------------------------------------------
// Result formatting (format.cpp).

// A block size label; each call has its own text, so threads never share one.
struct Label {
  char text[16];
};
Label PacketSize(int32_t n);

// One throughput figure with its unit, beginning with a blank.
std::string FormatResult(int64_t count, long elapsed, int32_t format);
// The same over an elapsed time with a fraction of a unit.
std::string FormatResultUnits(int64_t count, double units, int32_t format);

// The texts around the figures (printed.h): a client's line up to its first
// figure ("Packet size  1k bytes: "), a UDP phase's loss (" (5%)"), and a
// server's phase line up to its figure ("\nSending to client, packet size  1k ... "),
// which it prints once its phase has begun, so without allocating.
std::string ClientLineStart(int32_t size);
std::string LossText(int64_t percent);
struct PhaseLine {
  char text[64];
};
PhaseLine ServerPhaseStart(bool sending, int32_t size);

// Standard output of the servers. Each server thread writes through a channel
// of its own, and a line that one thread has begun on standard output is
// never interrupted by another's text: that waits and follows once the line
// has ended. With one thread writing, the bytes and their order are those of
// plain printf. Threads without a channel (the clients) print directly.
enum class Channel { kTcpServer, kUdpServer };
void UseChannel(Channel channel);  // for the calling thread
[[gnu::format(printf, 1, 2)]] void Say(const char* format, ...);
void SayFlush();
// Writes a line on standard error about what the calling thread has printed:
// at once when no line is unfinished on standard output, or once the line
// of text that it follows has ended. A note never waits for standard error:
// one that it cannot take at once is dropped and counted, and the count is
// said before the next note that it takes (SayLostNotes at the end).
void SayNote(std::string_view line);
// Says how many notes were lost, if any, when standard error takes it now.
void SayLostNotes();
// The line that says how many notes standard error could not take.
std::string LostNotesLine(unsigned long lost);
// Flushes standard output. The first failure of standard output, here or in
// any earlier write, is reported once as "write(stdout)"; false from then on.
bool FlushStdout();
bool StdoutFailed();
// On a stop signal: writes out what every channel still holds back and
// flushes standard output, so that no line printed so far is lost; calls
// `progress` each time a piece of it has been written.
void FlushOutput(void (*progress)() = nullptr);
// Prints FormatResult with nFormat to standard output, without a line end.
void print_result(int64_t count, long elapsed);
// Appends a phase's figure to its line; a failed measurement (-1) prints
// `failed` instead.
void PrintMeasured(long elapsed, int64_t bytes, const char* failed);
// Appends the figure of a phase from `start` to `stop` (or `failed`); a phase
// shorter than 1/1024 s is measured in microseconds. Returns the elapsed time
// in 1/1024 s, with its fraction; 0 for a failed measurement.
double PrintPhaseFigure(const timeval& start, const timeval& stop, int64_t bytes, const char* failed);

// ---------------------------------------------------------------------------
// Phase notes (notes.cpp): what held a phase back, said on standard error
// after the phase, in one line "thruvex: PHASE: BODY".

// What TCP_INFO tells of a connection at one moment. All zero and not valid
// where the system has no TCP_INFO; `chrono` only when the kernel reports
// how long the sender was busy and held by the windows.
struct TcpSample {
  bool valid = false;
  bool chrono = false;       // busy_us, rwnd_limited_us, sndbuf_limited_us
  bool has_snd_wnd = false;  // snd_wnd
  uint64_t busy_us = 0;
  uint64_t rwnd_limited_us = 0;
  uint64_t sndbuf_limited_us = 0;
  uint32_t rtt_us = 0;      // smoothed round trip
  uint32_t min_rtt_us = 0;  // the smallest round trip seen: the path's own
  uint32_t snd_cwnd = 0;    // segments
  uint32_t snd_mss = 0;
  uint32_t snd_wnd = 0;       // the peer's window, bytes
  uint32_t unacked = 0;       // segments in flight
  uint32_t rcv_ssthresh = 0;  // the largest window this end offers now, bytes
  uint32_t last_data_sent_ms = 0;
  uint32_t last_data_recv_ms = 0;
  uint32_t rto_us = 0;  // the retransmission timeout now, backoff included
  uint8_t backoff = 0;  // retransmission timeouts in a row without progress
};
// One reading of the socket's TCP_INFO.
TcpSample ReadTcpSample(int fd);
// Bytes waiting in the socket's receive queue; -1 when unknown.
int64_t QueuedBytes(int fd);

enum class Held { kNothing, kWindow, kReceiverIdle };
struct Verdict {
  Held held = Held::kNothing;
  double window_bytes = 0;
  double rtt_ms = 0;
  double bound_bps = 0;  // what the window allows at that round trip
  double idle_s = 0;     // how long the receiver took nothing
  double phase_s = 0;
  int64_t advice = 0;  // the -w to suggest
};
// The sending end of a TCP phase, from TCP_INFO at its start and end.
Verdict JudgeSending(const TcpSample& start, const TcpSample& end, int64_t bytes, double elapsed_units);
// The receiving end, from its own window and round trip at the end.
Verdict JudgeReceiving(const TcpSample& end, int64_t bytes, double elapsed_units);
// A server's receive phase whose client had been held while another was
// served: data waited in the socket, untouched for a second, before it began
// (`at_start` and `queued` read then), and the phase took no time or those
// data were at least half of its `bytes` (a buffer large enough to hold the
// whole wait; the rest then came late, after retransmission timeouts).
bool QueuedPhase(const TcpSample& at_start, int64_t queued, double elapsed_units, int64_t bytes = INT64_MAX);

// A bit rate with at most three significant digits: "77.5 Mbit/s".
std::string RateText(double bits_per_second);
// The -w to suggest for a window-bound path: room for 1 Gbit/s at this
// round trip, at least twice the window, a power of two.
int64_t WindowAdvice(double rtt_ms, double window_bytes);
// The -w to suggest for a receive queue that ran over.
int64_t QueueAdvice(int64_t receive_buffer);
// The note bodies. `client` tells which end the idle receiver is seen from.
std::string VerdictBody(const Verdict& v, bool client);
std::string QueuedBody();
// A client's Rx phase in which no byte arrived: the server closed first
// (silent_seconds 0), or stayed silent that long.
std::string NoDataBody(int silent_seconds);
// A TCP Rx phase whose only block was the marked one, timed from the request.
std::string ClosingBlockOnlyBody();
// A TCP Rx phase that the server's end cut short before its marked block.
std::string CutShortBody();
// A UDP Rx phase of `sent` datagrams of which none arrived.
std::string NoDatagramBody(uint32_t sent);
// A UDP phase whose closing report never came: the server ended first.
std::string NoReportBody();
// The datagrams that this host's socket queue dropped: D, and for a
// client, of the L lost; D is clamped to L. Empty when there is nothing to say.
std::string DropBody(int64_t dropped, int64_t lost, bool client, int64_t advice);
// Whether this host's drops in a receive phase are worth a note: a client's
// (those of the L lost, clamped as above) when they are 1% or more of the
// `datagrams` the server sent, enough to move the printed loss; a server's
// when they reach 1% of the `datagrams` its receiver counted.
bool DropsShow(int64_t dropped, int64_t lost, bool client, int64_t datagrams);

// The drop count of the socket `fd` (a UDP socket), -1 when unknown.
int64_t UdpDropCount(int fd);
// The bytes waiting in the receive queue of the socket `fd` (a UDP socket),
// -1 when unknown.
int64_t UdpQueuedBytes(int fd);
// The receive buffer that the socket really has, in the unit -w asks it.
int64_t ReceiveBufferSize(int fd);

// Writes "thruvex: PHASE: BODY\n" on standard error, after standard output
// has been written out, so that the note follows the line it is about.
void WriteNote(const std::string& phase, const std::string& body);
// The line that WriteNote writes.
std::string NoteLine(const std::string& phase, const std::string& body);
// The phase names of the notes.
std::string ClientPhase(const char* direction, int32_t size);
std::string ServerPhase(const char* direction, uint32_t size, const sockaddr_in& peer);

// After a send phase: waits until every byte handed to the socket has been
// acknowledged, giving up after a second without progress or PHASE_SECONDS
// in all. True when the queue drained; false where it cannot be known.
bool WaitUntilSent(int fd);
// When the last byte left: the time the queue drained less the path's round
// trip, never before `handed` (when the last byte was handed over).
timeval SentTime(const timeval& drained, const TcpSample& s, const timeval& handed);

// ---------------------------------------------------------------------------
// TCP benchmark (tcp_server.cpp, tcp_client.cpp).

// How a client run ended, for its exit status: every size step measured both
// phases with no error reported, or not (a failed set-up or call, a silent
// peer, a server that went away; each reported where it happened, or seen in
// the output as a phase that ended early).
enum class ClientRun { kMeasured, kFailed };

void* TCP_Server(void* unused);
ClientRun TCP_Bench();
// One accepted TCP benchmark connection, served until its exchange ends.
// Blocks are sent from `send_buffer` and received into `receive_buffer`, so
// that no client's data is ever sent to another.
void ServeTcp(int sock, unsigned char* send_buffer, unsigned char* receive_buffer, const sockaddr_in& peer = {});
// The TCP client's run on a standing connection: the size steps and closing.
ClientRun RunTcpBench(Socket sock, unsigned char* buffer);

// ---------------------------------------------------------------------------
// UDP benchmark (udp_receiver.cpp, udp_server.cpp, udp_client.cpp).

// Receiver state: starting, ready (socket bound) or failed (reported).
inline constexpr int kReceiverStarting = 0;
inline constexpr int kReceiverReady = 1;
inline constexpr int kReceiverFailed = -1;

extern std::atomic<int> udpsocket;
extern std::atomic<int> udpd;
extern std::atomic<unsigned long> nUDPCount;
extern std::atomic<int64_t> nUDPData;
// Raised by the receiver when a receive call returned ECONNREFUSED: a
// refusal of the connected send phase's datagrams (PhaseConnection).
extern std::atomic<bool> bPeerRefused;

void* UDP_Receiver(void* unused);

// Waits until the receiver has either bound its socket or failed; true when ready.
bool WaitForReceiver();
void* UDP_Server(void* unused);
ClientRun UDP_Bench();
// One accepted UDP control connection from `peer`, served until it ends.
void ServeUdp(int sock, const sockaddr_in& peer, unsigned char* buffer);
// The UDP client's run on a standing control connection; datagrams go to
// `server` (the server's address at nAuxPort).
ClientRun RunUdpBench(Socket sock, unsigned char* buffer, const sockaddr_in& server);

// Percentage of blocks that did not arrive, truncated toward zero; 0 when
// nothing was sent.
int64_t LossPercent(int64_t sent, int64_t received);

}  // namespace thruvex
