#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "baselib/io/DataInputX.h"
#include "baselib/io/DataOutputX.h"
#include "baselib/lang/value/Value.h"

namespace korvex::baselib::util::list {

/// One column of a table: a growable array of one element kind that accepts and returns elements
/// of every kind (converting), serialises itself and sorts or selects rows. Failures raise
/// korvex::Error. Only the two sorts lock; a list is built and read by one thread at a time.
class AnyList {
 public:
  virtual ~AnyList() = default;

  virtual void AddDouble(double v) = 0;
  virtual void AddFloat(float v) = 0;
  virtual void AddInt(int64_t v) = 0;
  virtual void AddLong(int64_t v) = 0;
  /// Parses before anything changes: a refused text leaves the list as it was.
  virtual void AddString(std::string_view v) = 0;
  /// A new list of the same class with the elements at `positions`, in that order.
  virtual std::unique_ptr<AnyList> Filtering(std::span<const int64_t> positions) const = 0;
  virtual double GetDouble(int64_t pos) const = 0;
  virtual float GetFloat(int64_t pos) const = 0;
  virtual int64_t GetInt(int64_t pos) const = 0;
  virtual int64_t GetLong(int64_t pos) const = 0;
  /// Always empty, for every position.
  virtual std::any GetObject(int64_t pos) const = 0;
  virtual std::string GetString(int64_t pos) const = 0;
  virtual uint8_t GetType() const = 0;
  /// The element in a new value: DecimalValue, FloatValue, DoubleValue or TextValue.
  virtual std::shared_ptr<lang::value::Value> GetValue(int64_t pos) const = 0;
  /// Appends the elements of one serialised list.
  virtual void Read(io::DataInputX& in) = 0;
  virtual void SetDouble(int64_t pos, double v) = 0;
  virtual void SetFloat(int64_t pos, float v) = 0;
  virtual void SetInt(int64_t pos, int64_t v) = 0;
  virtual void SetLong(int64_t pos, int64_t v) = 0;
  virtual void SetString(int64_t pos, std::string_view v) = 0;
  virtual int64_t Size() const = 0;
  /// The positions in the order that sorts the list; the list itself is not changed.
  virtual std::vector<int64_t> Sorting(bool asc) const = 0;
  /// As Sorting, with ties decided by the parallel column `child` (see CompareChild).
  virtual std::vector<int64_t> SortingAnyList(bool asc, const AnyList* child,
                                              bool childAsc) const = 0;
  /// 3-byte count, then the elements; no type code.
  virtual void Write(io::DataOutputX& out) const = 0;
};

}  // namespace korvex::baselib::util::list
