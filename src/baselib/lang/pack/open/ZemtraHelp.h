#pragma once

#include <memory>
#include <string>

#include "baselib/io/DataInputX.h"
#include "baselib/io/DataOutputX.h"
#include "baselib/lang/value/MapValue.h"

namespace korvex::baselib::lang::pack::open {

/// The description of one metric. Wire form: byte 0 (version), Metric as text, property as
/// the byte 80 and the map's body.
class ZemtraHelp {
 public:
  /// A TextValue under the key, replacing one already there in its place.
  ZemtraHelp& Put(std::string key, std::string value) {
    property->PutString(std::move(key), std::move(value));
    return *this;
  }

  void Write(io::DataOutputX& out) const;
  /// A property byte other than 80 leaves property an empty map.
  ZemtraHelp& Read(io::DataInputX& in);

  /// "name {help=...,type=...}"
  std::string ToString() const;
  std::string String() const { return ToString(); }

  std::string Metric;
  std::shared_ptr<korvex::baselib::lang::value::MapValue> property =
      korvex::baselib::lang::value::NewMapValue();
};

inline ZemtraHelp NewZemtraHelp() { return ZemtraHelp(); }

}  // namespace korvex::baselib::lang::pack::open
