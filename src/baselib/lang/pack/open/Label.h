#pragma once

#include <cstdint>
#include <string>

#include "baselib/io/DataInputX.h"
#include "baselib/io/DataOutputX.h"

namespace korvex::baselib::lang::pack::open {

namespace io = korvex::baselib::io;

/// One label of an open-metric sample. Wire form: Key and Value as texts.
class Label {
 public:
  Label() = default;
  Label(std::string key, std::string value) : Key(std::move(key)), Value(std::move(value)) {}

  void Write(io::DataOutputX& out) const { out.WriteText(Key).WriteText(Value); }
  static Label ReadStatic(io::DataInputX& in);

  /// The two name hashes, each sign-extended to 64 bits, XORed; cached once it is not 0.
  int64_t ID();
  /// "key=value"
  std::string String() const { return Key + "=" + Value; }

  std::string Key;
  std::string Value;

 private:
  int64_t id_ = 0;
};

inline Label NewLabel(std::string key, std::string value) {
  return Label(std::move(key), std::move(value));
}

}  // namespace korvex::baselib::lang::pack::open
