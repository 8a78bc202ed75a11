// Test support for the two-host tests: a test bed of two network namespaces
// joined by a veth pair (tests/netns/testbed.sh), the program started in
// either of them, and what each host's kernel counted.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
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

}  // namespace tvtest::netns
