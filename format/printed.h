// The printed format: every text that thruvex writes and thruvex-report
// reads. thruvex formats its lines, reports and notes from the constants
// here, and the report tool reads with the same constants, so the two
// programs cannot drift apart: a wording changed here changes both sides.
//
// Line forms, on standard output:
//   banner        "\n" kBannerHead VERSION "\n" kCopyright "\n"
//   client        "\n" kTcpClientConnected "\n" | "\n" kUdpClientConnected "\n"
//                 kClientLineHead LABEL kClientLabelEnd FIGURE [LOSS] kTxEnd FIGURE [LOSS] kRxEnd "\n"
//                 (FIGURE is a throughput figure of units.h or kFailedFigure;
//                  LOSS, over UDP, is kLossOpen N kLossClose)
//                 kDone "\n"
//   server        kTcpListening "\n" | kUdpListening "\n"
//                 kTcpServerConnected | kUdpServerConnected
//                 "\n" kServerReceiving LABEL kServerLabelEnd FIGURE
//                 "\n" kServerSending LABEL kServerLabelEnd FIGURE
//                 "\n" kDone "\n"
// On standard error: the reports of failed calls, CALL ": " REASON, with
// CALL one of kCalls; lines kNotePrefix SETTING ": " TEXT about the
// settings; and the phase notes, kNotePrefix PHASE ": " BODY, with BODY one
// of the note templates below.
#pragma once

#include <array>
#include <string_view>

#include "units.h"

namespace thruvex::printed {

// Standard output.
inline constexpr char kBannerHead[] = "THRUVEX - Network Throughput Benchmark, Version ";
inline constexpr char kCopyrightHead[] = "Copyright (c) ";
inline constexpr char kCopyright[] = "Copyright (c) 2026 The thruvex developers. Free to use, no warranty.";
inline constexpr char kUsageHead[] = "Usage: thruvex ";

inline constexpr char kTcpClientConnected[] = "TCP connection established.";
inline constexpr char kUdpClientConnected[] = "UDP connection established.";
inline constexpr char kTcpServerConnected[] = "TCP connection established ... ";
inline constexpr char kUdpServerConnected[] = "UDP connection established ... ";
inline constexpr char kTcpListening[] = "TCP server listening.";
inline constexpr char kUdpListening[] = "UDP server listening.";
inline constexpr char kDone[] = "Done.";
inline constexpr char kNoThread[] = "Cannot create additional thread.";

inline constexpr char kClientLineHead[] = "Packet size ";
inline constexpr char kClientLabelEnd[] = " bytes: ";
inline constexpr char kTxEnd[] = " Tx, ";
inline constexpr char kRxEnd[] = " Rx.";
inline constexpr char kFailedFigure[] = " (failed)";
inline constexpr char kLossOpen[] = " (";
inline constexpr char kLossClose[] = "%)";

inline constexpr char kServerReceiving[] = "Receiving from client, packet size ";
inline constexpr char kServerSending[] = "Sending to client, packet size ";
inline constexpr char kServerLabelEnd[] = " ... ";

// The failed calls that thruvex reports in perror form, "CALL: REASON".
inline constexpr char kSocketCall[] = "socket()";
inline constexpr char kSocketStreamCall[] = "socket(STREAM)";
inline constexpr char kSocketDgramCall[] = "socket(DGRAM)";
inline constexpr char kBindCall[] = "bind()";
inline constexpr char kBindStreamCall[] = "bind(STREAM)";
inline constexpr char kBindDgramCall[] = "bind(DGRAM)";
inline constexpr char kListenCall[] = "listen()";
inline constexpr char kSelectCall[] = "select()";
inline constexpr char kAcceptCall[] = "accept()";
inline constexpr char kConnectCall[] = "connect()";
inline constexpr char kSendCall[] = "send()";
inline constexpr char kRecvCall[] = "recv()";
inline constexpr char kSendtoCall[] = "sendto()";
inline constexpr char kRecvfromCall[] = "recvfrom()";
inline constexpr char kMallocCall[] = "malloc()";
inline constexpr char kGethostbynameCall[] = "gethostbyname()";
inline constexpr char kDupCall[] = "dup()";
inline constexpr char kSegmentSizeCall[] = "setsockopt(UDP_SEGMENT)";
inline constexpr char kWriteStdoutCall[] = "write(stdout)";
inline constexpr char kOpenDevNullCall[] = "open(/dev/null)";

struct Call {
  std::string_view text;  // as printed before ": "
  bool printed;           // by this thruvex; false: only by earlier versions
};

// Every call report the reader accepts: those this thruvex prints, and two
// that earlier versions printed, so that their logs still read.
inline constexpr std::array<Call, 22> kCalls{{
    {kSocketCall, true},     {kSocketStreamCall, true},   {kSocketDgramCall, true}, {kBindCall, true},
    {kBindStreamCall, true}, {kBindDgramCall, true},      {kListenCall, true},      {kSelectCall, true},
    {kAcceptCall, true},     {kConnectCall, true},        {kSendCall, true},        {kRecvCall, true},
    {kSendtoCall, true},     {kRecvfromCall, true},       {kMallocCall, true},      {kGethostbynameCall, true},
    {kDupCall, true},        {kSegmentSizeCall, true},    {kWriteStdoutCall, true}, {kOpenDevNullCall, true},
    {"setsockopt()", false}, {"pthread_create()", false},
}};

// The name of a call report's call ("bind") and its kind ("()", "(DGRAM)").
constexpr std::string_view CallName(std::string_view text) { return text.substr(0, text.find('(')); }
constexpr std::string_view CallKind(std::string_view text) { return text.substr(text.find('(')); }

// Standard error: lines about a setting and phase notes.
inline constexpr char kNotePrefix[] = "thruvex: ";

// A -w that the system did not grant in full, said once: "-w SIZE", then
// what it granted.
inline constexpr char kShortBufferLine[] = "thruvex: -w %s: the system grants only %s\n";
// -g where the system refused to segment datagrams, said once per run: the
// sizes it refused ("" or " of N bytes and more") and the system's reason.
inline constexpr char kSegmentsRefusedLine[] =
    "thruvex: -g: the system does not segment datagrams%s (UDP_SEGMENT: %s); their batches go with sendmmsg\n";

// -r, said once: the rate as given, and what it paces at (RateText): the
// UDP send phases, the TCP sender through the system, or that this system
// cannot pace TCP.
inline constexpr char kPacedUdpLine[] = "thruvex: -r %.64s: UDP send phases paced at %s of payload\n";
inline constexpr char kPacedTcpLine[] = "thruvex: -r %.64s: the TCP sender paced at %s by the system\n";
inline constexpr char kUnpacedTcpLine[] =
    "thruvex: -r %.64s: this system cannot pace a TCP sender; TCP sends unpaced\n";
// A client given neither -t nor -u.
inline constexpr char kNoProtocolLine[] = "thruvex: a client needs -t (TCP) or -u (UDP): nothing was measured\n";
// Notes that standard error could not take when they were written: how many.
inline constexpr char kLostNoteLine[] = "thruvex: 1 note was lost: standard error could not take them\n";
inline constexpr char kLostNotesLine[] = "thruvex: %lu notes were lost: standard error could not take them\n";

// The phases a note speaks of: a client's "Tx LABEL" or "Rx LABEL", a
// server's "Sending LABEL to ADDRESS" or "Receiving LABEL from ADDRESS".
// LABEL is the block size label without its padding.
inline constexpr char kClientTx[] = "Tx";
inline constexpr char kClientRx[] = "Rx";
inline constexpr char kServerSendingPhase[] = "Sending";
inline constexpr char kServerReceivingPhase[] = "Receiving";
inline constexpr char kSendingTo[] = " to ";
inline constexpr char kReceivingFrom[] = " from ";

// The note bodies, as printf formats: thruvex fills them and the reader
// matches them, each conversion standing for one field.
//
// A TCP phase held by a window: its size in KiB, the round trip in ms, the
// rate it allows at most (RateText), the -w to run with.
inline constexpr char kWindowNote[] =
    "limited by the %lld KiB window at %.1f ms round trip (at most %s); run both ends with -w %s or -w 0";
// A client's Tx phase whose server took no data: for how long, of how long.
inline constexpr char kServerIdleNote[] =
    "the server took no data for %.1f of %.1f s (it was serving another client); this figure is not the link's";
// A server's send phase whose client took no data.
inline constexpr char kClientIdleNote[] = "the client took no data for %.1f of %.1f s; this figure is not the link's";
// A server's receive phase whose data had all waited in its queue.
inline constexpr char kQueuedNote[] =
    "the client's data had arrived while another client was served; this figure is not the link's";
// A UDP client's Rx phase: datagrams its own socket queue dropped, of those
// lost, the rest lost by the network, and the -w to run with.
inline constexpr char kClientDropsNote[] =
    "this host's socket queue dropped %lld of the %lld datagrams lost (the network lost %lld); run both ends with "
    "-w %s, or give the receiver a quieter CPU";
// A UDP server's receive phase: the datagrams its socket queue dropped.
inline constexpr char kServerDropsNote[] =
    "this host's socket queue dropped %lld datagrams; run both ends with -w %s, or give the receiver a quieter CPU";

// A paced sender that fell short of its -r: the rate it reached, the rate
// asked (RateText both).
inline constexpr char kShortfallNote[] = "the sender reached only %s of the %s asked";
// A client's TCP Rx phase in which no byte arrived: the server closed, or
// stayed silent for this many seconds.
inline constexpr char kNoDataClosedNote[] = "the server sent no data before it closed";
inline constexpr char kNoDataSilentNote[] = "the server sent no data for %d s";
// A client's TCP Rx phase that brought only the server's closing block.
inline constexpr char kClosingBlockOnlyNote[] =
    "the server's data came only as its closing block; this figure is timed from the request";
// A client's TCP Rx phase that the server ended before its closing block.
inline constexpr char kCutShortNote[] =
    "the server closed the connection before its closing block; this figure is of what came until then";
// A client's UDP Rx phase in which none of the server's datagrams arrived.
inline constexpr char kNoDatagramNote[] = "none of the %u datagrams that the server sent arrived";
// A client's UDP phase whose report the server never sent.
inline constexpr char kNoReportNote[] = "the server ended the connection before it reported the phase's end";

}  // namespace thruvex::printed
