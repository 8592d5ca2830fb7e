// Codec throughput on pack-like records, beside a plain memcpy of the same encoded bytes.
// Argument 1 is the record mix: 0 with bodies (most bytes in blobs), 1 small values only.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "baselib/io/DataInputX.h"
#include "baselib/io/DataOutputX.h"
#include "bench/RatioReporter.h"

namespace {

using korvex::baselib::io::DataInputX;
using korvex::baselib::io::DataOutputX;

// One record as a pack carries it: small codes and counts, a time, ids, a name, a body.
struct Record {
  int64_t code;
  int64_t count;
  int64_t time;
  int32_t id;
  int64_t hash;
  double ratio;
  std::string name;
  std::vector<uint8_t> body;
};

std::vector<Record> MakeRecords(bool bodies) {
  std::mt19937_64 rng(42);
  std::vector<Record> out(1000);
  for (auto& r : out) {
    r.code = static_cast<int64_t>(rng() % 100);
    r.count = static_cast<int64_t>(rng() % 100000);
    r.time = 1765000000000LL + static_cast<int64_t>(rng() % 1000000);
    r.id = static_cast<int32_t>(rng());
    r.hash = static_cast<int64_t>(rng());
    r.ratio = static_cast<double>(rng() % 1000) / 7.0;
    r.name = "/api/v1/service/" + std::to_string(rng() % 100000);
    // Mostly small bodies, now and then a large one (statement texts, stacks).
    if (bodies) r.body.resize(rng() % 10 == 0 ? 2000 + rng() % 3000 : 50 + rng() % 200);
    for (auto& b : r.body) b = static_cast<uint8_t>(rng());
  }
  return out;
}

const std::vector<Record>& Records(int64_t mix) {
  static const std::vector<Record> records[2] = {MakeRecords(true), MakeRecords(false)};
  return records[mix];
}

void Encode(DataOutputX& out, int64_t mix) {
  for (const auto& r : Records(mix)) {
    out.WriteDecimal(r.code).WriteDecimal(r.count).WriteDecimal(r.time);
    out.WriteInt(r.id).WriteLong(r.hash).WriteDouble(r.ratio);
    out.WriteText(r.name).WriteBlob(r.body);
  }
}

std::vector<uint8_t> EncodeOnce(int64_t mix) {
  DataOutputX out;
  Encode(out, mix);
  return out.TakeByteArray();
}

const std::vector<uint8_t>& Encoded(int64_t mix) {
  static const std::vector<uint8_t> bytes[2] = {EncodeOnce(0), EncodeOnce(1)};
  return bytes[mix];
}

void BM_MemcpyBaseline(benchmark::State& state) {
  const auto& src = Encoded(state.range(0));
  std::vector<uint8_t> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_MemcpyBaseline)->Arg(0)->Arg(1);

void BM_Write(benchmark::State& state) {
  const int64_t mix = state.range(0);
  std::vector<uint8_t> buf;
  buf.reserve(Encoded(mix).size());
  for (auto _ : state) {
    DataOutputX out(std::move(buf));
    Encode(out, mix);
    buf = out.TakeByteArray();
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Encoded(mix).size()));
}
BENCHMARK(BM_Write)->Arg(0)->Arg(1);

// Texts and bodies looked at through views into the buffer, or copied out (kept) as a caller that
// keeps them.
template <bool kKept>
void Read(benchmark::State& state) {
  const int64_t mix = state.range(0);
  const auto& src = Encoded(mix);
  const size_t n = Records(mix).size();
  for (auto _ : state) {
    DataInputX in(src);
    int64_t sum = 0;
    for (size_t i = 0; i < n; i++) {
      sum += in.ReadDecimal() + in.ReadDecimal() + in.ReadDecimal();
      sum += in.ReadInt() + in.ReadLong() + static_cast<int64_t>(in.ReadDouble());
      if constexpr (kKept) {
        sum += static_cast<int64_t>(in.ReadText().size() + in.ReadBlob().size());
      } else {
        sum += static_cast<int64_t>(in.ReadTextView().size() + in.ReadBlobView().size());
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}
void BM_Read(benchmark::State& state) { Read<false>(state); }
void BM_ReadKept(benchmark::State& state) { Read<true>(state); }
BENCHMARK(BM_Read)->Arg(0)->Arg(1);
BENCHMARK(BM_ReadKept)->Arg(0)->Arg(1);

}  // namespace

// Each line after the runs: how many times memcpy's time of the same bytes the codec takes.
int main(int argc, char** argv) {
  using Ratio = korvex::bench::RatioReporter::Ratio;
  const auto times = [](const char* ours, const char* memcpy, const char* label, double goal) {
    return Ratio{.ours = ours,
                 .baseline = memcpy,
                 .counter = "bytes_per_second",
                 .label = label,
                 .scale = 1e9,
                 .unit = " GB/s",
                 .goal = goal,
                 .times = true};
  };
  const char* mix = "BM_MemcpyBaseline/0";
  const char* small = "BM_MemcpyBaseline/1";
  return korvex::bench::RunWithRatios(
      argc, argv,
      {times("BM_Write/0", mix, "realistic mix, write field by field / memcpy", 3),
       times("BM_Read/0", mix, "realistic mix, read as views / memcpy", 4),
       times("BM_Write/1", small, "small values, write field by field / memcpy", 10),
       times("BM_Read/1", small, "small values, read as views / memcpy", 15)});
}
