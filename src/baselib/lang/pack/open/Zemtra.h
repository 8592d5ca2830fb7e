#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "baselib/io/DataInputX.h"
#include "baselib/io/DataOutputX.h"
#include "baselib/lang/pack/open/Label.h"

namespace korvex::baselib::lang::pack::open {

/// One open-metric sample. Wire form: byte 0 (version), Metric as text, the label count as one
/// byte, each label, timestamp as int64, val as float64.
class Zemtra {
 public:
  /// Appends a label; a label with the same key stays, so a key may appear twice.
  void AddLabel(std::string key, std::string value) {
    label.emplace_back(std::move(key), std::move(value));
  }
  void SetVal(double v) { val = v; }

  /// At most MAX_LABELS labels are written, the first ones, so the count byte matches them.
  void Write(io::DataOutputX& out) const;
  /// A count of 0 leaves the labels as they were; otherwise they are replaced by those read.
  Zemtra& Read(io::DataInputX& in);

  /// "name {k=v,k=v} 20231114 22:13:20.123 value: 1.500000"
  std::string String() const;

  std::string Metric;
  std::vector<Label> label;  // empty: no labels
  int64_t timestamp = 0;
  double val = 0;
};

inline Zemtra NewZemtra() { return Zemtra(); }
Zemtra NewZemtraWithLabel(std::string metric, int64_t timestamp, double value,
                          std::vector<Label> labels);

}  // namespace korvex::baselib::lang::pack::open
