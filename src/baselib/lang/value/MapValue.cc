/*
 * Adds exact-kind number getters, merging and whole-map reading and writing to the text-keyed map.
 */
#include "baselib/lang/value/MapValue.h"

#include "baselib/lang/value/FloatValue.h"

namespace korvex::baselib::lang::value {

int64_t MapValue::GetLong(std::string_view key) const {
  const auto* d = detail::As<DecimalValue>(Get(key), VALUE_DECIMAL);
  return d != nullptr ? d->Val : 0;
}

float MapValue::GetFloat(std::string_view key) const {
  const auto* f = detail::As<FloatValue>(Get(key), VALUE_FLOAT);
  return f != nullptr ? f->Val : 0;
}

void MapValue::PutAll(const MapValue& other) {
  auto it = other.table_.Entries();
  while (it.HasMoreElements()) {
    const auto e = it.NextElement().Get();
    // Goes through Put, so a key already here keeps its place and takes the other map's value.
    Put(e->GetKey(), e->GetValue());
  }
}

io::DataOutputX& WriteMapValue(io::DataOutputX& out, const MapValue& map) {
  return WriteValue(out, map);
}

std::shared_ptr<MapValue> ReadMapValue(io::DataInputX& in) {
  if (in.ReadByte() != VALUE_MAP) return nullptr;
  auto map = NewMapValue();
  // Read expects the body alone, the code byte being consumed above: 50 00 gives an empty map.
  map->Read(in);
  return map;
}

}  // namespace korvex::baselib::lang::value
