// Helpers shared by the TCP benchmark tests: patterns of the output lines,
// the bounds of a throughput figure, and a real client run against a server.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "patterns.h"
#include "peer.h"
#include "process.h"

namespace tvtest::tcp {

using Clock = std::chrono::steady_clock;

// A figure as the program prints it: a blank, the value and its unit.
inline const std::string kFigure = " [0-9]+(\\.[0-9]+)? (Byte|KByte|MByte|GByte)/s";
// A figure of a phase that may last less than 1/1024 s: an elapsed time of 0
// prints an infinite rate.
inline const std::string kFigureOrInf = " ([0-9]+(\\.[0-9]+)?|inf) (Byte|KByte|MByte|GByte)/s";
// A KByte/s figure (-K) with its value captured.
inline const std::string kKFigure = " ([0-9]+\\.[0-9]{2}) KByte/s";
// The same, for a phase that may end within its first 1/1024 s.
inline const std::string kKFigureOrInf = " ([0-9]+\\.[0-9]{2}|inf) KByte/s";

// Standard output of a run with the banner taken off the front; a marker that
// matches no pattern when the banner is missing.
std::string AfterBanner(const std::string& out);

// The shortest elapsed time a timed phase may show, in 1/1024 s: the phase
// ends six seconds after its alarm was armed, and its stopwatch starts a
// moment later (5.99 s leaves room for a slow moment in between).
inline constexpr double kShortestPhaseUnits = 6133;

// Time in the program's units of 1/1024 s.
double Units(Clock::duration d);

// A KByte/s figure must be `bytes` over an elapsed time between lo and hi
// units (widened by the one unit the program's truncation may take off, and by
// the rounding of the printed value).
void ExpectKFigure(const std::string& printed, uint64_t bytes, double lo_units, double hi_units);

// The lines a real client prints for one block size, after the banner.
std::string ClientRunPattern(const std::string& label);
// The lines a server prints for one real client of one block size, from its
// connection line to the waiting line that follows the connection. A client
// that waited in the listen queue has its Tx phase buffered already, so that
// the server may take it within 1/1024 s.
std::string ServerSessionPattern(const std::string& label, const std::string& receive_figure = kFigure);
// What a server prints after the banner when it starts.
inline const std::string kServerStart = "\nTCP server listening\\.\n";

// Starts `thruvex -s -t -h 127.0.0.1 -p port` plus `extra`, listening.
std::unique_ptr<Process> StartTcpServer(int32_t port, const std::vector<std::string>& extra = {});

// Runs a real client of block size 1k against the server on `port` and
// checks both sides' lines; the server has printed `waiting_lines_before`
// waiting lines before, and prints one more after the client.
void ExpectRealClientServed(Process& server, int32_t port, int waiting_lines_before);

}  // namespace tvtest::tcp
