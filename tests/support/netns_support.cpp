// Test support for the two-host tests.
#include "netns_support.h"
#include "files.h"

#include <signal.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

namespace tvtest::netns {
namespace {

const char kScript[] = THRUVEX_TESTBED;
// Goes both into each bed's name and to the sweep, so the two must stay the same for the sweep to
// match the beds made here.
const char kPrefix[] = "thruvex";

// What the interrupt handler runs: bash testbed.sh down BED.
char g_down_bed[128];
// Set only once g_down_bed holds a whole name. It is atomic because the signal handler reads it.
std::atomic<bool> g_armed{false};

// May interrupt the process at any point, even inside the allocator, so it builds its arguments
// from arrays on the stack and the name stored beforehand, and calls only execv and _exit.
void RemoveBedAndEnd(int) {
  if (g_armed.load()) {
    // bash -c 'bash "$0" down "$1"; exit 130' SCRIPT BED: the test still
    // ends as interrupted.
    char bash[] = "/bin/bash", dash_c[] = "-c", body[] = "bash \"$0\" down \"$1\"; exit 130";
    // execv takes pointers to non-const char, hence the writable copies; sizeof counts the
    // terminating zero too.
    char script[sizeof kScript];
    std::memcpy(script, kScript, sizeof kScript);
    char* argv[] = {bash, dash_c, body, script, g_down_bed, nullptr};
    execv(bash, argv);
  }
  // Reached when no bed is armed or execv failed. 130 is 128 plus SIGINT's number 2, and SIGTERM
  // ends with the same status.
  _exit(130);
}

// This process's start time in clock ticks after boot (field 22 of its stat).
std::string StartTime() {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The second field is the command name in parentheses, which may itself hold spaces and
  // parentheses, so counting starts after the last ")".
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return "0";
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  // Skipping ") " makes the first word read field 3; twenty reads later `field` holds field 22.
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

// A name looks like thruvex-1234-567890-0; the serial at its end tells apart beds made by one
// process.
TestBed::TestBed() {
  static std::atomic<int> serial{0};
  name_ = std::string(kPrefix) + "-" + std::to_string(getpid()) + "-" + StartTime() + "-" + std::to_string(serial++);
  // The one extra byte is for the terminating zero: a truncated name would make the handler remove
  // a bed that does not exist.
  if (name_.size() + 1 > sizeof g_down_bed) {
    error_ = "bed name too long";
    return;
  }
  // The order matters: first the name, then the flag, then the handlers, and only then the bed. A
  // signal during "up" thus already finds all it needs to remove a half-made bed.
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

// Also runs after a failed "up", since the constructor reports failure through error_ and does not
// throw. The handler stays armed until "down" has returned, so a signal in the middle of it starts
// the removal again.
TestBed::~TestBed() {
  Script({"down", name_});
  g_armed = false;
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
}

std::string TestBed::Namespace(Host host) const { return name_ + (host == Host::kServer ? "-srv" : "-cli"); }

// Each call is a separate run of the script, so state between calls lives in the bed itself, found
// by its name. A run that fails or exceeds 60 s is reported on standard error and gives false.
bool TestBed::Script(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"env", std::string("THRUVEX_HOLD=") + THRUVEX_HOLD, "bash", kScript};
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

bool TestBed::Delay(int ms) { return Script({"delay", name_, std::to_string(ms)}); }

bool TestBed::Offloads(bool on) { return Script({"offloads", name_, on ? "on" : "off"}); }

bool TestBed::Link(bool up) { return Script({"link", name_, up ? "up" : "down"}); }

RunResult TestBed::Run(Host host, const std::vector<std::string>& argv, Millis limit) {
  return RunCommand(InNamespace(Namespace(host), argv), limit);
}

// setpriv comes after "ip netns exec" and directly before the program: the parent-death signal it
// sets survives the exec into the binary.
std::unique_ptr<Process> TestBed::StartThruvex(Host host, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"setpriv", "--pdeathsig", "KILL", BinaryPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return Process::Start(InNamespace(Namespace(host), argv));
}

std::map<std::string, int64_t> TestBed::UdpCounters(Host host) {
  std::map<std::string, int64_t> counters;
  const RunResult r = Run(host, {"cat", "/proc/net/snmp"});
  if (!r.exited || r.status != 0) return counters;
  // Two lines begin with "Udp:": the names, then the values.
  std::istringstream lines(r.out);
  std::string line;
  std::vector<std::string> names;
  while (std::getline(lines, line)) {
    if (line.rfind("Udp: ", 0) != 0) continue;
    std::istringstream fields(line.substr(5));
    if (names.empty()) {
      for (std::string f; fields >> f;) names.push_back(f);
      continue;
    }
    for (const auto& n : names) {
      int64_t v = 0;
      // Names and values are paired by position, so a missing value spoils the pairing and the
      // result is empty, not partial.
      if (!(fields >> v)) return {};
      counters[n] = v;
    }
    break;
  }
  return counters;
}

// The two waits have their own limits, so a failing start can take up to 20 s.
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
  // The leading space keeps the pattern from matching inside "advmss:" or "rcvmss:".
  if (std::regex_search(r.out, m, std::regex(" mss:([0-9]+)"))) path.mss = std::stoi(m[1]);
  if (std::regex_search(r.out, m, std::regex(" pmtu:([0-9]+)"))) path.pmtu = std::stoi(m[1]);
  if (path.mss == 0 || path.pmtu == 0) return std::nullopt;
  return path;
}

std::optional<InFlight> ReadInFlight(TestBed& bed, Host host, const std::string& filter) {
  std::vector<std::string> argv{"ss", "-tin", "state", "established"};
  std::istringstream words(filter);
  // The filter is split at white space, with no quoting: "dport = :18767" becomes three arguments.
  for (std::string w; words >> w;) argv.push_back(w);
  const RunResult r = bed.Run(host, argv);
  if (!r.exited || r.status != 0) return std::nullopt;
  std::smatch m;
  InFlight f;
  if (std::regex_search(r.out, m, std::regex(" mss:([0-9]+)"))) f.mss = std::stoi(m[1]);
  // ss prints the smoothed round trip, a slash and its variation; only the first is taken. The
  // leading space keeps "minrtt:" out.
  if (std::regex_search(r.out, m, std::regex(" rtt:([0-9.]+)/"))) f.rtt_ms = std::stod(m[1]);
  if (std::regex_search(r.out, m, std::regex(" unacked:([0-9]+)"))) f.unacked = std::stoi(m[1]);
  if (std::regex_search(r.out, m, std::regex(" bytes_acked:([0-9]+)"))) f.bytes_acked = std::stoll(m[1]);
  // Taken once ss has ended, so the figures are slightly older than this time.
  f.at = std::chrono::steady_clock::now();
  if (f.mss == 0 || f.rtt_ms == 0 || f.unacked == 0) return std::nullopt;
  return f;
}

namespace {

// tvx0's rx bytes, rx packets, tx bytes and tx packets in /proc/net/dev.
bool ReadDev(const std::string& text, LinkSample& s) {
  const auto at = text.find("tvx0:");
  if (at == std::string::npos) return false;
  long long v[16];
  // Receive has eight columns, so the transmit bytes and packets are the ninth and tenth numbers,
  // v[8] and v[9].
  if (std::sscanf(text.c_str() + at + 5, "%lld %lld %lld %lld %lld %lld %lld %lld %lld %lld", &v[0], &v[1], &v[2],
                  &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9]) != 10)
    return false;
  s.to_server_bytes = v[0];
  s.to_server_packets = v[1];
  s.to_client_bytes = v[8];
  s.to_client_packets = v[9];
  return true;
}

// RcvbufErrors of the "Udp:" lines in /proc/net/snmp; -1 when absent.
int64_t ReadRcvbufErrors(const std::string& text) {
  std::istringstream lines(text);
  std::string line, names;
  while (std::getline(lines, line)) {
    if (line.rfind("Udp: ", 0) != 0) continue;
    if (names.empty()) {
      names = line;
      continue;
    }
    std::istringstream n(names.substr(5)), v(line.substr(5));
    std::string name;
    long long value;
    // Walks both lines in step, so `value` belongs to `name`.
    while (n >> name && v >> value)
      if (name == "RcvbufErrors") return value;
    return -1;
  }
  return -1;
}

}  // namespace

// Every early return leaves ok_ false and no thread started; Stop() then returns no samples.
LinkSampler::LinkSampler(TestBed& bed) {
  const Host hosts[2] = {Host::kServer, Host::kClient};
  for (int i = 0; i < 2; ++i) {
    anchors_[i] =
        Process::Start(InNamespace(bed.Namespace(hosts[i]), {"setpriv", "--pdeathsig", "KILL", "sleep", "3600"}));
    if (!anchors_[i]) return;
    // ip and setpriv exec in turn; the namespace is the anchor's once sleep runs.
    const std::string proc = "/proc/" + std::to_string(anchors_[i]->pid());
    bool running = false;
    // At most 500 waits of 10 ms, about 5 s for each anchor.
    for (int n = 0; n < 500 && !running; ++n) {
      running = tvtest::ReadFile(proc + "/comm") == "sleep\n";
      if (!running) std::this_thread::sleep_for(10ms);
    }
    if (!running) return;
    snmp_path_[i] = proc + "/net/snmp";
    if (i == 0) dev_path_ = proc + "/net/dev";
  }
  LinkSample first;
  if (!ReadDev(tvtest::ReadFile(dev_path_), first) || ReadRcvbufErrors(tvtest::ReadFile(snmp_path_[0])) < 0) return;
  // Room for 65536 samples, over ten minutes at 10 ms each, before the vector must grow while
  // sampling.
  samples_.reserve(1 << 16);
  ok_ = true;
  // Started last, because the thread reads the paths set above without a lock.
  thread_ = std::thread([this] { Loop(); });
}

LinkSampler::~LinkSampler() { Stop(); }

// Until Stop() has joined the thread, samples_ belongs to this loop alone. A reading without
// tvx0's counters is skipped, which leaves a longer interval.
void LinkSampler::Loop() {
  while (!stop_.load()) {
    LinkSample s;
    const std::string dev = tvtest::ReadFile(dev_path_);
    s.server_queue_drops = ReadRcvbufErrors(tvtest::ReadFile(snmp_path_[0]));
    s.client_queue_drops = ReadRcvbufErrors(tvtest::ReadFile(snmp_path_[1]));
    s.at = std::chrono::steady_clock::now();
    if (ReadDev(dev, s)) samples_.push_back(s);
    std::this_thread::sleep_for(10ms);
  }
}

// Joins before it reads samples_; a second call finds no thread to join and returns the same
// samples.
std::vector<LinkSample> LinkSampler::Stop() {
  if (thread_.joinable()) {
    stop_ = true;
    thread_.join();
  }
  return samples_;
}

std::vector<LinkPhase> LinkPhases(const std::vector<LinkSample>& samples, double link_bytes_per_second, double busy,
                                  double min_seconds) {
  // Interval i runs from sample i - 1 to sample i. Direction 1 is to the
  // server, 0 to the client.
  auto bytes = [&](size_t i, int d) { return d ? samples[i].to_server_bytes : samples[i].to_client_bytes; };
  auto packets = [&](size_t i, int d) { return d ? samples[i].to_server_packets : samples[i].to_client_packets; };
  auto seconds = [&](size_t a, size_t b) {
    return std::chrono::duration<double>(samples[b].at - samples[a].at).count();
  };
  // Whether interval i carried data in direction d, not only acknowledgements
  // (66 bytes) and control messages: frames of more than 100 bytes on average.
  auto data = [&](size_t i, int d) {
    // Ten acknowledgements make 660 bytes, not above 1000; ten frames of 1514 bytes make 15140 and
    // count as data. An interval without packets compares 0 with 0 and is not data.
    return bytes(i, d) - bytes(i - 1, d) > 100 * (packets(i, d) - packets(i - 1, d));
  };
  // The busy stretches: first and last busy interval of each.
  struct Stretch {
    int dir;
    size_t first, last;
  };
  std::vector<Stretch> stretches;
  for (size_t i = 1; i < samples.size(); ++i) {
    const double dt = seconds(i - 1, i);
    if (dt <= 0) continue;
    for (int d : {1, 0}) {
      // With a link of 12,500,000 bytes/s and busy at 0.3, a 10 ms interval needs 37,500 bytes to
      // count.
      if ((bytes(i, d) - bytes(i - 1, d)) / dt < busy * link_bytes_per_second) continue;
      // Only a change of direction opens a new stretch, so a quiet gap between busy intervals of
      // one direction stays inside it, however long.
      if (stretches.empty() || stretches.back().dir != d) stretches.push_back({d, i, i});
      stretches.back().last = i;
    }
  }
  // Each stretch widened to the data around it (a connection's slow start,
  // the last of a send buffer), up to its neighbours and over pauses of at
  // most 0.25 s.
  std::vector<LinkPhase> phases;
  for (size_t k = 0; k < stretches.size(); ++k) {
    const int dir = stretches[k].dir;
    size_t first = stretches[k].first, last = stretches[k].last;
    const size_t lo = k > 0 ? stretches[k - 1].last + 1 : 1;
    // samples.size() - 1 cannot wrap: a stretch exists only if there were at least two samples.
    const size_t hi = k + 1 < stretches.size() ? stretches[k + 1].first - 1 : samples.size() - 1;
    // The pause is measured from the end of interval j to the start of the earliest interval taken
    // so far, so each data interval found allows another 0.25 s.
    for (size_t j = first; j-- > lo && seconds(j, first - 1) <= 0.25;)
      if (data(j, dir)) first = j;
    for (size_t j = last + 1; j <= hi && seconds(last, j - 1) <= 0.25; ++j)
      if (data(j, dir)) last = j;
    LinkPhase p;
    p.to_server = dir == 1;
    // Counters are running totals, so the sample before the first interval is the base.
    const LinkSample &a = samples[first - 1], &b = samples[last];
    p.bytes = bytes(last, dir) - bytes(first - 1, dir);
    p.packets = packets(last, dir) - packets(first - 1, dir);
    p.queue_drops = dir ? b.server_queue_drops - a.server_queue_drops : b.client_queue_drops - a.client_queue_drops;
    // The first interval's frames ran at the link's rate up to its end, the
    // last one's from its start.
    const double head =
        std::min(seconds(first - 1, first), (bytes(first, dir) - bytes(first - 1, dir)) / link_bytes_per_second);
    const double tail =
        std::min(seconds(last - 1, last), (bytes(last, dir) - bytes(last - 1, dir)) / link_bytes_per_second);
    // A single interval is counted once, through head. With first 5, last 8 and 10 ms intervals, a
    // head of 4 ms, 20 ms between samples 5 and 7 and a tail of 10 ms give 34 ms.
    p.seconds = (first == last) ? head : head + seconds(first, last - 1) + tail;
    if (p.seconds >= min_seconds) phases.push_back(p);
  }
  return phases;
}

}  // namespace tvtest::netns
