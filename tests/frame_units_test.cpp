// The pure parts of the benchmark frame: block size labels, throughput
// figures, clock arithmetic, option parsing, control message coding, the test
// data buffer and the address rule.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "thruvex.h"

#if defined(__SANITIZE_ADDRESS__)
// Lets the allocation-failure case see a null pointer instead of an abort.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace {

using thruvex::ControlMsg;

// ---------------------------------------------------------------------------
// Block size labels

TEST(FrameLabels, EverySizeOfTheTable) {
  const struct {
    int32_t size;
    const char* label;
  } cases[] = {
      {1, "1"},
      {1000, "1000"},
      {1023, " 1k"},
      {1024, " 1k"},
      {1025, "1025"},
      {1536, "1536"},
      {2047, " 2k"},
      {2048, " 2k"},
      {4096, " 4k"},
      {16384, "16k"},
      {32767, "32k"},
      {65536, "64k"},
      {102400, "100k"},
      {0, " 0k"},
      {-1, "-1"},
      {-1023, "-1023"},
      {-1024, " 0k"},
      {-2048, "-1k"},
      {2147483647, "2097152k"},
      {-2147483647 - 1, "-2097151k"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_STREQ(thruvex::PacketSize(c.size).text, c.label);
  }
}

TEST(FrameLabels, ThreadsLabellingAtOnceGetTheirOwnText) {
  // The TCP and the UDP server label their phases from two threads at once.
  const struct {
    int32_t size;
    const char* label;
  } cases[] = {{1024, " 1k"}, {1000, "1000"}, {32767, "32k"}, {102400, "100k"}};
  std::vector<int> wrong(std::size(cases), 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < std::size(cases); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        const thruvex::Label label = thruvex::PacketSize(cases[t].size);
        if (std::string(label.text) != cases[t].label) ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (size_t t = 0; t < std::size(cases); ++t) {
    SCOPED_TRACE(cases[t].label);
    EXPECT_EQ(wrong[t], 0);
  }
}

// ---------------------------------------------------------------------------
// Throughput figures

struct FigureCase {
  int32_t format;
  int64_t count;
  long elapsed;
  const char* printed;
};

TEST(FrameFigures, AutomaticUnitFollowsTheAmountOfData) {
  const FigureCase cases[] = {
      {0, 0, 6144, " 0 Byte/s"},
      {0, 61439, 6144, " 10240 Byte/s"},
      {0, 61440, 6144, " 10.00 KByte/s"},
      {0, 62914559, 6144, " 10240.00 KByte/s"},
      {0, 62914560, 6144, " 10.00 MByte/s"},
      {0, 1073741824, 6144, " 170.67 MByte/s"},
      {0, 6442450943, 6144, " 1024.00 MByte/s"},
      {0, 6442450944, 6144, " 1.000 GByte/s"},
      // A longer phase switches to the larger unit at a lower rate.
      {0, 6442450944, 61440, " 0.100 GByte/s"},
      {0, 60000, 1, " 61440000 Byte/s"},
      // A negative count falls below the first threshold.
      {0, -61440, 6144, " -10240 Byte/s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    EXPECT_EQ(thruvex::FormatResult(c.count, c.elapsed, c.format), c.printed);
  }
}

TEST(FrameFigures, ForcedUnits) {
  const FigureCase cases[] = {
      {1, 1073741824, 6144, " 178956971 Byte/s"},
      {2, 1073741824, 6144, " 174762.67 KByte/s"},
      {3, 1073741824, 6144, " 170.67 MByte/s"},
      {4, 1073741824, 6144, " 0.167 GByte/s"},
      {2, 123456789, 6200, " 19912.39 KByte/s"},
      {3, 61440, 6144, " 0.01 MByte/s"},
      {4, 61440, 6144, " 0.000 GByte/s"},
      {1, 6442450944, 6144, " 1073741824 Byte/s"},
      {2, 61440, -6144, " -10.00 KByte/s"},
      // Values the command line never stores print nothing at all.
      {5, 61440, 6144, ""},
      {-1, 61440, 6144, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "format " << c.format << " count " << c.count);
    EXPECT_EQ(thruvex::FormatResult(c.count, c.elapsed, c.format), c.printed);
  }
}

TEST(FrameFigures, ZeroElapsedTimeIsNotGuarded) {
  EXPECT_EQ(thruvex::FormatResult(61440, 0, 0), " inf KByte/s");
  EXPECT_EQ(thruvex::FormatResult(100, 0, 1), " inf Byte/s");
  EXPECT_EQ(thruvex::FormatResult(6442450944, 0, 4), " inf GByte/s");
  const std::string nothing = thruvex::FormatResult(0, 0, 0);
  EXPECT_NE(nothing.find("nan Byte/s"), std::string::npos) << nothing;
}

TEST(FrameFigures, PrintResultUsesTheFormatSettingAndNoLineEnd) {
  const int32_t saved = thruvex::nFormat;
  const struct {
    int32_t format;
    const char* printed;
  } cases[] = {{0, " 10.00 KByte/s"}, {1, " 10240 Byte/s"}, {3, " 0.01 MByte/s"}, {4, " 0.000 GByte/s"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    thruvex::nFormat = c.format;
    testing::internal::CaptureStdout();
    thruvex::print_result(61440, 6144);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
  }
  thruvex::nFormat = saved;
}

// Two server threads' lines on one standard output (each thread is played
// here by switching the calling thread's channel): text of one waits while
// the other's line is unfinished, line ends hand the turn over, and SIGINT's
// flush writes out what is held back on a line of its own.
TEST(FrameOutput, ChannelsNeverShareALine) {
  using thruvex::Channel;
  using thruvex::Say;
  auto tcp = [] { thruvex::UseChannel(Channel::kTcpServer); };
  auto udp = [] { thruvex::UseChannel(Channel::kUdpServer); };
  testing::internal::CaptureStdout();
  tcp();
  Say("TCP connection established ... ");
  udp();
  Say("UDP connection established ... ");  // held back
  tcp();
  Say("\nReceiving from client, packet size %s ... ", " 1k");  // ends the line: the UDP text follows
  udp();
  Say("\nReceiving from client, packet size %s ... ", " 2k");  // ends its line: the TCP line follows
  tcp();
  Say(" 10.00 MByte/s");
  Say("\nDone.\n");                // ends the TCP line; the UDP line, unfinished, goes first
  Say("TCP server listening.\n");  // waits for the UDP line
  udp();
  Say(" 20.00 MByte/s");
  tcp();
  Say("TCP connection established ... ");  // waits
  thruvex::FlushOutput();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "TCP connection established ... \n"
            "UDP connection established ... \n"
            "Receiving from client, packet size  1k ...  10.00 MByte/s\n"
            "Receiving from client, packet size  2k ...  20.00 MByte/s\n"
            "Done.\n"
            "TCP server listening.\n"
            "TCP connection established ... ");
}

// A channel holds back at most 64 KiB behind another channel's unfinished
// line; then that line is ended for it, and its text follows on lines of its
// own, never on the other channel's line.
TEST(FrameOutput, TextHeldBackPastItsLimitFollowsOnALineOfItsOwn) {
  using thruvex::Channel;
  using thruvex::Say;
  auto tcp = [] { thruvex::UseChannel(Channel::kTcpServer); };
  auto udp = [] { thruvex::UseChannel(Channel::kUdpServer); };
  tcp();
  Say("\n");  // whatever an earlier case left open is ended before the capture
  testing::internal::CaptureStdout();
  Say("Receiving from client, packet size  1k ... ");
  udp();
  std::string held;
  for (int i = 0; i < 3000; ++i) {  // 66000 bytes in all
    Say("UDP server listening.\n");
    held += "UDP server listening.\n";
  }
  tcp();
  Say(" 10.00 MByte/s\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Receiving from client, packet size  1k ... \n" + held + " 10.00 MByte/s\n");
}

// A server's note about a phase follows that phase's text, also when the text
// is held back behind the other server's unfinished line: in a capture of
// both streams (2>&1) a note never comes before the figure it speaks of.
TEST(FrameOutput, ANoteFollowsTheTextItSpeaksOf) {
  using thruvex::Channel;
  using thruvex::Say;
  using thruvex::SayNote;
  auto tcp = [] { thruvex::UseChannel(Channel::kTcpServer); };
  auto udp = [] { thruvex::UseChannel(Channel::kUdpServer); };
  tcp();
  Say("\n");  // whatever an earlier case left open is ended before the capture
  std::fflush(stdout);
  char path[] = "/tmp/thruvex-notes-XXXXXX";
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  const int saved_out = dup(STDOUT_FILENO), saved_err = dup(STDERR_FILENO);
  dup2(file, STDOUT_FILENO);
  dup2(file, STDERR_FILENO);
  Say("Receiving from client, packet size  1k ... ");  // the TCP line, unfinished
  udp();
  Say("\nReceiving from client, packet size  2k ... ");  // held back
  Say(" 20.00 MByte/s");
  SayNote("thruvex: Receiving 2k from 127.0.0.2: udp note\n");  // held back with it
  tcp();
  Say(" 10.00 MByte/s");
  SayNote("thruvex: Receiving 1k from 127.0.0.3: tcp note\n");  // its text is out: at once
  Say("\nDone.\n");  // ends the TCP line: the UDP text follows, then its note
  thruvex::FlushOutput();
  std::fflush(stderr);
  dup2(saved_out, STDOUT_FILENO);
  dup2(saved_err, STDERR_FILENO);
  close(saved_out);
  close(saved_err);
  close(file);
  std::ifstream in(path);
  std::stringstream both;
  both << in.rdbuf();
  std::remove(path);
  // Each note waits for its line's end, so that it begins a line of its own
  // (a reader that greps '^thruvex:' finds it), and no line end is added
  // but the one that the stop writes after the unfinished last line.
  EXPECT_EQ(both.str(),
            "Receiving from client, packet size  1k ...  10.00 MByte/s\n"
            "thruvex: Receiving 1k from 127.0.0.3: tcp note\n"
            "Done.\n"
            "\nReceiving from client, packet size  2k ...  20.00 MByte/s\n"
            "thruvex: Receiving 2k from 127.0.0.2: udp note\n");
}

// A note never waits for standard error: with stderr a pipe that nobody
// reads and that is full, notes of a server's channel and of a client are
// dropped and counted at once, and once the pipe takes text again the count
// is said before the next note.
TEST(FrameOutput, NotesThatStandardErrorCannotTakeAreCountedNotWaitedFor) {
  using thruvex::Say;
  using thruvex::SayNote;
  for (const int channel : {0, 1, -1}) {
    SCOPED_TRACE(channel);
    if (channel >= 0) {
      thruvex::UseChannel(static_cast<thruvex::Channel>(channel));
      Say("\n");  // whatever an earlier case left open is ended
    }
    std::fflush(stderr);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const int saved_err = dup(STDERR_FILENO);
    // Full: written without waiting until it takes no more; then the pipe
    // waits again, as a stalled reader's pipe does.
    const int flags = fcntl(pipe_fds[1], F_GETFL);
    fcntl(pipe_fds[1], F_SETFL, flags | O_NONBLOCK);
    const std::string fill(4096, 'x');
    while (write(pipe_fds[1], fill.data(), fill.size()) > 0) {
    }
    fcntl(pipe_fds[1], F_SETFL, flags);
    dup2(pipe_fds[1], STDERR_FILENO);
    auto notes = std::async(std::launch::async, [channel] {
      if (channel >= 0) thruvex::UseChannel(static_cast<thruvex::Channel>(channel));
      for (int i = 0; i < 3; ++i) SayNote("thruvex: Rx 1k: lost note\n");
    });
    const bool prompt = notes.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // Drain the pipe: a note that waited goes on now, and the test ends.
    const int rflags = fcntl(pipe_fds[0], F_GETFL);
    fcntl(pipe_fds[0], F_SETFL, rflags | O_NONBLOCK);
    char sink[65536];
    while (read(pipe_fds[0], sink, sizeof sink) > 0) {
    }
    notes.wait();
    EXPECT_TRUE(prompt) << "a note waited for standard error";
    while (read(pipe_fds[0], sink, sizeof sink) > 0) {
    }
    std::async(std::launch::async, [channel] {
      if (channel >= 0) thruvex::UseChannel(static_cast<thruvex::Channel>(channel));
      SayNote("thruvex: Rx 1k: taken\n");
      thruvex::SayLostNotes();
    }).wait();
    std::fflush(stderr);
    dup2(saved_err, STDERR_FILENO);
    close(saved_err);
    close(pipe_fds[1]);
    std::string got;
    for (ssize_t n; (n = read(pipe_fds[0], sink, sizeof sink)) > 0;) got.append(sink, static_cast<size_t>(n));
    close(pipe_fds[0]);
    EXPECT_EQ(got,
              prompt ? "thruvex: 3 notes were lost: standard error could not take them\nthruvex: Rx 1k: taken\n" : got);
  }
  thruvex::UseChannel(thruvex::Channel::kTcpServer);
}

// A refusal that the receiver took in before a send phase began (of an
// earlier phase, or of another peer) is none of that phase's: the phase
// connection forgets it, and reports only one taken in during the phase.
TEST(FramePhaseConnection, RefusalFromBeforeThePhaseIsNotReported) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const int peer = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  ASSERT_GE(peer, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(peer, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  socklen_t length = sizeof to;
  ASSERT_EQ(getsockname(peer, reinterpret_cast<sockaddr*>(&to), &length), 0);
  const int saved = thruvex::udpsocket.load();
  thruvex::udpsocket.store(fd);
  for (const bool during : {false, true}) {
    SCOPED_TRACE(during ? "taken in during the phase" : "left over from before");
    thruvex::ErrorOnce reported;
    testing::internal::CaptureStderr();
    {
      thruvex::bPeerRefused.store(!during);
      const thruvex::PhaseConnection phase(fd, to);
      ASSERT_EQ(phase.to(), nullptr) << "the socket was not connected";
      if (during) thruvex::bPeerRefused.store(true);
      phase.Refusals(reported);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, during ? "sendto(): Connection refused\n" : "");
    EXPECT_EQ(reported.None(), !during);
  }
  thruvex::bPeerRefused.store(false);
  thruvex::udpsocket.store(saved);
  close(fd);
  close(peer);
}

// Each distinct error is reported once, however errors alternate; past its
// capacity nothing new is reported, so a phase's reports stay bounded.
TEST(FrameOutput, EachDistinctErrorOncePerPhase) {
  thruvex::ErrorOnce seen;
  const int sequence[] = {90, 105, 90, 105, 90, 111};
  const bool first[] = {true, true, false, false, false, true};
  for (size_t i = 0; i < std::size(sequence); ++i) EXPECT_EQ(seen.First(sequence[i]), first[i]) << i;
  int reported = 0;
  for (int err = 1000; err < 1100; ++err) reported += seen.First(err) ? 1 : 0;
  EXPECT_EQ(reported, 29);  // 32 kinds in all
  thruvex::ErrorOnce next_phase;
  EXPECT_TRUE(next_phase.First(90));
}

// ---------------------------------------------------------------------------
// Clock arithmetic

TEST(FrameClock, ElapsedUnitsCount1024thsOfASecond) {
  const struct {
    timeval start, stop;
    long units;
  } cases[] = {
      {{100, 0}, {106, 0}, 6144},
      {{100, 100000}, {100, 300000}, 204},
      // The same 0.2 s across a second boundary: the microsecond term is truncated on its own.
      {{100, 900000}, {101, 100000}, 205},
      {{100, 0}, {100, 976}, 0},
      {{100, 0}, {100, 977}, 1},
      {{100, 999999}, {101, 0}, 1},
      {{100, 0}, {100, 999999}, 1023},
      // The wall clock set back by 1 ms: the one value read as a failed measurement.
      {{100, 500000}, {100, 499000}, -1},
      {{100, 0}, {99, 0}, -1024},
      {{1700000000, 250000}, {1700003600, 250000}, 3686400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start.tv_sec << "." << c.start.tv_usec << " -> " << c.stop.tv_sec << "."
                                    << c.stop.tv_usec);
    EXPECT_EQ(thruvex::ElapsedUnits(c.start, c.stop, 1024), c.units);
  }
}

// ---------------------------------------------------------------------------
// Options

TEST(FrameOptions, BlockSizeArgument) {
  const struct {
    const char* text;
    int32_t size;
  } cases[] = {
      {"16k", 16384},
      {"100k", 65536},
      {"64k", 65536},
      {"63k", 64512},
      {"0", 1},
      {"-3", 1},
      {"-5k", 1},
      {"abc", 1},
      {"k", 1},
      {"", 1},
      {"2K", 2},
      {"16kb", 16384},
      {"1", 1},
      {"1000", 1000},
      {"65536", 65536},
      {"65537", 65536},
      {"99999999999999999999", 65536},
      {"99999999999999999999k", 65536},
      {"4294967297", 65536},
      {"-99999999999999999999k", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(thruvex::ParseBlockSize(c.text), c.size);
  }
}

TEST(FrameOptions, PortArgumentAndItsUdpPort) {
  const struct {
    const char* text;
    int32_t port;
    int32_t aux;
    uint16_t tcp_wire;  // the port numbers a socket address gets
    uint16_t udp_wire;
  } cases[] = {
      {"5000", 5000, 5001, 5000, 5001},
      {"18767", 18767, 18768, 18767, 18768},
      {"abc", 0, 1, 0, 1},
      {"65535", 65535, 65536, 65535, 0},
      {"70000", 70000, 70001, 4464, 4465},
      {"4294972296", 5000, 5001, 5000, 5001},
      {"2147483647", 2147483647, -2147483647 - 1, 65535, 0},
      {"-1", -1, 0, 65535, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const int32_t port = thruvex::ParsePort(c.text);
    EXPECT_EQ(port, c.port);
    const int32_t aux = thruvex::AuxPortFor(port);
    EXPECT_EQ(aux, c.aux);
    EXPECT_EQ(ntohs(thruvex::MakeAddress(0, port).sin_port), c.tcp_wire);
    EXPECT_EQ(ntohs(thruvex::MakeAddress(0, aux).sin_port), c.udp_wire);
  }
}

// Settings with which a server could not be reached are refused: a port of a
// protocol it serves outside 1..65535 (the UDP port is one above the TCP
// port), or -h text that begins with a digit but is no address.
TEST(FrameOptions, ServerSettingsThatCannotWorkAreRefused) {
  const struct {
    int32_t port;
    bool tcp;
    bool udp;
    const char* local;
    std::string why;
  } cases[] = {
      {18767, true, true, nullptr, ""},
      {1, true, true, "127.0.0.1", ""},
      {65534, true, true, nullptr, ""},
      {65535, true, true, nullptr, "UDP port 65536 is outside 1..65535"},
      {65535, false, true, nullptr, "UDP port 65536 is outside 1..65535"},
      {65535, true, false, nullptr, ""},
      {0, true, true, nullptr, "TCP port 0 is outside 1..65535"},
      {0, false, true, nullptr, ""},
      {-1, false, true, nullptr, "UDP port 0 is outside 1..65535"},
      {-5, true, false, nullptr, "TCP port -5 is outside 1..65535"},
      {70000, true, true, nullptr, "TCP port 70000 is outside 1..65535"},
      {2147483647, false, true, nullptr, "UDP port 2147483648 is outside 1..65535"},
      {18767, true, true, "1host", "-h 1host: not a dotted IPv4 address"},
      {18767, false, true, "127.0.0.256", "-h 127.0.0.256: not a dotted IPv4 address"},
      {18767, true, true, "127.0.0.1 x", "-h 127.0.0.1 x: not a dotted IPv4 address"},
      {18767, true, true, "255.255.255.255", ""},
      {18767, true, true, "127.1", ""},
      {18767, true, true, "localhost", ""},  // a name, looked up later
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.port << " " << c.tcp << c.udp << " " << (c.local ? c.local : "(none)"));
    EXPECT_EQ(thruvex::RefuseServerSettings(c.port, c.tcp, c.udp, c.local), c.why);
  }
}

// -w: bytes, k or m; 0 leaves the buffers to the system; anything else, or
// more than 512m, is refused with the reason.
TEST(FrameOptions, BufferSizeArgument) {
  const std::string kMalformed = "not a buffer size (bytes, or a number followed by k or m)";
  const std::string kTooLarge = "larger than the largest buffer size, 512m";
  const struct {
    const char* text;
    int32_t size;  // when accepted
    std::string why;
  } cases[] = {
      {"0", 0, ""},
      {"1", 1, ""},
      {"131072", 131072, ""},
      {"128k", 131072, ""},
      {"4m", 4194304, ""},
      {"0k", 0, ""},
      {"512m", 536870912, ""},
      {"524288k", 536870912, ""},
      {"536870912", 536870912, ""},
      {"536870913", 0, kTooLarge},
      {"513m", 0, kTooLarge},
      {"99999999999999999999m", 0, kTooLarge},
      {"", 0, kMalformed},
      {"k", 0, kMalformed},
      {"m", 0, kMalformed},
      {"12x", 0, kMalformed},
      {"4M", 0, kMalformed},
      {"4K", 0, kMalformed},
      {"4mb", 0, kMalformed},
      {"4km", 0, kMalformed},
      {"-1", 0, kMalformed},
      {"+4m", 0, kMalformed},
      {" 4m", 0, kMalformed},
      {"4m ", 0, kMalformed},
      {"4.5m", 0, kMalformed},
      {"0x10", 0, kMalformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("-w '") + c.text + "'");
    int32_t size = -7;
    EXPECT_EQ(thruvex::ParseBufSize(c.text, size), c.why);
    EXPECT_EQ(size, c.why.empty() ? c.size : -7);
  }
  EXPECT_EQ(thruvex::BufSizeText(4194304), "4m");
  EXPECT_EQ(thruvex::BufSizeText(196608), "192k");
  EXPECT_EQ(thruvex::BufSizeText(1000), "1000");
  EXPECT_EQ(thruvex::BufSizeText(0), "0");
}

// A run of one failing accept is reported once; the pause after each failure
// doubles from 10 ms and stays at a second. Another error, or the same one
// after a successful accept, begins a new run.
TEST(FrameAccept, EachRunOfFailuresIsReportedOnceWithPausesUpToASecond) {
  enum Event { kEmfile, kEnfile, kAccepted };
  const struct {
    Event event;
    bool report;
    long pause_ms;
  } steps[] = {
      {kEmfile, true, 10},    {kEmfile, false, 20},  {kEmfile, false, 40},  {kEmfile, false, 80},
      {kEmfile, false, 160},  {kEmfile, false, 320}, {kEmfile, false, 640}, {kEmfile, false, 1000},
      {kEmfile, false, 1000}, {kEnfile, true, 10},   {kEnfile, false, 20},  {kAccepted, false, 0},
      {kEnfile, true, 10},    {kEnfile, false, 20},  {kAccepted, false, 0}, {kEmfile, true, 10},
  };
  thruvex::AcceptBackoff backoff;
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    if (steps[i].event == kAccepted) {
      backoff.Succeeded();
      continue;
    }
    const auto step = backoff.Failed(steps[i].event == kEmfile ? EMFILE : ENFILE);
    EXPECT_EQ(step.report, steps[i].report);
    EXPECT_EQ(step.pause_ms, steps[i].pause_ms);
  }
  // However long the failure lasts.
  long pause_ms = 0;
  for (int i = 0; i < 100; ++i) {
    pause_ms = backoff.Failed(EMFILE).pause_ms;
    ASSERT_LE(pause_ms, 1000) << i;
  }
  EXPECT_EQ(pause_ms, 1000);
}

// ---------------------------------------------------------------------------
// Control messages

TEST(FrameMessages, WireBytes) {
  const struct {
    ControlMsg msg;
    std::vector<unsigned char> wire;
  } cases[] = {
      {{thruvex::CMD_TO_SERVER, 1024}, {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x04, 0x00}},
      {{thruvex::CMD_DONE, 0}, {0, 0, 0, 0, 0, 0, 0, 0}},
      {{thruvex::CMD_TO_CLIENT, 32767}, {0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x7F, 0xFF}},
      {{thruvex::CMD_RESULT, 65536}, {0x00, 0x00, 0x00, 0x03, 0x00, 0x01, 0x00, 0x00}},
      {{0x01020304, 0xA1B2C3D4}, {0x01, 0x02, 0x03, 0x04, 0xA1, 0xB2, 0xC3, 0xD4}},
      {{0xFFFFFFFF, 0xFFFFFFFE}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.msg.nCmd << " " << c.msg.nValue);
    unsigned char out[thruvex::kControlMsgSize];
    thruvex::EncodeMsg(c.msg, out);
    EXPECT_EQ(std::vector<unsigned char>(out, out + sizeof out), c.wire);
    const ControlMsg back = thruvex::DecodeMsg(c.wire.data());
    EXPECT_EQ(back.nCmd, c.msg.nCmd);
    EXPECT_EQ(back.nValue, c.msg.nValue);
  }
}

// ---------------------------------------------------------------------------
// Test data buffer

TEST(FrameBuffer, FreshBufferHasByteZeroClearAndRandomRest) {
  for (size_t length : {size_t{1}, size_t{2}, size_t{1024}, thruvex::BUFFER_SIZE}) {
    SCOPED_TRACE(length);
    std::vector<unsigned char> data(length, 0xFF);
    thruvex::GenerateRandomData(data.data(), length);
    EXPECT_EQ(data[0], 0);
  }
  thruvex::Buffer buffer(thruvex::InitBuffer(thruvex::BUFFER_SIZE));
  ASSERT_TRUE(buffer);
  EXPECT_EQ(buffer[0], 0);
  bool seen[256] = {};
  int distinct = 0;
  for (size_t i = 1; i < thruvex::BUFFER_SIZE; ++i) {
    if (!seen[buffer[i]]) ++distinct;
    seen[buffer[i]] = true;
  }
  EXPECT_GT(distinct, 200) << "the buffer is not filled with pseudo-random bytes";
}

TEST(FrameBuffer, NullPointerNeitherWritesNorSeeds) {
  std::srand(777);
  const int first = std::rand();
  std::srand(777);
  thruvex::GenerateRandomData(nullptr, 100);
  EXPECT_EQ(std::rand(), first);
}

TEST(FrameBuffer, LengthOneClearsByteZeroAndSeedsOnly) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    unsigned char data[2] = {0xEE, 0xEE};
    std::srand(777);
    const time_t before = std::time(nullptr);
    thruvex::GenerateRandomData(data, 1);
    const int next = std::rand();
    if (std::time(nullptr) != before) continue;  // the second changed meanwhile: try again
    EXPECT_EQ(data[0], 0);
    EXPECT_EQ(data[1], 0xEE);
    std::srand(static_cast<unsigned>(before));
    EXPECT_EQ(std::rand(), next) << "the generator was not seeded with the time";
    return;
  }
  FAIL() << "the calendar second changed in every attempt";
}

TEST(FrameBuffer, TwoBuffersFilledInOneSecondAreIdentical) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const time_t before = std::time(nullptr);
    thruvex::Buffer a(thruvex::InitBuffer(thruvex::BUFFER_SIZE));
    thruvex::Buffer b(thruvex::InitBuffer(thruvex::BUFFER_SIZE));
    if (std::time(nullptr) != before) continue;
    ASSERT_TRUE(a && b);
    EXPECT_EQ(std::vector<unsigned char>(a.get(), a.get() + thruvex::BUFFER_SIZE),
              std::vector<unsigned char>(b.get(), b.get() + thruvex::BUFFER_SIZE));
    return;
  }
  FAIL() << "the calendar second changed in every attempt";
}

TEST(FrameBuffer, FailedAllocationGivesNullSilently) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  unsigned char* data = thruvex::InitBuffer(SIZE_MAX);
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(data, nullptr);
  std::free(data);
  EXPECT_EQ(out, "");
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer says a word of its own about the failed allocation.
  EXPECT_EQ(err.find("malloc"), std::string::npos) << err;
#else
  EXPECT_EQ(err, "");
#endif
}

// ---------------------------------------------------------------------------
// Address rule (only names that never leave the machine)

TEST(FrameAddresses, NumericTextAndLocalNames) {
  const struct {
    const char* text;
    uint32_t host_order;
  } cases[] = {
      {"127.0.0.1", 0x7F000001},
      {"10.1.2.3", 0x0A010203},
      {"198.18.0.1", 0xC6120001},
      // Beginning with a digit means numeric, valid or not.
      {"1host", 0xFFFFFFFF},
      {"127.0.0.256", 0xFFFFFFFF},
      {"localhost", 0x7F000001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const thruvex::Resolved r = thruvex::ResolveAddress(c.text);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(ntohl(r.addr), c.host_order);
  }
}

}  // namespace

// -g: the datagrams of a batch, as many as fit in one datagram of segments
// (65507 bytes), at least 1 and at most 32.
TEST(FrameBatches, DatagramsPerBatchFitTheLargestPayload) {
  struct Case {
    uint32_t size;
    uint32_t count;
  };
  const std::vector<Case> cases = {{1, 32},    {1024, 32}, {2047, 32}, {2048, 31}, {4096, 15},
                                   {8192, 7},  {16384, 3}, {21835, 3}, {21836, 2}, {32767, 1},
                                   {32768, 1}, {65507, 1}, {65508, 1}, {65536, 1}, {0, 32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(thruvex::DatagramBatch::CountFor(c.size), c.count);
  }
}

// -r: decimal bits per second with k, m or g (powers of ten), 8k to 100g.
TEST(FrameUnits, RateArgumentsAreDecimalBitsPerSecondFrom8kTo100g) {
  const std::string kMalformed = "not a rate (bits per second: digits, optionally followed by k, m or g)";
  const std::string kLow = "below the lowest rate, 8k";
  const std::string kHigh = "above the highest rate, 100g";
  const struct {
    const char* text;
    int64_t rate;
    std::string why;
  } cases[] = {
      {"9m", 9000000, ""},
      {"8k", 8000, ""},
      {"8000", 8000, ""},
      {"500m", 500000000, ""},
      {"1g", 1000000000, ""},
      {"100g", 100000000000, ""},
      {"100000000000", 100000000000, ""},
      {"007m", 7000000, ""},
      {"7999", 0, kLow},
      {"7k", 0, kLow},
      {"0", 0, kLow},
      {"0g", 0, kLow},
      {"101g", 0, kHigh},
      {"100001m", 0, kHigh},
      {"100000000001", 0, kHigh},
      {"99999999999999999999g", 0, kHigh},
      {"", 0, kMalformed},
      {"m", 0, kMalformed},
      {"9M", 0, kMalformed},
      {"9K", 0, kMalformed},
      {"9mb", 0, kMalformed},
      {"9km", 0, kMalformed},
      {"9.5m", 0, kMalformed},
      {"-9m", 0, kMalformed},
      {"+9m", 0, kMalformed},
      {" 9m", 0, kMalformed},
      {"9m ", 0, kMalformed},
      {"9t", 0, kMalformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("-r '") + c.text + "'");
    int64_t rate = -7;
    EXPECT_EQ(thruvex::ParseRate(c.text, rate), c.why);
    EXPECT_EQ(rate, c.why.empty() ? c.rate : -7);
  }
}

// The schedule of a paced phase: bursts as long as the sleep's granularity
// (at most 200 us), of one block at least, a whole batch with -g; burst k
// leaves k intervals after the start, so the blocks scheduled up to any
// deadline make exactly the rate.
TEST(FramePacing, BurstsFitTheSleepGranularityAndDeadlinesHoldTheRate) {
  const struct {
    int64_t rate;
    uint32_t size;
    uint32_t batch;
    int64_t granularity_ns;
    uint32_t blocks;
    double interval_ns;
  } cases[] = {
      {9000000, 8192, 1, 100000, 1, 7281777.777777778},  // slower than one block per sleep
      {1000000000, 1024, 1, 100000, 12, 98304},          // 8192 ns a block
      {1000000000, 1024, 1, 50000, 6, 49152},            // a finer sleep, smaller bursts
      {1000000000, 1024, 1, 1000000, 24, 196608},        // a coarse sleep: 200 us at most
      {1000000000, 1024, 1, 16384, 2, 16384},            // exactly two blocks
      {1000000000, 1024, 1, 16383, 1, 8192},             // not quite two
      {500000000, 1024, 1, 100000, 6, 98304},
      {2000000000, 8192, 1, 100000, 3, 98304},
      {1000000000, 8192, 1, 100000, 1, 65536},
      {10000000000, 1024, 1, 100000, 122, 99942.4},
      {100000000000, 1024, 1, 100000, 1220, 99942.4},
      {100000000000, 1, 1, 100000, 1250000, 100000},
      {8000, 65536, 1, 100000, 1, 65536000000},    // one block takes longer than a phase
      {1000000000, 1024, 63, 100000, 63, 516096},  // -g: the batch is the burst
      {9000000, 8192, 7, 100000, 7, 50972444.44444445},
      {100000000000, 1024, 63, 100000, 63, 5160.96},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " bit/s, " + std::to_string(c.size) + " bytes, batch " +
                 std::to_string(c.batch) + ", sleep " + std::to_string(c.granularity_ns) + " ns");
    const thruvex::PacingPlan plan = thruvex::PlanPacing(c.rate, c.size, c.batch, c.granularity_ns);
    EXPECT_EQ(plan.blocks, c.blocks);
    EXPECT_NEAR(plan.interval_ns, c.interval_ns, c.interval_ns * 1e-12);
    EXPECT_EQ(thruvex::BurstDeadline(plan, 0), 0);
    // Every deadline of a six-second phase, and the rate of what it schedules.
    for (int64_t k : {int64_t{1}, int64_t{1000}, int64_t{6000000000} / static_cast<int64_t>(plan.interval_ns) + 1}) {
      const int64_t deadline = thruvex::BurstDeadline(plan, k);
      EXPECT_NEAR(static_cast<double>(deadline), static_cast<double>(k) * c.interval_ns, 1.0);
      const double scheduled = static_cast<double>(k) * plan.blocks * c.size * 8.0 / (deadline / 1e9);
      // Within what whole nanoseconds of the deadline make of it.
      EXPECT_NEAR(scheduled, static_cast<double>(c.rate), c.rate * (1.5 / deadline + 1e-9));
    }
  }
  // Late wake-ups are not carried: a deadline depends on k alone.
  const thruvex::PacingPlan plan = thruvex::PlanPacing(9000000, 8192, 1, 100000);
  EXPECT_EQ(thruvex::BurstDeadline(plan, 3), 21845333);
  EXPECT_EQ(thruvex::BurstDeadline(plan, 824), 6000184888);
}

// The verdict at a paced phase's end: a sender more than 1% below the rate
// is said to have reached only what it reached.
TEST(FramePacing, ASenderMoreThanOnePercentShortIsNoted) {
  const struct {
    int64_t rate;
    int64_t bytes;
    long elapsed;
    double reached;
  } cases[] = {
      {9000000, 6750000, 6144, -1},  // exactly 9 Mbit/s over 6 s
      {9000000, 6682500, 6144, -1},  // 99%: held
      {9000000, 6682499, 6144, 8909998.666666666},
      {9000000, 6000000, 6144, 8000000},
      {9000000, 6000000, 6200, 7927741.935483871},  // a phase that overran its six seconds
      {1000000000, 0, 6144, 0},                     // nothing went
      {100000000000, 7500000000, 6144, 10000000000},
      {100000000000, 75000000000, 6144, -1},
      {9000000, 6000000, 0, -1},   // no measurement
      {9000000, 6000000, -1, -1},  // a failed one
      {0, 6000000, 6144, -1},      // not paced
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " bit/s, " + std::to_string(c.bytes) + " bytes in " +
                 std::to_string(c.elapsed));
    EXPECT_NEAR(thruvex::PacingShortfall(c.rate, c.bytes, c.elapsed), c.reached, 1e-3);
  }
  EXPECT_EQ(thruvex::ShortfallBody(8000000, 9000000), "the sender reached only 8 Mbit/s of the 9 Mbit/s asked");
  EXPECT_EQ(thruvex::ShortfallBody(845670000, 1000000000), "the sender reached only 846 Mbit/s of the 1 Gbit/s asked");
  EXPECT_EQ(thruvex::PacingLine("9m", 9000000, false, true),
            "thruvex: -r 9m: UDP send phases paced at 9 Mbit/s of payload\n");
  EXPECT_EQ(thruvex::PacingLine("2500m", 2500000000, false, true),
            "thruvex: -r 2500m: UDP send phases paced at 2.5 Gbit/s of payload\n");
}
