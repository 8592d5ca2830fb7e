#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "baselib/io/DataInputX.h"
#include "baselib/io/DataOutputX.h"

namespace korvex::baselib::lang::pack::udp {

namespace io = korvex::baselib::io;

/// Reads or writes the fields a record names, in its order, so that one list of fields serves
/// both directions and Write always mirrors Read.
class Fields {
 public:
  static constexpr size_t kNoLimit = 65535;

  /// `long_text`, when given, is set once a text read leaves its buffer past kKeptCapacity.
  explicit Fields(io::DataInputX& in, bool* long_text = nullptr)
      : in_(&in), long_text_(long_text) {}
  explicit Fields(io::DataOutputX& out) : out_(&out) {}
  /// Neither direction: Text gives back a buffer grown past kKeptCapacity, so that a pooled
  /// record keeps its small buffers for the next decode but never holds a peer's long text.
  struct Release {};
  explicit Fields(Release) {}

  static constexpr size_t kKeptCapacity = 4096;

  bool Reading() const { return in_ != nullptr; }

  /// A 16-bit length and the bytes; the writer writes at most `limit` bytes, ending on a whole
  /// UTF-8 character.
  void Text(std::string& s, size_t limit = kNoLimit);
  /// Decimal text: 0 travels as the empty text; anything but an optional sign and digits that
  /// fit the width reads as 0.
  void Number(int32_t& v);
  void Number(int64_t& v);
  /// Big-endian binary.
  void Binary(int32_t& v);
  void Binary(int64_t& v);

 private:
  void WriteNumber(int64_t v);

  io::DataInputX* in_ = nullptr;
  io::DataOutputX* out_ = nullptr;
  bool* long_text_ = nullptr;
};

}  // namespace korvex::baselib::lang::pack::udp
