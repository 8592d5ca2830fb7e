#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "baselib/lang/pack/AbstractPack.h"
#include "baselib/lang/pack/pack.h"
#include "baselib/lang/value/MapValue.h"
#include "baselib/lang/value/Value.h"

namespace korvex::baselib::lang::pack {

namespace value = korvex::baselib::lang::value;

/// Type 0x0100: a command number, request and response ids and named values in insertion
/// order. Remote-control requests come in it and their replies go back in the same pack.
/// Body: Id (int32), Request (decimal), Response (decimal), then the body of a MapValue.
class ParamPack final : public AbstractPack {
 public:
  // Provided, so that `new ParamPack()` does not zero the whole object before its members are made.
  ParamPack() {}

  int16_t GetPackType() const override { return PACK_PARAMETER; }
  void Write(io::DataOutputX& out) override;
  /// Puts the entries read into the existing table; a key read twice keeps its last value.
  void Read(io::DataInputX& in) override;

  /// The value under the key, or the shared null value.
  std::shared_ptr<value::Value> Get(std::string_view key) const;
  /// The text of a TextValue, else "".
  std::string GetString(std::string_view key) const { return table_.GetString(key); }
  /// The number of a DecimalValue, else 0.
  int64_t GetLong(std::string_view key) const { return table_.GetLong(key); }
  /// The map under the key, null when absent or the null value; an entry of another kind raises
  /// korvex::Error.
  std::shared_ptr<value::MapValue> GetMap(std::string_view key) const;

  /// A null value is stored as the shared null value.
  void Put(std::string key, std::shared_ptr<value::Value> v) {
    table_.Put(std::move(key), std::move(v));
  }
  void PutString(std::string key, std::string v) { table_.PutString(std::move(key), std::move(v)); }
  void PutLong(std::string key, int64_t v) { table_.PutLong(std::move(key), v); }
  /// Every entry of the map in its order, replacing values of keys already here; null: nothing.
  ParamPack& SetMapValue(const value::MapValue* map);

  auto Keys() const { return table_.Keys(); }
  int64_t Size() const { return table_.Size(); }
  void Clear() { table_.Clear(); }

  /// A request becomes its reply: Response takes Request, which becomes 0. A pack that is not a
  /// request is left alone.
  void ToResponse();
  std::string ToString() const;

  int32_t Id = 0;
  int64_t Request = 0;
  int64_t Response = 0;

 private:
  value::MapValue table_;
};

}  // namespace korvex::baselib::lang::pack
