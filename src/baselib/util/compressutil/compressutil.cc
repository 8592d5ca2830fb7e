#include "baselib/util/compressutil/compressutil.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace korvex::baselib::util::compressutil {

namespace {

// windowBits 15 with 16 added: gzip wrapper only, on both sides.
constexpr int kGzipWindow = 15 + 16;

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

}  // namespace

std::optional<std::vector<uint8_t>> DoZip(std::span<const uint8_t> input, std::string* err) {
  // zlib counts input in 32 bits.
  if (input.size() > std::numeric_limits<uInt>::max()) return Fail(err, "gzip: input too large");
  z_stream z{};
  int rc = deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return Fail(err, ZlibError("init", z, rc));
  std::vector<uint8_t> out(deflateBound(&z, static_cast<uLong>(input.size())));
  z.next_in = const_cast<Bytef*>(input.data());
  z.avail_in = static_cast<uInt>(input.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  // deflateBound covers the whole stream, so one call finishes it.
  rc = deflate(&z, Z_FINISH);
  size_t written = out.size() - z.avail_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return Fail(err, ZlibError("close", z, rc));
  out.resize(written);
  return out;
}

std::optional<std::vector<uint8_t>> UnZip(std::span<const uint8_t> input, std::string* err,
                                          size_t max_size) {
  if (input.empty()) return Fail(err, "gzip: unexpected EOF");
  if (input.size() > std::numeric_limits<uInt>::max()) return Fail(err, "gzip: input too large");
  z_stream z{};
  int rc = inflateInit2(&z, kGzipWindow);
  if (rc != Z_OK) return Fail(err, ZlibError("init", z, rc));
  struct End {
    z_stream& z;
    ~End() { inflateEnd(&z); }
  } end{z};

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
