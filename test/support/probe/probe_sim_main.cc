// Sends the datagrams of simulated transactions to an agent on this host:
//   kx_probe_sim [--port N | --unix PATH] [--count N] [--rate PER_SECOND]
//                [--mode one|split|startend] [--steps N] [--version V]
// or, as an application with a built-in agent, their profile packs to a collector through the
// forwarder at 127.0.0.1:PORT:
//   kx_probe_sim --via-forwarder PORT --collector HOST:PORT --accesskey KEY [--count N] ...
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "test/support/ProbeSimulator.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: kx_probe_sim [--port N | --unix PATH] [--count N] [--rate PER_SECOND]\n"
               "                    [--mode one|split|startend] [--steps N] [--version V]\n"
               "       kx_probe_sim --via-forwarder PORT --collector HOST:PORT --accesskey KEY\n"
               "                    [--count N] [--rate PER_SECOND]\n");
  return 2;
}

// Accepts a value only if strtod consumes all of it and the result is not negative: "12x" stops at
// the x, "" converts nothing, and "nan" fails the >= 0 test. Fractions pass, and *out is
// overwritten even when the answer is false.
bool Number(const char* text, double* out) {
  char* end = nullptr;
  *out = std::strtod(text, &end);
  return end != text && *end == '\0' && *out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  using korvex::test::support::ProbeSimulator;
  ProbeSimulator::Options options;
  // Held as doubles because Number writes doubles; steps and version start from the Options
  // defaults, so leaving a flag out keeps them.
  double port = 6600, count = 1, rate = 0, steps = options.Steps, version = options.Version;
  // Negative means --via-forwarder was not given; Number rejects negative input, so no argument
  // can produce this value, and port 0 still counts as given.
  double forwarder = -1;
  std::string unix_path, collector, accesskey;
  for (int i = 1; i < argc; i++) {
    const std::string_view flag = argv[i];
    // Every flag takes a value, so one in last place ends in the usage text.
    if (i + 1 >= argc) return Usage();
    const char* value = argv[++i];
    bool ok = true;
    if (flag == "--port") {
      ok = Number(value, &port) && port <= 65535;
    } else if (flag == "--unix") {
      unix_path = value;
    } else if (flag == "--via-forwarder") {
      ok = Number(value, &forwarder) && forwarder <= 65535;
    } else if (flag == "--collector") {
      collector = value;
    } else if (flag == "--accesskey") {
      accesskey = value;
    } else if (flag == "--count") {
      ok = Number(value, &count);
    } else if (flag == "--rate") {
      ok = Number(value, &rate);
    } else if (flag == "--steps") {
      ok = Number(value, &steps) && steps <= 1000;
    } else if (flag == "--version") {
      // The bound is the largest int32_t, which keeps the later cast in range.
      ok = Number(value, &version) && version <= 2147483647;
    } else if (flag == "--mode") {
      const std::string_view m = value;
      ok = m == "one" || m == "split" || m == "startend";
      // An unknown mode also lands on kOneDatagram here, but ok is already false and the program
      // leaves before using it.
      options.Spread = m == "split"      ? ProbeSimulator::Mode::kSplit
                       : m == "startend" ? ProbeSimulator::Mode::kStartEnd
                                         : ProbeSimulator::Mode::kOneDatagram;
    } else {
      ok = false;
    }
    if (!ok) return Usage();
  }
  // The casts drop any fraction, so --steps 2.9 gives 2.
  options.Steps = static_cast<int>(steps);
  options.Version = static_cast<int32_t>(version);

  const bool relayed = forwarder >= 0;
  // The three forwarder flags go together or not at all: with --via-forwarder and --collector but
  // no --accesskey, relayed is true while the key test is false, so usage is printed. An empty
  // value counts as absent.
  if (relayed != !collector.empty() || relayed != !accesskey.empty()) return Usage();

  ProbeSimulator sim(options);
  std::string err;
  // The forwarder takes precedence over --unix, and --unix over --port; the losing flags are
  // ignored without an error.
  const bool connected =
      relayed ? sim.ConnectForwarder(static_cast<uint16_t>(forwarder), collector, accesskey, &err)
      : unix_path.empty() ? sim.ConnectUdp(static_cast<uint16_t>(port), &err)
                          : sim.ConnectUnix(unix_path, &err);
  if (!connected) {
    std::fprintf(stderr, "kx_probe_sim: %s\n", err.c_str());
    return 1;
  }
  const int64_t sent = sim.Run(static_cast<int64_t>(count), rate, 1, &err);
  std::printf(relayed ? "%lld profile packs sent through the forwarder\n" : "%lld datagrams sent\n",
              static_cast<long long>(sent));
  // The count is printed first, so a run that fails partway still reports what Run returned before
  // exiting with 1.
  if (!err.empty()) {
    std::fprintf(stderr, "kx_probe_sim: %s\n", err.c_str());
    return 1;
  }
  return 0;
}
