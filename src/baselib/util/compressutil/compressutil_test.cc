#include "baselib/util/compressutil/compressutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test/support/Hex.h"

namespace korvex::baselib::util::compressutil {
namespace {

using korvex::test::support::Hex;

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// One gzip member written by hand: header (magic 1F 8B, method 8, no flags, mtime 0, xfl 0,
// OS unknown), one stored deflate block (final, type 0, LEN 5, NLEN ~5, "hello"), then CRC-32
// 0x3610A686 and ISIZE 5, both little-endian.
const std::string kHelloMember =
    "1F 8B 08 00 00 00 00 00 00 FF | 01 05 00 FA FF 68 65 6C 6C 6F | 86 A6 10 36 05 00 00 00";

TEST(UnZipTest, ReadsHandWrittenStreams) {
  struct Case {
    std::string hex, want;
  } cases[] = {
      {kHelloMember, "hello"},
      {kHelloMember + kHelloMember, "hellohello"},
      // Empty stored block: no data, CRC 0, size 0.
      {"1F 8B 08 00 00 00 00 00 00 FF | 01 00 00 FF FF | 00 00 00 00 00 00 00 00", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    std::string err;
    auto got = UnZip(Hex(c.hex), &err);
    ASSERT_TRUE(got.has_value()) << err;
    EXPECT_EQ(std::string(got->begin(), got->end()), c.want);
  }
}

TEST(UnZipTest, RefusesBrokenStreams) {
  std::vector<uint8_t> good = Hex(kHelloMember);
  std::vector<uint8_t> bad_crc = good;
  bad_crc[20] ^= 1;
  std::vector<uint8_t> bad_size = good;
  bad_size[24] = 6;
  struct Case {
    std::string name;
    std::vector<uint8_t> input;
  } cases[] = {
      {"not gzip", Bytes("plain text, not gzip")},
      {"empty", {}},
      {"truncated", {good.begin(), good.end() - 4}},
      {"header only", {good.begin(), good.begin() + 10}},
      {"wrong crc", bad_crc},
      {"wrong size", bad_size},
      {"garbage after member",
       [&] {
         auto v = good;
         v.push_back(0x42);
         return v;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string err;
    EXPECT_FALSE(UnZip(c.input, &err).has_value());
    EXPECT_THAT(err, testing::StartsWith("gzip: "));
    err.clear();
    EXPECT_FALSE(UnZippedSize(c.input, MAX_UNZIP_SIZE, &err).has_value());
    EXPECT_THAT(err, testing::StartsWith("gzip: "));
  }
}

// Bytes that deflate barely shrinks.
std::vector<uint8_t> RandomBytes(size_t n) {
  std::vector<uint8_t> out(n);
  uint32_t x = 12345;
  for (auto& b : out) {
    x = x * 1103515245 + 12345;
    b = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

TEST(ZipTest, RoundTrips) {
  const std::vector<uint8_t> random = RandomBytes(100000);
  const std::vector<uint8_t> inputs[] = {
      {}, Bytes("a"), std::vector<uint8_t>(1 << 20, 'z'), random};
  for (bool fast : {false, true}) {
    for (const auto& in : inputs) {
      SCOPED_TRACE(std::string(fast ? "fast " : "default ") + std::to_string(in.size()));
      auto zipped = fast ? DoZipFast(in) : DoZip(in);
      ASSERT_TRUE(zipped.has_value());
      ASSERT_GE(zipped->size(), 18u);
      EXPECT_EQ(korvex::test::support::ToHex(zipped->data(), 3), "1F 8B 08");
      auto back = UnZip(*zipped);
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(*back, in);
    }
  }
}

// zlib's own gzip stream of the input at the level.
std::vector<uint8_t> ZlibGzip(const std::vector<uint8_t>& in, int level) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::vector<uint8_t> out(deflateBound(&z, static_cast<uLong>(in.size())));
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.erase(out.end() - static_cast<ptrdiff_t>(z.avail_out), out.end());
  deflateEnd(&z);
  return out;
}

// The raw deflate stream between a member's header and trailer, decoded by zlib into at most
// `room` bytes; nullopt when it is broken, larger, or does not end exactly where the trailer
// starts.
std::optional<std::vector<uint8_t>> ZlibInflateRaw(const uint8_t* data, size_t size, size_t room) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  std::vector<uint8_t> out(room);
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  out.erase(out.end() - static_cast<ptrdiff_t>(z.avail_out), out.end());
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}

// Header and trailer as laid out by hand around a deflate stream that zlib's own decoder reads
// back whole, at both levels, for empty, short, long, repetitive and incompressible inputs. The
// default level compresses about as well as zlib's default does, the fast one not much worse
// than zlib's fastest.
TEST(ZipTest, WritesGzipMembersZlibReads) {
  const std::vector<uint8_t> random = RandomBytes(100000);
  std::vector<uint8_t> records;
  for (int i = 0; i < 3000; i++) {
    const std::string s = "\x03\x00txid=" + std::to_string(i * 7919) + " /svc/" +
                          std::to_string(i % 1000) + "/checkout select * from t where id=?";
    records.insert(records.end(), s.begin(), s.end());
  }
  const std::vector<uint8_t> inputs[] = {{},
                                         Bytes("a"),
                                         Bytes("hello"),
                                         std::vector<uint8_t>(95, 'q'),
                                         std::vector<uint8_t>(1 << 20, 'z'),
                                         random,
                                         records};
  using korvex::test::support::ToHex;
  for (bool fast : {false, true}) {
    for (const auto& in : inputs) {
      SCOPED_TRACE(std::string(fast ? "fast " : "default ") + std::to_string(in.size()));
      const auto zipped = fast ? DoZipFast(in) : DoZip(in);
      ASSERT_TRUE(zipped.has_value());
      ASSERT_GE(zipped->size(), 18u);
      EXPECT_EQ(ToHex(zipped->data(), 10),
                fast ? "1F 8B 08 00 00 00 00 00 04 03" : "1F 8B 08 00 00 00 00 00 00 03");
      const size_t n = in.size();
      const uint32_t crc = static_cast<uint32_t>(crc32(0, in.data(), static_cast<uInt>(n)));
      const uint8_t trailer[8] = {static_cast<uint8_t>(crc),       static_cast<uint8_t>(crc >> 8),
                                  static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 24),
                                  static_cast<uint8_t>(n),         static_cast<uint8_t>(n >> 8),
                                  static_cast<uint8_t>(n >> 16),   static_cast<uint8_t>(n >> 24)};
      EXPECT_EQ(ToHex(zipped->data() + zipped->size() - 8, 8), ToHex(trailer, 8));
      const auto body = ZlibInflateRaw(zipped->data() + 10, zipped->size() - 18, n + 1);
      ASSERT_TRUE(body.has_value());
      EXPECT_TRUE(*body == in);
      const size_t zlib_size = ZlibGzip(in, fast ? Z_BEST_SPEED : Z_DEFAULT_COMPRESSION).size();
      EXPECT_LE(zipped->size(), zlib_size + zlib_size / (fast ? 5 : 50) + 64);
    }
  }
  const auto hello = DoZip(Bytes("hello"));
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(ToHex(hello->data() + hello->size() - 8, 8), "86 A6 10 36 05 00 00 00");
}

// The thread's two compressors serve alternating levels: each call gets its own level,
// whichever came before.
TEST(ZipTest, LevelsAlternateOnOneThread) {
  std::vector<uint8_t> labels;
  for (int i = 0; i < 2000; i++) {
    const std::string s = "http_requests{route=\"/api/orders/" + std::to_string(i % 37) + "\"} ";
    labels.insert(labels.end(), s.begin(), s.end());
  }
  const auto normal = DoZip(labels);
  const auto fast = DoZipFast(labels);
  ASSERT_TRUE(normal.has_value());
  ASSERT_TRUE(fast.has_value());
  EXPECT_NE(*normal, *fast);  // the levels compress this input differently
  EXPECT_EQ(DoZip(labels), normal);
  EXPECT_EQ(DoZipFast(labels), fast);
  EXPECT_EQ(DoZipFast(labels), fast);
  EXPECT_EQ(DoZip(labels), normal);
  for (const auto& z : {*normal, *fast}) {
    auto back = UnZip(z);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, labels);
  }
}

// A thread's streams are kept between calls: no call may see what an earlier one left, be it a
// larger input, a failure mid-stream or a refused size.
TEST(ZipTest, CallsOnOneThreadAreIndependent) {
  const std::vector<uint8_t> small =
      Bytes("the same small record, twice over: the same small record");
  const auto first = DoZip(small);
  ASSERT_TRUE(first.has_value());

  std::vector<uint8_t> large(300000);
  for (size_t i = 0; i < large.size(); i++) large[i] = static_cast<uint8_t>(i * 7 % 251);
  const auto large_zipped = DoZip(large);
  ASSERT_TRUE(large_zipped.has_value());
  std::vector<uint8_t> cut(large_zipped->begin(), large_zipped->begin() + 1000);
  EXPECT_FALSE(UnZip(cut).has_value());  // stops mid-stream
  EXPECT_FALSE(UnZip(*large_zipped, nullptr, 1000).has_value());
  EXPECT_FALSE(UnZip(Bytes("not gzip at all")).has_value());

  // The same input gives the same bytes as the first call, and both still read back.
  EXPECT_EQ(DoZip(small), first);
  auto back = UnZip(*first);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, small);
  back = UnZip(*large_zipped);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, large);
}

// Output room is kept per thread up to a bound; an output past it (incompressible bytes of 5 MiB)
// gets room of its own, and calls on either side of it give the same bytes as before.
TEST(ZipTest, OutputsPastTheKeptRoom) {
  const std::vector<uint8_t> small = Bytes("a record, a record, a record");
  const auto first = DoZip(small);
  ASSERT_TRUE(first.has_value());
  std::vector<uint8_t> huge(5u << 20);
  uint32_t x = 777;
  for (auto& b : huge) {
    x = x * 1103515245 + 12345;
    b = static_cast<uint8_t>(x >> 24);
  }
  const auto huge_zipped = DoZip(huge);
  ASSERT_TRUE(huge_zipped.has_value());
  EXPECT_GT(huge_zipped->size(), huge.size() - 1000);
  const auto back = UnZip(*huge_zipped, nullptr, huge.size());
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(*back == huge);
  EXPECT_EQ(DoZip(small), first);
  EXPECT_EQ(DoZip(huge), huge_zipped);
}

// Each thread has its own streams; threads that end release theirs (the sanitizer builds check).
TEST(ZipTest, ThreadsZipAtTheSameTime) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 50; i++) {
        const std::vector<uint8_t> in(1000 + static_cast<size_t>(t * 100 + i),
                                      static_cast<uint8_t>('a' + t));
        const auto zipped = DoZip(in);
        const auto back = zipped ? UnZip(*zipped) : std::nullopt;
        if (!back || *back != in) failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// A call made while a thread ends, after its kept streams are gone, still works.
TEST(ZipTest, WorksDuringThreadExit) {
  struct AtExit {
    bool* ok;
    ~AtExit() {
      const std::vector<uint8_t> in(500, 'x');
      const auto zipped = DoZip(in);
      const auto back = zipped ? UnZip(*zipped) : std::nullopt;
      *ok = back.has_value() && *back == in;
    }
  };
  bool ok = false;
  std::thread([&ok] {
    // Made before the kept streams, so destroyed after them.
    thread_local AtExit at_exit{&ok};
    (void)DoZip(Bytes("warm the kept streams"));
    (void)UnZip(*DoZip(Bytes("both kinds")));
  }).join();
  EXPECT_TRUE(ok);
}

TEST(UnZipTest, LimitsTheDecompressedSize) {
  std::vector<uint8_t> data(1000, 'q');
  auto zipped = DoZip(data);
  ASSERT_TRUE(zipped.has_value());
  EXPECT_TRUE(UnZip(*zipped, nullptr, 1000).has_value());
  std::string err;
  EXPECT_FALSE(UnZip(*zipped, &err, 999).has_value());
  EXPECT_EQ(err, "gzip: decompressed data exceeds limit");
}

// Counted as UnZip makes it, through more than the room the count writes into, and one byte
// past the limit at most.
TEST(UnZipTest, CountsTheDecompressedSize) {
  const auto q = DoZip(std::vector<uint8_t>(1000, 'q'));
  const auto random = DoZip(RandomBytes(100000));
  ASSERT_TRUE(q && random);
  struct Case {
    const std::vector<uint8_t>& zipped;
    size_t max_size, want;
  } cases[] = {
      {*q, 1000, 1000},           {*q, 999, 1000},          {*q, 0, 1},
      {*random, 1 << 20, 100000}, {*random, 99999, 100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_size);
    EXPECT_EQ(UnZippedSize(c.zipped, c.max_size), c.want);
  }
}

}  // namespace
}  // namespace korvex::baselib::util::compressutil
