// gzip and gunzip of an envelope-sized buffer of log records through compressutil, each beside a
// baseline on the same bytes that makes and ends a fresh zlib stream for every call.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "baselib/util/compressutil/compressutil.h"

namespace {

namespace compressutil = korvex::baselib::util::compressutil;

constexpr int kGzipWindow = 15 + 16;

// About 20 KB of records shaped like written log-sink packs: a type code, a time, a line number
// and a log line with varying thread, request and duration.
std::vector<uint8_t> Envelope() {
  std::vector<uint8_t> out;
  for (int i = 0; out.size() < 20000; i++) {
    out.push_back(0x00);
    out.push_back(0x2A);
    const uint64_t time = 1765650000000ULL + static_cast<uint64_t>(i) * 37;
    for (int b = 7; b >= 0; b--) out.push_back(static_cast<uint8_t>(time >> (b * 8)));
    const uint32_t line = 1048576u + static_cast<uint32_t>(i) * 120;
    for (int b = 3; b >= 0; b--) out.push_back(static_cast<uint8_t>(line >> (b * 8)));
    const std::string text = "2026-12-13 19:40:0" + std::to_string(i % 10) +
                             " INFO  [http-nio-8080-exec-" + std::to_string(i % 16) +
                             "] o.a.c.c.C.[Tomcat].[localhost] request " + std::to_string(i) +
                             " completed in " + std::to_string(i * 7 % 50) + " ms";
    out.push_back(static_cast<uint8_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
  }
  return out;
}

// Baseline: a stream made for the call and ended after it.
std::vector<uint8_t> FreshZip(const std::vector<uint8_t>& in) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY);
  std::vector<uint8_t> out(deflateBound(&z, static_cast<uLong>(in.size())));
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // Shrinking by erase: GCC 12 at -O1 cannot see that a resize here never grows.
  out.erase(out.end() - z.avail_out, out.end());
  deflateEnd(&z);
  return out;
}

// Baseline: a stream made for the call and ended after it; the plain size is known.
std::vector<uint8_t> FreshUnZip(const std::vector<uint8_t>& in, size_t plain) {
  z_stream z{};
  inflateInit2(&z, kGzipWindow);
  std::vector<uint8_t> out(plain);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  inflate(&z, Z_FINISH);
  inflateEnd(&z);
  return out;
}

// Gzip of the envelope by `zip`; BytesProcessed counts the plain bytes.
template <class Zip>
void Gzip(benchmark::State& state, Zip zip) {
  const std::vector<uint8_t> plain = Envelope();
  for (auto _ : state) {
    std::vector<uint8_t> z = zip(plain);
    benchmark::DoNotOptimize(z.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plain.size()));
}
BENCHMARK_CAPTURE(Gzip, DoZip,
                  [](const std::vector<uint8_t>& in) { return *compressutil::DoZip(in); });
BENCHMARK_CAPTURE(Gzip, FreshStream, FreshZip);

// Gunzip of the envelope's gzip form by `unzip`; BytesProcessed counts the plain bytes.
template <class UnZip>
void Gunzip(benchmark::State& state, UnZip unzip) {
  const std::vector<uint8_t> plain = Envelope();
  const std::vector<uint8_t> zipped = FreshZip(plain);
  for (auto _ : state) {
    std::vector<uint8_t> p = unzip(zipped, plain.size());
    benchmark::DoNotOptimize(p.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plain.size()));
}
BENCHMARK_CAPTURE(Gunzip, UnZip,
                  [](const std::vector<uint8_t>& in, size_t) { return *compressutil::UnZip(in); });
BENCHMARK_CAPTURE(Gunzip, FreshStream, FreshUnZip);

}  // namespace

BENCHMARK_MAIN();
