// kx_standin_collector: the stand-in collector as a program, for running the agent on one machine.
//
//   kx_standin_collector --port N [--address A] [--level L] [--pcode P] [--key HEX]
//                        [--oname NAME] [--time-sync-delay-ms MS] [--receive-buffer BYTES]
//
// Prints "accesskey=<text>" (the key to configure in the agent) and then one line per received
// pack; ends on SIGINT or SIGTERM as a collector that restarts: it stops accepting and reading,
// ends each connection, prints what its side had taken and closes.

#include <openssl/rand.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "baselib/lang/pack/CounterPack1.h"
#include "baselib/lang/pack/LogSinkPack.h"
#include "baselib/lang/pack/ParamPack.h"
#include "baselib/lang/pack/ProfilePack.h"
#include "baselib/lang/pack/TextPack.h"
#include "baselib/lang/pack/ZipEnvelope.h"
#include "baselib/lang/pack/pack.h"
#include "baselib/util/stringutil/stringutil.h"
#include "test/support/Hex.h"
#include "test/support/StandInCollector.h"

namespace {

namespace pack = korvex::baselib::lang::pack;
using korvex::test::support::ReceivedFrame;
using korvex::test::support::StandInCollector;
using korvex::test::support::StandInOptions;

int Usage(const char* why) {
  std::fprintf(stderr,
               "%s\nusage: kx_standin_collector --port N [--address A] [--level 0|128|192|256] "
               "[--pcode P] [--key HEX] [--oname NAME] [--time-sync-delay-ms MS] "
               "[--receive-buffer BYTES]\n",
               why);
  return 2;
}

bool ParseLong(const char* s, long long lo, long long hi, long long* out) {
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// A log line on one console line: at most 60 bytes of it (whole UTF-8 characters), control
// characters escaped.
std::string Excerpt(std::string_view text) {
  constexpr size_t kMax = 60;
  const std::string_view cut = korvex::baselib::util::stringutil::CutUtf8(text, kMax);
  std::string out = "\"";
  for (const char c : cut) {
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) {
      out += c;
    } else {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned char>(c));
      out += esc;
    }
  }
  out += cut.size() < text.size() ? "\"..." : "\"";
  return out;
}

// A short text of the pack: what a reader of the console needs to follow the agent.
std::string Describe(pack::Pack& p) {
  switch (p.GetPackType()) {
    case pack::PACK_PROFILE: {
      const auto& tx = static_cast<pack::ProfilePack&>(p).Transaction;
      return "pcode=" + std::to_string(p.GetPCODE()) + " txid=" + std::to_string(tx.Txid) +
             " elapsed=" + std::to_string(tx.Elapsed) + "ms";
    }
    case pack::PACK_COUNTER_1:
      return "pcode=" + std::to_string(p.GetPCODE()) +
             " transactions=" + std::to_string(static_cast<pack::CounterPack1&>(p).ServiceCount);
    case pack::PACK_LOGSINK: {
      auto& l = static_cast<pack::LogSinkPack&>(p);
      return "category=" + l.Category + " " + Excerpt(l.Content);
    }
    case pack::PACK_PARAMETER: {
      auto& pp = static_cast<pack::ParamPack&>(p);
      std::string s = "Id=" + std::to_string(pp.Id) + " Request=" + std::to_string(pp.Request) +
                      " Response=" + std::to_string(pp.Response) + " keys=";
      auto keys = pp.Keys();
      for (bool first = true; keys.HasMoreElements(); first = false) {
        if (!first) s += ',';
        s += keys.NextString();
      }
      return s;
    }
    case pack::PACK_TEXT:
      return "records=" + std::to_string(static_cast<pack::TextPack&>(p).records.size());
    case pack::PACK_ZIP:
    case pack::PACK_LOGSINK_ZIP: {
      auto& z = static_cast<pack::ZipEnvelope&>(p);
      return "records=" + std::to_string(z.RecordCount) + " status=" + std::to_string(z.Status) +
             " bytes=" + std::to_string(z.Records.size());
    }
    default:
      return "pcode=" + std::to_string(p.GetPCODE()) + " time=" + std::to_string(p.GetTime());
  }
}

void Print(const ReceivedFrame& f) {
  static std::mutex mu;
  // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) on a literal + string.
  std::string line = "[";
  line += std::to_string(f.connection);
  line += "] flag=";
  line += std::to_string(f.flag);
  line += ' ';
  if (f.in_zip) line += "  ";
  if (f.pack) {
    line += std::string(pack::GetPackTypeString(f.pack->GetPackType())) + " " + Describe(*f.pack);
  } else if (f.flag == 254) {
    line += "NET_TIME_SYNC " + std::to_string(f.time_sync);
  } else {
    line += "undecoded " + std::to_string(f.payload_size) + " bytes";
  }
  if (!f.error.empty()) line += " error: " + f.error;
  std::lock_guard<std::mutex> lock(mu);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  StandInOptions o;
  o.pcode = 1;
  o.keep_received = false;
  o.on_received = Print;
  bool have_port = false;
  bool have_key = false;
  for (int i = 1; i < argc; i++) {
    const std::string_view a = argv[i];
    if (i + 1 >= argc) return Usage(("missing value for " + std::string(a)).c_str());
    const char* v = argv[++i];
    long long n = 0;
    if (a == "--port") {
      if (!ParseLong(v, 0, 65535, &n)) return Usage("bad --port");
      o.port = static_cast<uint16_t>(n);
      have_port = true;
    } else if (a == "--address") {
      o.address = v;
    } else if (a == "--level") {
      if (!ParseLong(v, 0, 256, &n) || (n != 0 && n != 128 && n != 192 && n != 256)) {
        return Usage("bad --level");
      }
      o.cypher_level = static_cast<int>(n);
    } else if (a == "--pcode") {
      if (!ParseLong(v, 1, INT64_MAX, &n)) return Usage("bad --pcode");
      o.pcode = n;
    } else if (a == "--key") {
      try {
        o.master_key = korvex::test::support::Hex(v);
      } catch (const std::exception&) {
        return Usage("bad --key");
      }
      have_key = true;
    } else if (a == "--oname") {
      o.auto_oname = v;
    } else if (a == "--time-sync-delay-ms") {
      if (!ParseLong(v, 0, 60000, &n)) return Usage("bad --time-sync-delay-ms");
      o.time_sync_delay_ms = static_cast<int>(n);
    } else if (a == "--receive-buffer") {
      if (!ParseLong(v, 0, 64 << 20, &n)) return Usage("bad --receive-buffer");
      o.receive_buffer = static_cast<int>(n);
    } else {
      return Usage(("unknown flag " + std::string(a)).c_str());
    }
  }
  if (!have_port) return Usage("--port is required");
  if (!have_key) {
    // A fresh master key per run; the access key printed below carries it to the agent.
    o.master_key.resize(16);
    if (RAND_bytes(o.master_key.data(), 16) != 1) return 1;
  }

  // Blocked before any thread starts, so every thread inherits the mask and sigwait gets them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  StandInCollector collector(o);
  if (!collector.Start()) return 1;
  std::printf("accesskey=%s\n", collector.AccessKey().c_str());
  std::printf("listening on %s:%u level %d pcode %lld\n", collector.Address().c_str(),
              collector.Port(), o.cypher_level, static_cast<long long>(o.pcode));
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  collector.StopAccepting();
  (void)collector.CutConnections(korvex::test::support::Cut::kCloseAfterReading,
                                 std::chrono::seconds(5));
  collector.Stop();
  return 0;
}
