#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

#include "baselib/lang/value/NumberValue.h"
#include "baselib/lang/value/Value.h"

namespace korvex::baselib::lang::value {

/// The two summary kinds: sum, count, minimum and maximum of a series.
class SummaryValue : public Value {
 public:
  /// Adds the other summary; an absent one or one with count 0 changes nothing.
  virtual SummaryValue& Add(const SummaryValue* other) = 0;
  virtual void AddCount() = 0;
  virtual double DoubleAvg() const = 0;
  virtual double DoubleMax() const = 0;
  virtual double DoubleMin() const = 0;
  virtual double DoubleSum() const = 0;
  virtual int32_t GetCount() const = 0;
  virtual int64_t LongAvg() const = 0;
  virtual int64_t LongMax() const = 0;
  virtual int64_t LongMin() const = 0;
  virtual int64_t LongSum() const = 0;
};

// Toward zero, saturating at the 64-bit limits; not a number gives 0.
inline int64_t TruncToInt64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (v < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

/// DoubleSummary (T double) and LongSummary (T int64_t). Body: Sum (8 bytes), Count (4), Min (8),
/// Max (8): 28 bytes.
template <class T, uint8_t kCode>
class BasicSummary : public SummaryValue {
 public:
  // Equal sum and count 0; this sum smaller 1; otherwise -1.
  int32_t CompareTo(const Value* other) const override {
    if (other == nullptr) return 1;
    if (const int32_t k = CodeOrder(*other); k != 0) return k;
    const auto& o = static_cast<const BasicSummary&>(*other);
    if (Sum == o.Sum && Count == o.Count) return 0;
    return Sum < o.Sum ? 1 : -1;
  }
  // Min and Max are not compared.
  bool Equals(const Value* other) const override {
    if (other == nullptr || other->GetValueType() != kCode) return false;
    const auto& o = static_cast<const BasicSummary&>(*other);
    return Sum == o.Sum && Count == o.Count;
  }
  uint8_t GetValueType() const override { return kCode; }

  void Read(io::DataInputX& in) override {
    Sum = ReadT(in);
    Count = in.ReadInt();
    Min = ReadT(in);
    Max = ReadT(in);
  }
  void Write(io::DataOutputX& out) const override {
    WriteT(out, Sum);
    out.WriteInt(Count);
    WriteT(out, Min);
    WriteT(out, Max);
  }

  // "[sum= 3 ,count= 2 ,min= 1 ,max= 2 ]" and a line end.
  std::string ToString() const override {
    return "[sum= " + NumberText(Sum) + " ,count= " + NumberText(Count) +
           " ,min= " + NumberText(Min) + " ,max= " + NumberText(Max) + " ]\n";
  }

  // Min and Max start at 0 and are not special-cased for an empty summary.
  SummaryValue& Add(const SummaryValue* other) override {
    if (other == nullptr || other->GetCount() == 0) return *this;
    Count = static_cast<int32_t>(static_cast<uint32_t>(Count) +
                                 static_cast<uint32_t>(other->GetCount()));
    if constexpr (std::is_same_v<T, double>) {
      Sum += other->DoubleSum();
      Min = std::min(Min, other->DoubleMin());
      Max = std::max(Max, other->DoubleMax());
    } else {
      // Sums wrap; minimum and maximum go through 64-bit floats.
      Sum = static_cast<int64_t>(static_cast<uint64_t>(Sum) +
                                 static_cast<uint64_t>(other->LongSum()));
      Min = TruncToInt64(std::min(static_cast<double>(Min), other->DoubleMin()));
      Max = TruncToInt64(std::max(static_cast<double>(Max), other->DoubleMax()));
    }
    return *this;
  }
  void AddCount() override { Count = static_cast<int32_t>(static_cast<uint32_t>(Count) + 1); }
  double DoubleAvg() const override {
    return Count == 0 ? 0 : static_cast<double>(Sum) / static_cast<double>(Count);
  }
  double DoubleMax() const override { return static_cast<double>(Max); }
  double DoubleMin() const override { return static_cast<double>(Min); }
  double DoubleSum() const override { return static_cast<double>(Sum); }
  int32_t GetCount() const override { return Count; }
  int64_t LongAvg() const override { return TruncToInt64(DoubleAvg()); }
  int64_t LongMax() const override { return ToLong(Max); }
  int64_t LongMin() const override { return ToLong(Min); }
  int64_t LongSum() const override { return ToLong(Sum); }

  T Sum{};
  int32_t Count = 0;
  T Min{};
  T Max{};

 private:
  static int64_t ToLong(T v) {
    if constexpr (std::is_same_v<T, double>) {
      return TruncToInt64(v);
    } else {
      return v;
    }
  }
  static T ReadT(io::DataInputX& in) {
    if constexpr (std::is_same_v<T, double>) {
      return in.ReadDouble();
    } else {
      return in.ReadLong();
    }
  }
  static void WriteT(io::DataOutputX& out, T v) {
    if constexpr (std::is_same_v<T, double>) {
      out.WriteDouble(v);
    } else {
      out.WriteLong(v);
    }
  }
};

}  // namespace korvex::baselib::lang::value
