// Test support for the two-host tests.
#include "netns_support.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

namespace tvtest::netns {
namespace {

// An array, not a pointer, so that sizeof counts the whole path with its terminator; the signal
// handler sizes its copy by that.
const char kScript[] = THRUVEX_TESTBED;
const char kPrefix[] = "thruvex";

// What the interrupt handler runs: bash testbed.sh down BED.
char g_down_bed[128];
// True while g_down_bed names a bed to remove. The name is written before this is set, so the
// handler cannot see it half written.
std::atomic<bool> g_armed{false};

// execv keeps the process id but runs no destructors, so the removal is left wholly to the script.
// Between the flag and the exec it copies only into local arrays and allocates nothing, as a
// signal handler must not.
void RemoveBedAndEnd(int) {
  if (g_armed.load()) {
    // bash -c 'bash "$0" down "$1"; exit 130' SCRIPT BED: the test still
    // ends as interrupted.
    char bash[] = "/bin/bash", dash_c[] = "-c", body[] = "bash \"$0\" down \"$1\"; exit 130";
    // execv takes pointers to non-const char, so the constant path is copied into writable memory.
    char script[sizeof kScript];
    std::memcpy(script, kScript, sizeof kScript);
    char* argv[] = {bash, dash_c, body, script, g_down_bed, nullptr};
    execv(bash, argv);
  }
  // Reached when no bed is armed or when execv failed. 130 is the shell's status for SIGINT (128 +
  // 2), and SIGTERM gives it here too.
  _exit(130);
}

// This process's start time in clock ticks after boot (field 22 of its stat).
std::string StartTime() {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The second field is the program's name in parentheses and may itself hold spaces or
  // parentheses, so counting starts after the last one. Skipping two characters lands on field 3.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return "0";
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  // Twenty reads, for fields 3 to 22, each overwriting the one before; the last one stays in
  // `field`.
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  return field;
}

std::vector<std::string> InNamespace(const std::string& ns, const std::vector<std::string>& argv) {
  std::vector<std::string> out{"ip", "netns", "exec", ns};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

}  // namespace

std::optional<std::string> WhyNoTestBed() {
  if (geteuid() != 0)
    return std::string(
        "the two-host tests need root: they make network namespaces, a veth link, "
        "qdiscs and nftables rules (CI runs them as root)");
  return std::nullopt;
}

// The handler is armed before "up" runs, so an interrupt halfway through the setup still removes
// what was made. A failure throws nothing: it sets error_, and the destructor still runs "down".
TestBed::TestBed() {
  static std::atomic<int> serial{0};
  // For example thruvex-4242-987654-0: process id, start time, then a serial that tells apart the
  // beds of one process.
  name_ = std::string(kPrefix) + "-" + std::to_string(getpid()) + "-" + StartTime() + "-" + std::to_string(serial++);
  // The extra one is for the terminator, so a name may have at most 127 characters. A longer one
  // would be cut in g_down_bed, and the handler would then remove another name.
  if (name_.size() + 1 > sizeof g_down_bed) {
    error_ = "bed name too long";
    return;
  }
  std::snprintf(g_down_bed, sizeof g_down_bed, "%s", name_.c_str());
  g_armed = true;
  struct sigaction act {};
  act.sa_handler = RemoveBedAndEnd;
  sigaction(SIGINT, &act, nullptr);
  sigaction(SIGTERM, &act, nullptr);
  // Leftovers of earlier runs that were killed before they could clean up.
  Script({"sweep", kPrefix});
  if (!Script({"up", name_})) error_ = "testbed.sh up " + name_ + " failed";
}

// The bed is removed before the handler is disarmed, so that an interrupt during the removal
// starts it again instead of leaving half a bed. The signals go back to their default action, not
// to a handler set before the bed was made.
TestBed::~TestBed() {
  Script({"down", name_});
  g_armed = false;
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
}

std::string TestBed::Namespace(Host host) const { return name_ + (host == Host::kServer ? "-srv" : "-cli"); }

bool TestBed::Script(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"bash", kScript};
  argv.insert(argv.end(), args.begin(), args.end());
  const RunResult r = RunCommand(argv, 60s);
  if (!(r.exited && r.status == 0)) {
    std::fprintf(stderr, "testbed.sh %s: %s%s\n", args.empty() ? "" : args[0].c_str(), r.out.c_str(), r.err.c_str());
    return false;
  }
  return true;
}

bool TestBed::Shape(const std::string& rate, const std::string& burst, const std::string& limit) {
  return Script({"shape", name_, rate, burst, limit});
}

bool TestBed::Offloads(bool on) { return Script({"offloads", name_, on ? "on" : "off"}); }

bool TestBed::Link(bool up) { return Script({"link", name_, up ? "up" : "down"}); }

RunResult TestBed::Run(Host host, const std::vector<std::string>& argv, Millis limit) {
  return RunCommand(InNamespace(Namespace(host), argv), limit);
}

std::unique_ptr<Process> TestBed::StartThruvex(Host host, const std::vector<std::string>& args) {
  // setpriv comes after "ip netns exec", directly before the binary: the death signal it asks for
  // stays in force across the exec.
  std::vector<std::string> argv{"setpriv", "--pdeathsig", "KILL", BinaryPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return Process::Start(InNamespace(Namespace(host), argv));
}

// Names and values are paired by position: "Udp: InDatagrams NoPorts" over "Udp: 7 2" gives
// InDatagrams = 7 and NoPorts = 2.
std::map<std::string, int64_t> TestBed::UdpCounters(Host host) {
  std::map<std::string, int64_t> counters;
  const RunResult r = Run(host, {"cat", "/proc/net/snmp"});
  if (!r.exited || r.status != 0) return counters;
  // Two lines begin with "Udp:": the names, then the values.
  std::istringstream lines(r.out);
  std::string line;
  std::vector<std::string> names;
  while (std::getline(lines, line)) {
    // The colon and space keep out the "UdpLite:" lines of the same file.
    if (line.rfind("Udp: ", 0) != 0) continue;
    std::istringstream fields(line.substr(5));
    if (names.empty()) {
      for (std::string f; fields >> f;) names.push_back(f);
      continue;
    }
    for (const auto& n : names) {
      int64_t v = 0;
      // A value line shorter than the names gives an empty map, not a partial one.
      if (!(fields >> v)) return {};
      counters[n] = v;
    }
    break;
  }
  return counters;
}

// Each wait has its own 10 s. When either fails, the process handle is released on return and the
// caller gets null.
std::unique_ptr<Process> StartServer(TestBed& bed, const std::vector<std::string>& extra) {
  std::vector<std::string> args{"-s"};
  args.insert(args.end(), extra.begin(), extra.end());
  auto server = bed.StartThruvex(Host::kServer, args);
  if (!server || !server->WaitForOutput("TCP server listening.\n", 10s) ||
      !server->WaitForOutput("UDP server listening.\n", 10s))
    return nullptr;
  return server;
}

std::optional<TcpPath> ReadTcpPath(TestBed& bed, Host host, int32_t peer_port) {
  const RunResult r =
      bed.Run(host, {"ss", "-tin", "state", "established", "dport", "=", ":" + std::to_string(peer_port)});
  if (!r.exited || r.status != 0) return std::nullopt;
  std::smatch m;
  TcpPath path;
  // The leading space matters: without it "rcvmss:" or "advmss:" could match as well. With several
  // connections in the output, the first match counts.
  if (std::regex_search(r.out, m, std::regex(" mss:([0-9]+)"))) path.mss = std::stoi(m[1]);
  if (std::regex_search(r.out, m, std::regex(" pmtu:([0-9]+)"))) path.pmtu = std::stoi(m[1]);
  if (path.mss == 0 || path.pmtu == 0) return std::nullopt;
  return path;
}

}  // namespace tvtest::netns
