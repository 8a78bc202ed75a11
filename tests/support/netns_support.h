// Test support for the two-host tests: a test bed of two network namespaces
// joined by a veth pair (tests/netns/testbed.sh), the program started in
// either of them, and what each host's kernel counted.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace tvtest::netns {

// The two hosts' addresses on the link (198.18.0.0/15, kept for benchmarks).
inline const std::string kServerAddr = "198.18.0.1";
inline const std::string kClientAddr = "198.18.0.2";

enum class Host { kServer, kClient };

// Why the two-host tests cannot run here, or nothing when they can.
std::optional<std::string> WhyNoTestBed();

// A test bed of its own for one test: made by the constructor, removed by the
// destructor with everything in it. Its name holds the test process's id and
// start time, so that parallel runs never share one and the sweep
// (testbed.sh sweep) finds the leftovers of a process that is gone. Until it
// is removed, SIGINT and SIGTERM replace the test process by the removal.
class TestBed {
 public:
  TestBed();
  ~TestBed();
  TestBed(const TestBed&) = delete;
  TestBed& operator=(const TestBed&) = delete;

  // Whether the bed was made; what went wrong when not.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  std::string Namespace(Host host) const;

  // A tbf of this rate, burst and limit on each host's end of the link, and
  // Reno congestion control on both hosts.
  bool Shape(const std::string& rate, const std::string& burst, const std::string& limit);
  // A round trip of `ms` milliseconds (0: none): each host holds what comes
  // in on the link for half of it (testbed.sh delay).
  bool Delay(int ms);
  // TSO, GSO and GRO on both ends of the link.
  bool Offloads(bool on);
  // Both ends of the link up or down.
  bool Link(bool up);

  // argv run to its end on `host`.
  RunResult Run(Host host, const std::vector<std::string>& argv, Millis limit = 30s);
  // The thruvex binary in the background on `host`; it is killed if the test
  // process dies first.
  std::unique_ptr<Process> StartThruvex(Host host, const std::vector<std::string>& args);

  // The Udp counters of the host's /proc/net/snmp (InDatagrams, OutDatagrams,
  // RcvbufErrors, ...); empty when they cannot be read.
  std::map<std::string, int64_t> UdpCounters(Host host);

 private:
  bool Script(const std::vector<std::string>& args);
  std::string name_;
  std::string error_;
};

// Starts `thruvex -s` plus `extra` on the bed's server host and waits until
// it listens for TCP and UDP clients (on the default ports); null otherwise.
std::unique_ptr<Process> StartServer(TestBed& bed, const std::vector<std::string>& extra = {});

// The TCP connection from the client host to the server's TCP port, as `ss`
// shows it: the segment size and the path MTU in use.
struct TcpPath {
  int mss = 0;
  int pmtu = 0;
};
std::optional<TcpPath> ReadTcpPath(TestBed& bed, Host host, int32_t peer_port);

// What a sending TCP connection on `host` keeps in flight, as `ss -tin`
// shows it for the connection that matches the filter `filter` (such as
// "dport = :18767"): unacknowledged segments of mss bytes over the smoothed
// round trip; and the bytes acknowledged so far. Nothing when it shows none.
struct InFlight {
  std::chrono::steady_clock::time_point at;
  int mss = 0;
  int unacked = 0;
  double rtt_ms = 0;
  int64_t bytes_acked = 0;
  double BytesPerSecond() const { return rtt_ms > 0 ? unacked * static_cast<double>(mss) / (rtt_ms / 1000) : 0; }
};
std::optional<InFlight> ReadInFlight(TestBed& bed, Host host, const std::string& filter);

// What crossed the link, as the server host's kernel counts it on its end
// (tvx0: frames with their Ethernet headers), and the datagrams that each
// host's full socket queues dropped (RcvbufErrors), at one moment.
struct LinkSample {
  std::chrono::steady_clock::time_point at;
  int64_t to_server_bytes = 0, to_server_packets = 0;  // the server's rx
  int64_t to_client_bytes = 0, to_client_packets = 0;  // the server's tx
  int64_t server_queue_drops = 0, client_queue_drops = 0;
};

// Samples the link every 10 ms from a thread of its own, from the first
// moment to Stop(). It reads the hosts' /proc/PID/net of a process that it
// keeps in each namespace, so that it starts nothing while it samples.
class LinkSampler {
 public:
  explicit LinkSampler(TestBed& bed);
  ~LinkSampler();
  LinkSampler(const LinkSampler&) = delete;
  LinkSampler& operator=(const LinkSampler&) = delete;
  bool ok() const { return ok_; }
  std::vector<LinkSample> Stop();

 private:
  void Loop();
  std::unique_ptr<Process> anchors_[2];
  std::string dev_path_, snmp_path_[2];
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::vector<LinkSample> samples_;
  std::thread thread_;
};

// One phase of data as the link carried it: a stretch in which the frames of
// one direction ran at more than `busy` of the link's rate, up to the first
// such stretch of the other direction, widened to the data frames around it
// (the slow start of a connection on a long round trip runs below `busy`).
struct LinkPhase {
  bool to_server = false;
  double seconds = 0;
  int64_t bytes = 0, packets = 0;  // frames, headers included
  int64_t queue_drops = 0;         // at the receiving host's full socket queues
};

// The phases of `samples`, in order; bursts shorter than `min_seconds` (the
// few frames at the turn of a size step, sent at the line's speed while the
// shaper's bucket was full) are none. Where a phase begins or ends between two
// samples, the frames counted between them are taken to have run at
// `link_bytes_per_second` (the shaper's rate), so the phase's time is exact to
// far less than the sampling interval.
std::vector<LinkPhase> LinkPhases(const std::vector<LinkSample>& samples, double link_bytes_per_second,
                                  double busy = 0.3, double min_seconds = 0.5);

}  // namespace tvtest::netns
