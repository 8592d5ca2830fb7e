#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "baselib/util/list/AnyList.h"
#include "baselib/util/list/list.h"
#include "baselib/util/stringutil/StringBuffer.h"

namespace korvex::baselib::util::list {
namespace detail {

// Capacity after growth for `needed` slots: unchanged when it suffices, else the old capacity and
// its half, or `needed` when larger. Raises "too big size" above ANYLIST_MAX_SIZE.
int64_t NextCapacity(int64_t capacity, int64_t needed);
// Validates a constructor capacity.
int64_t CheckedCapacity(int64_t capacity);

[[noreturn]] void ThrowGetIndex(int64_t pos, int64_t size);
[[noreturn]] void ThrowSetIndex(int64_t pos, int64_t size);
void CheckWriteCount(int64_t size);

// Toward zero; NaN and values outside int64 give INT64_MIN.
int64_t TruncToInt64(double v);
// "%.6f" from the exact binary value; "NaN", "+Inf", "-Inf".
std::string FixedText(double v);
// Shortest text that reads back as the same value, exponent form below 1e-4 and from 1e6 on.
std::string ShortestText(float v);
std::string ShortestText(double v);

// Strict parses; a refused text raises " Parse error string(<text>" + kind.
int64_t ParseLong(std::string_view s, std::string_view kind);
float ParseFloat32(std::string_view s, std::string_view kind);
double ParseFloat64(std::string_view s, std::string_view kind);

inline constexpr std::string_view kToInt = ") to int";
inline constexpr std::string_view kToInt64 = ") to int64";
inline constexpr std::string_view kToFloat32 = ") to float32";
inline constexpr std::string_view kToFloat64 = ") to float64";

// Sort order of the floating kinds: as CompareToFloat/CompareToDouble, except that NaN, which
// those cannot order, sorts below every number and equal to itself.
template <typename F>
int OrderFloating(F l, F r) {
  const bool ln = std::isnan(l);
  const bool rn = std::isnan(r);
  if (ln || rn) return ln == rn ? 0 : (ln ? -1 : 1);
  return l == r ? 0 : (l > r ? 1 : -1);
}

// CompareChild with the NaN order above, for use inside a sort.
int OrderChild(const AnyList* child, bool ord, int64_t i1, int64_t i2);

}  // namespace detail

/// The one design of the five column lists. `Derived` is the concrete list (for Filtering),
/// `Traits` gives the element kind, its conversions, codec form and order.
template <typename Derived, typename Traits>
class TypedList : public AnyList {
 public:
  using T = typename Traits::T;

  explicit TypedList(int64_t capacity)
      : table_(static_cast<size_t>(detail::CheckedCapacity(capacity))) {}
  TypedList(const TypedList&) = delete;
  TypedList& operator=(const TypedList&) = delete;

  void AddDouble(double v) override { Append(Traits::FromDouble(v)); }
  void AddFloat(float v) override { Append(Traits::FromFloat(v)); }
  void AddInt(int64_t v) override { Append(Traits::FromLong(v)); }
  void AddLong(int64_t v) override { Append(Traits::FromLong(v)); }
  void AddString(std::string_view v) override { Append(Traits::FromString(v)); }

  std::unique_ptr<AnyList> Filtering(std::span<const int64_t> positions) const override {
    auto out = std::make_unique<Derived>(size_);
    for (const int64_t pos : positions) out->Append(At(pos));
    return out;
  }

  double GetDouble(int64_t pos) const override { return Traits::ToDouble(At(pos)); }
  float GetFloat(int64_t pos) const override { return Traits::ToFloat(At(pos)); }
  int64_t GetInt(int64_t pos) const override { return Traits::ToInt(At(pos)); }
  int64_t GetLong(int64_t pos) const override { return Traits::ToLong(At(pos)); }
  std::any GetObject(int64_t) const override { return {}; }
  std::string GetString(int64_t pos) const override { return Traits::ToText(At(pos)); }
  uint8_t GetType() const override { return Traits::kType; }
  std::shared_ptr<lang::value::Value> GetValue(int64_t pos) const override {
    return Traits::Wrap(At(pos));
  }

  // Appends one element at a time: the count comes off the wire and sizes nothing.
  void Read(io::DataInputX& in) override {
    const int32_t n = in.ReadInt3();
    for (int32_t i = 0; i < n; ++i) Append(Traits::ReadElement(in));
  }

  void SetDouble(int64_t pos, double v) override { Slot(pos) = Traits::FromDouble(v); }
  void SetFloat(int64_t pos, float v) override { Slot(pos) = Traits::FromFloat(v); }
  void SetInt(int64_t pos, int64_t v) override { Slot(pos) = Traits::FromLong(v); }
  void SetLong(int64_t pos, int64_t v) override { Slot(pos) = Traits::FromLong(v); }
  void SetString(int64_t pos, std::string_view v) override {
    Slot(pos);  // index error before parse error
    T parsed = Traits::FromString(v);
    Slot(pos) = std::move(parsed);
  }

  int64_t Size() const override { return size_; }

  std::vector<int64_t> Sorting(bool asc) const override {
    std::lock_guard<std::mutex> hold(lock_);
    return SortedKeys([&](int64_t a, int64_t b) {
      const int c = Traits::Order(table_[a], table_[b]);
      return asc ? c < 0 : c > 0;
    });
  }

  std::vector<int64_t> SortingAnyList(bool asc, const AnyList* child,
                                      bool childAsc) const override {
    std::lock_guard<std::mutex> hold(lock_);
    return SortedKeys([&](int64_t a, int64_t b) {
      const int c = Traits::Order(table_[a], table_[b]);
      if (c != 0) return asc ? c < 0 : c > 0;
      return detail::OrderChild(child, childAsc, a, b) < 0;
    });
  }

  void Write(io::DataOutputX& out) const override {
    detail::CheckWriteCount(size_);
    out.WriteInt3(static_cast<int32_t>(size_));
    for (int64_t i = 0; i < size_; ++i) Traits::WriteElement(out, table_[i]);
  }

  /// Appends the elements of another list of the same class, after one growth.
  void AddAll(const Derived& other) {
    const int64_t n = other.size_;
    Ensure(size_ + n);
    for (int64_t i = 0; i < n; ++i) table_[size_++] = other.table_[i];
  }

  void AddAllArray(std::span<const T> values) {
    Ensure(size_ + static_cast<int64_t>(values.size()));
    for (const T& v : values) table_[size_++] = v;
  }

  std::vector<T> ToArray() const { return std::vector<T>(table_.begin(), table_.begin() + size_); }

  /// "[e1 e2 ...]" in the elements' default text forms.
  std::string ToString() const {
    stringutil::StringBuffer sb;
    sb.Append("[");
    for (int64_t i = 0; i < size_; ++i) {
      if (i > 0) sb.Append(" ");
      sb.Append(Traits::ToListText(table_[i]));
    }
    sb.Append("]");
    return sb.ToString();
  }

  /// The table's length; slots from Size() on are spare.
  int64_t Capacity() const { return static_cast<int64_t>(table_.size()); }

 protected:
  void Ensure(int64_t needed) {
    const int64_t capacity = Capacity();
    const int64_t next = detail::NextCapacity(capacity, needed);
    if (next == capacity) return;
    std::vector<T> grown(static_cast<size_t>(next));
    std::move(table_.begin(), table_.begin() + size_, grown.begin());
    table_ = std::move(grown);
  }

 private:
  void Append(T v) {
    Ensure(size_ + 1);
    table_[size_++] = std::move(v);
  }

  const T& At(int64_t pos) const {
    if (pos < 0 || pos >= size_) detail::ThrowGetIndex(pos, size_);
    return table_[pos];
  }

  T& Slot(int64_t pos) {
    if (pos < 0 || pos >= size_) detail::ThrowSetIndex(pos, size_);
    return table_[pos];
  }

  template <typename Less>
  std::vector<int64_t> SortedKeys(Less less) const {
    std::vector<int64_t> keys(static_cast<size_t>(size_));
    for (int64_t i = 0; i < size_; ++i) keys[i] = i;
    std::sort(keys.begin(), keys.end(), less);
    return keys;
  }

  std::vector<T> table_;
  int64_t size_ = 0;
  // Taken only by the two sorts.
  mutable std::mutex lock_;
};

}  // namespace korvex::baselib::util::list
