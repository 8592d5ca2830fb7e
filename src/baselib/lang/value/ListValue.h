#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "baselib/lang/value/Value.h"

namespace korvex::baselib::lang::value {

/// Type code 70: values in order. Body: decimal element count, then each element as WriteValue.
/// No lock: a list is built by one thread and then handed over.
class ListValue final : public Value {
 public:
  ListValue() = default;
  explicit ListValue(std::vector<std::shared_ptr<Value>> init);

  int64_t Size() const { return static_cast<int64_t>(table_.size()); }
  /// Raises for an index outside 0..Size()-1.
  const std::shared_ptr<Value>& Get(int64_t index) const;
  /// The text of a TextValue element, else the empty text.
  std::string GetString(int64_t index) const;
  /// The Val of a BoolValue element, else false.
  bool GetBool(int64_t index) const;
  /// An element is never absent: a null pointer is stored as NULL_VALUE.
  void Add(std::shared_ptr<Value> v);
  void AddString(std::string v);
  void AddLong(int64_t v);
  /// Replaces the element at an existing index; raises otherwise.
  void Set(int64_t index, std::shared_ptr<Value> v);
  void Clear() { table_.clear(); }

  // Other absent 0; other kind: code order; sizes differ: this size minus the other's; else the
  // first non-zero element order.
  int32_t CompareTo(const Value* other) const override;
  bool Equals(const Value* other) const override;
  uint8_t GetValueType() const override;
  // A count of 0 leaves the list as it is; otherwise it becomes the elements read.
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
  std::string ToString() const override;

 private:
  std::vector<std::shared_ptr<Value>> table_;
};

inline std::shared_ptr<ListValue> NewListValue() { return std::make_shared<ListValue>(); }

}  // namespace korvex::baselib::lang::value
