#include "baselib/util/compressutil/compressutil.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

namespace korvex::baselib::util::compressutil {

namespace {

// windowBits 15 with 16 added: gzip wrapper only, for inflate.
constexpr int kGzipWindow = 15 + 16;
// zlib's numbering of levels, which libdeflate shares: 6 is the default, 1 the fastest.
constexpr int kDefaultLevel = 6;
constexpr int kFastLevel = 1;
// Header: magic 1F 8B, method 8, no flags, mtime 0, extra flags (set below), OS 3 (Unix), as
// zlib writes it; trailer: CRC-32 and the input size modulo 2^32, little-endian.
constexpr size_t kHeaderSize = 10;
constexpr size_t kTrailerSize = 8;

void PutHeader(uint8_t* out, int level) {
  // zlib's extra flags: 2 for its slowest level, 4 for its fastest.
  const uint8_t xfl = level == 9 ? 2 : (level < 2 ? 4 : 0);
  const uint8_t header[kHeaderSize] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, xfl, 3};
  std::memcpy(out, header, kHeaderSize);
}

void PutLE32(uint8_t* out, uint32_t v) {
  for (int i = 0; i < 4; i++) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

std::string ZlibError(const char* what, const z_stream& z, int rc) {
  std::string text = std::string("gzip: ") + what;
  if (z.msg != nullptr) {
    text += ": ";
    text += z.msg;
  } else {
    text += ": code " + std::to_string(rc);
  }
  return text;
}

std::optional<std::vector<uint8_t>> Fail(std::string* err, std::string text) {
  if (err != nullptr) *err = std::move(text);
  return std::nullopt;
}

// Set when a thread's kept state has been released at its exit; trivially destroyed, so it stays
// readable by calls made later in that exit.
thread_local bool kept_released = false;

// An inflate stream per thread, kept between calls: glibc would otherwise hand its state back to
// the OS and fault it in again at every call.
struct KeptInflate {
  z_stream z{};
  bool ready = false;  // initialised and not ended
  KeptInflate() = default;
  KeptInflate(const KeptInflate&) = delete;
  KeptInflate& operator=(const KeptInflate&) = delete;
  ~KeptInflate() {
    if (ready) inflateEnd(&z);
    kept_released = true;
  }
};

// An inflate stream at the start of a new member for one call: the thread's kept one, or, once the
// thread's exit has released it, one of the call's own. `rc` is zlib's code of making or resetting
// it.
class InflateLease {
 public:
  InflateLease() {
    if (kept_released) {
      z_ = &own_;
      rc = inflateInit2(z_, kGzipWindow);
      owned_ = rc == Z_OK;
      return;
    }
    thread_local KeptInflate kept;
    z_ = &kept.z;
    if (kept.ready) {
      rc = inflateReset(z_);
      if (rc == Z_OK) return;
      inflateEnd(z_);
      kept.ready = false;
      *z_ = z_stream{};
    }
    rc = inflateInit2(z_, kGzipWindow);
    kept.ready = rc == Z_OK;
  }
  InflateLease(const InflateLease&) = delete;
  InflateLease& operator=(const InflateLease&) = delete;
  ~InflateLease() {
    if (owned_) inflateEnd(z_);
  }

  z_stream& z() { return *z_; }

  int rc = Z_OK;

 private:
  bool owned_ = false;
  z_stream own_{};
  z_stream* z_ = nullptr;
};

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, CompressorFree>;

// A compressor per level and thread, kept between calls: each holds a few hundred KiB of match
// tables that would otherwise be allocated and faulted in again for every envelope.
struct KeptDeflate {
  Compressor normal, fast;
  // Room for the output, kept like the compressors: a fresh buffer of the bound each call cost more
  // than the compression of a large batch's tail, most of it in page faults. Only the pages the
  // compressor writes are ever touched.
  std::unique_ptr<uint8_t[]> out;
  size_t out_size = 0;
  KeptDeflate() = default;
  KeptDeflate(const KeptDeflate&) = delete;
  KeptDeflate& operator=(const KeptDeflate&) = delete;
  ~KeptDeflate() { kept_released = true; }
};

// A compressor at `level` and room for the output of one call: the thread's kept ones, or, once
// the thread's exit has released them, the call's own. compressor() is null when none could be
// allocated.
class DeflateLease {
 public:
  explicit DeflateLease(int level) {
    if (kept_released) {
      own_.reset(libdeflate_alloc_compressor(level));
      compressor_ = own_.get();
      return;
    }
    thread_local KeptDeflate kept;
    kept_ = &kept;
    Compressor& c = level == kFastLevel ? kept.fast : kept.normal;
    if (!c) c.reset(libdeflate_alloc_compressor(level));
    compressor_ = c.get();
  }

  libdeflate_compressor* compressor() const { return compressor_; }

  // Uninitialised room for n output bytes, valid until the lease ends.
  uint8_t* Out(size_t n) {
    if (kept_ != nullptr && n <= MAX_KEPT_OUT) {
      if (kept_->out_size < n) {
        kept_->out.reset();
        kept_->out = std::make_unique_for_overwrite<uint8_t[]>(n);
        kept_->out_size = n;
      }
      return kept_->out.get();
    }
    own_out_ = std::make_unique_for_overwrite<uint8_t[]>(n);
    return own_out_.get();
  }

 private:
  // The bound of a default batch (1 MiB) fits; a larger output gets room of its own for the call,
  // so a thread keeps at most this much.
  static constexpr size_t MAX_KEPT_OUT = 2u << 20;

  libdeflate_compressor* compressor_ = nullptr;
  KeptDeflate* kept_ = nullptr;  // none once the thread's exit released its state
  Compressor own_;
  std::unique_ptr<uint8_t[]> own_out_;
};

std::optional<std::vector<uint8_t>> Zip(std::span<const uint8_t> input, int level,
                                        std::string* err) {
  DeflateLease lease(level);
  libdeflate_compressor* c = lease.compressor();
  if (c == nullptr) return Fail(err, "gzip: init: out of memory");
  const size_t bound = libdeflate_deflate_compress_bound(c, input.size());
  uint8_t* out = lease.Out(kHeaderSize + bound + kTrailerSize);
  PutHeader(out, level);
  // Within the bound the compressor always finishes; zero would mean it did not.
  const size_t body =
      libdeflate_deflate_compress(c, input.data(), input.size(), out + kHeaderSize, bound);
  if (body == 0) return Fail(err, "gzip: close: output larger than its bound");
  const size_t written = kHeaderSize + body;
  PutLE32(out + written, libdeflate_crc32(0, input.data(), input.size()));
  PutLE32(out + written + 4, static_cast<uint32_t>(input.size()));
  return std::vector<uint8_t>(out, out + written + kTrailerSize);
}

// Inflates a gzip stream (concatenated members read as one) into the room that room(at) gives
// for the bytes from `at` on (never empty, and never reaching beyond max_size + 1 bytes in all),
// and stops once more than max_size bytes came out: how many came out, or none, with the cause in
// `*err`, for a bad header, bad data, a wrong checksum or length, or a truncated stream.
template <class Room>
std::optional<size_t> Inflate(std::span<const uint8_t> input, size_t max_size, std::string* err,
                              Room room) {
  const auto fail = [err](std::string text) -> std::optional<size_t> {
    if (err != nullptr) *err = std::move(text);
    return std::nullopt;
  };
  if (input.empty()) return fail("gzip: unexpected EOF");
  if (input.size() > std::numeric_limits<uInt>::max()) return fail("gzip: input too large");
  InflateLease lease;
  z_stream& z = lease.z();
  int rc = lease.rc;
  if (rc != Z_OK) return fail(ZlibError("init", z, rc));
  z.next_in = const_cast<Bytef*>(input.data());
  z.avail_in = static_cast<uInt>(input.size());
  size_t have = 0;
  while (true) {
    const std::span<uint8_t> to = room(have);
    z.next_out = to.data();
    z.avail_out = static_cast<uInt>(std::min<size_t>(to.size(), std::numeric_limits<uInt>::max()));
    const uInt before = z.avail_out;
    rc = inflate(&z, Z_NO_FLUSH);
    have += before - z.avail_out;
    if (have > max_size) return have;
    if (rc == Z_STREAM_END) {
      if (z.avail_in == 0) return have;
      // Another member follows.
      rc = inflateReset(&z);
      if (rc != Z_OK) return fail(ZlibError("reset", z, rc));
      continue;
    }
    if (rc == Z_BUF_ERROR && z.avail_in == 0) return fail("gzip: unexpected EOF");
    if (rc != Z_OK && rc != Z_BUF_ERROR) return fail(ZlibError("invalid data", z, rc));
  }
}

}  // namespace

std::optional<std::vector<uint8_t>> DoZip(std::span<const uint8_t> input, std::string* err) {
  return Zip(input, kDefaultLevel, err);
}

std::optional<std::vector<uint8_t>> DoZipFast(std::span<const uint8_t> input, std::string* err) {
  return Zip(input, kFastLevel, err);
}

std::optional<std::vector<uint8_t>> UnZip(std::span<const uint8_t> input, std::string* err,
                                          size_t max_size) {
  std::vector<uint8_t> out;
  const std::optional<size_t> have =
      Inflate(input, max_size, err, [&](size_t at) -> std::span<uint8_t> {
        // Room for a typical ratio first, never beyond the limit plus one byte to detect excess.
        if (out.empty()) {
          out.resize(std::min(max_size + 1, std::max<size_t>(input.size() * 4, 256)));
        } else if (at == out.size()) {
          out.resize(std::min(max_size + 1, out.size() * 2));
        }
        return {out.data() + at, out.size() - at};
      });
  if (!have) return std::nullopt;
  if (*have > max_size) return Fail(err, "gzip: decompressed data exceeds limit");
  out.resize(*have);
  return out;
}

std::optional<size_t> UnZippedSize(std::span<const uint8_t> input, size_t max_size,
                                   std::string* err) {
  // What comes out is written over and over into the same room.
  uint8_t scratch[8 << 10];
  return Inflate(input, max_size, err, [&](size_t at) -> std::span<uint8_t> {
    return {scratch, std::min(sizeof scratch, max_size + 1 - at)};
  });
}

}  // namespace korvex::baselib::util::compressutil
