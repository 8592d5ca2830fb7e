#include "baselib/util/compressutil/compressutil.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

namespace korvex::baselib::util::compressutil {

namespace {

// windowBits 15 with 16 added: gzip wrapper only. Deflate writes a raw stream (negative
// windowBits) into the wrapper written here, whose CRC-32 libdeflate takes with carry-less
// multiplication where zlib's wrapper would take it by tables: the same bytes zlib's own wrapper
// gives.
constexpr int kGzipWindow = 15 + 16;
constexpr int kRawWindow = -15;
// Header: magic 1F 8B, method 8, no flags, mtime 0, extra flags (set below), OS 3 (Unix), as
// zlib writes it; trailer: CRC-32 and the input size modulo 2^32, little-endian.
constexpr size_t kHeaderSize = 10;
constexpr size_t kTrailerSize = 8;

void PutHeader(uint8_t* out, int level) {
  // zlib's extra flags: 2 for its slowest level, 4 for its fastest.
  const int stored = level == Z_DEFAULT_COMPRESSION ? 6 : level;
  const uint8_t xfl = stored == 9 ? 2 : (stored < 2 ? 4 : 0);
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

int InitStream(z_stream* z, bool deflating, int level) {
  return deflating ? deflateInit2(z, level, Z_DEFLATED, kRawWindow, 8, Z_DEFAULT_STRATEGY)
                   : inflateInit2(z, kGzipWindow);
}

int ResetStream(z_stream* z, bool deflating) {
  return deflating ? deflateReset(z) : inflateReset(z);
}

void EndStream(z_stream* z, bool deflating) {
  if (deflating) {
    deflateEnd(z);
  } else {
    inflateEnd(z);
  }
}

// Set when a thread's kept streams have been released at its exit; trivially destroyed, so it
// stays readable by calls made later in that exit.
thread_local bool streams_released = false;

// One stream of each kind per thread, kept between calls: deflate state is about 256 KiB, which
// glibc would otherwise hand back to the OS and fault in again at every call.
struct KeptStream {
  z_stream z{};
  bool ready = false;  // initialised and not ended
  bool deflating;

  int level = Z_DEFAULT_COMPRESSION;  // of a deflating stream
  // A deflating stream's room for its output, kept like the stream: a fresh zero-filled buffer of
  // the bound each call cost more than the deflate of a large batch's tail, most of it in page
  // faults. Only the pages deflate writes are ever touched.
  std::unique_ptr<uint8_t[]> out;
  size_t out_size = 0;

  explicit KeptStream(bool d) : deflating(d) {}
  KeptStream(const KeptStream&) = delete;
  KeptStream& operator=(const KeptStream&) = delete;
  ~KeptStream() {
    if (ready) EndStream(&z, deflating);
    streams_released = true;
  }
};

// A stream at the start of a new member for one call: the thread's kept one, or, once the
// thread's exit has released it, one of the call's own. `rc` is zlib's code of making or
// resetting it.
class StreamLease {
 public:
  // level: of a deflating stream.
  explicit StreamLease(bool deflating, int level = Z_DEFAULT_COMPRESSION) : deflating_(deflating) {
    if (streams_released) {
      z_ = &own_;
      rc = InitStream(z_, deflating_, level);
      owned_ = rc == Z_OK;
      return;
    }
    thread_local KeptStream kept_deflate(true);
    thread_local KeptStream kept_inflate(false);
    KeptStream& kept = deflating_ ? kept_deflate : kept_inflate;
    kept_ = &kept;
    z_ = &kept.z;
    if (kept.ready) {
      rc = ResetStream(z_, deflating_);
      // A reset stream has taken no input yet: changing its level compresses nothing.
      if (rc == Z_OK && deflating_ && kept.level != level) {
        rc = deflateParams(z_, level, Z_DEFAULT_STRATEGY);
        if (rc == Z_OK) kept.level = level;
      }
      if (rc == Z_OK) return;
      EndStream(z_, deflating_);
      kept.ready = false;
      *z_ = z_stream{};
    }
    rc = InitStream(z_, deflating_, level);
    kept.ready = rc == Z_OK;
    kept.level = level;
  }
  StreamLease(const StreamLease&) = delete;
  StreamLease& operator=(const StreamLease&) = delete;
  ~StreamLease() {
    if (owned_) EndStream(z_, deflating_);
  }

  z_stream& z() { return *z_; }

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

  int rc = Z_OK;

 private:
  // The bound of a default batch (1 MiB) fits; a larger output gets room of its own for the
  // call, so a thread keeps at most this much.
  static constexpr size_t MAX_KEPT_OUT = 2u << 20;

  bool deflating_;
  bool owned_ = false;
  z_stream own_{};
  z_stream* z_ = nullptr;
  KeptStream* kept_ = nullptr;  // none once the thread's exit released its streams
  std::unique_ptr<uint8_t[]> own_out_;
};

}  // namespace

namespace {
std::optional<std::vector<uint8_t>> Zip(std::span<const uint8_t> input, int level,
                                        std::string* err) {
  // zlib counts input in 32 bits.
  if (input.size() > std::numeric_limits<uInt>::max()) return Fail(err, "gzip: input too large");
  StreamLease lease(true, level);
  z_stream& z = lease.z();
  int rc = lease.rc;
  if (rc != Z_OK) return Fail(err, ZlibError("init", z, rc));
  const size_t bound = deflateBound(&z, static_cast<uLong>(input.size()));
  uint8_t* out = lease.Out(kHeaderSize + bound + kTrailerSize);
  PutHeader(out, level);
  z.next_in = const_cast<Bytef*>(input.data());
  z.avail_in = static_cast<uInt>(input.size());
  z.next_out = out + kHeaderSize;
  z.avail_out = static_cast<uInt>(bound);
  // deflateBound covers the whole stream, so one call finishes it.
  rc = deflate(&z, Z_FINISH);
  const size_t written = kHeaderSize + bound - z.avail_out;
  if (rc != Z_STREAM_END) return Fail(err, ZlibError("close", z, rc));
  PutLE32(out + written, libdeflate_crc32(0, input.data(), input.size()));
  PutLE32(out + written + 4, static_cast<uint32_t>(input.size()));
  return std::vector<uint8_t>(out, out + written + kTrailerSize);
}
}  // namespace

std::optional<std::vector<uint8_t>> DoZip(std::span<const uint8_t> input, std::string* err) {
  return Zip(input, Z_DEFAULT_COMPRESSION, err);
}

std::optional<std::vector<uint8_t>> DoZipFast(std::span<const uint8_t> input, std::string* err) {
  return Zip(input, Z_BEST_SPEED, err);
}

std::optional<std::vector<uint8_t>> UnZip(std::span<const uint8_t> input, std::string* err,
                                          size_t max_size) {
  if (input.empty()) return Fail(err, "gzip: unexpected EOF");
  if (input.size() > std::numeric_limits<uInt>::max()) return Fail(err, "gzip: input too large");
  StreamLease lease(false);
  z_stream& z = lease.z();
  int rc = lease.rc;
  if (rc != Z_OK) return Fail(err, ZlibError("init", z, rc));
  z.next_in = const_cast<Bytef*>(input.data());
  z.avail_in = static_cast<uInt>(input.size());
  std::vector<uint8_t> out;
  // Room for a typical ratio up front, never beyond the limit plus one byte to detect excess.
  size_t cap = std::min(max_size + 1, std::max<size_t>(input.size() * 4, 256));
  out.resize(cap);
  size_t have = 0;
  while (true) {
    if (have == out.size()) {
      if (out.size() > max_size) return Fail(err, "gzip: decompressed data exceeds limit");
      out.resize(std::min(max_size + 1, out.size() * 2));
    }
    z.next_out = out.data() + have;
    z.avail_out =
        static_cast<uInt>(std::min<size_t>(out.size() - have, std::numeric_limits<uInt>::max()));
    uInt before = z.avail_out;
    rc = inflate(&z, Z_NO_FLUSH);
    have += before - z.avail_out;
    if (have > max_size) return Fail(err, "gzip: decompressed data exceeds limit");
    if (rc == Z_STREAM_END) {
      if (z.avail_in == 0) break;
      // Another member follows.
      rc = inflateReset(&z);
      if (rc != Z_OK) return Fail(err, ZlibError("reset", z, rc));
      continue;
    }
    if (rc == Z_BUF_ERROR && z.avail_in == 0) return Fail(err, "gzip: unexpected EOF");
    if (rc != Z_OK && rc != Z_BUF_ERROR) return Fail(err, ZlibError("invalid data", z, rc));
  }
  out.resize(have);
  return out;
}

}  // namespace korvex::baselib::util::compressutil
