/*
 * Serializes a parameter pack and answers lookups in its table of named values. Write and Read go
 * through the header, the three ids and the table in one shared order, since the ids carry no
 * names on the wire. Get, GetMap and SetMapValue all work on that same table.
 */
#include "baselib/lang/pack/ParamPack.h"

#include <utility>

#include "baselib/lang/value/value.h"
#include "error/Error.h"

namespace korvex::baselib::lang::pack {

void ParamPack::Write(io::DataOutputX& out) {
  AbstractPack::Write(out);
  out.WriteInt(Id).WriteDecimal(Request).WriteDecimal(Response);
  table_.Write(out);
}

// Fields are assigned as they are read, so input that fails part way leaves the earlier ones
// already changed.
void ParamPack::Read(io::DataInputX& in) {
  AbstractPack::Read(in);
  Id = in.ReadInt();
  Request = in.ReadDecimal();
  Response = in.ReadDecimal();
  table_.Read(in);
}

std::shared_ptr<value::Value> ParamPack::Get(std::string_view key) const {
  std::shared_ptr<value::Value> v = table_.Get(key);
  return v != nullptr ? v : value::NULL_VALUE();
}

std::shared_ptr<value::MapValue> ParamPack::GetMap(std::string_view key) const {
  std::shared_ptr<value::Value> v = table_.Get(key);
  // The null value reads as absent.
  if (v == nullptr || v->GetValueType() == value::VALUE_NULL) return nullptr;
  if (v->GetValueType() != value::VALUE_MAP) {
    throw Error("ParamPack " + std::string(key) + " is not a map but value type " +
                std::to_string(v->GetValueType()));
  }
  // This cast is unchecked; the type-code test above is what makes it valid.
  return std::static_pointer_cast<value::MapValue>(std::move(v));
}

ParamPack& ParamPack::SetMapValue(const value::MapValue* map) {
  if (map != nullptr) table_.PutAll(*map);
  return *this;
}

void ParamPack::ToResponse() {
  // Without this return a second call would replace a Response of 42 with 0.
  if (Request == 0) return;
  Response = Request;
  Request = 0;
}

std::string ParamPack::ToString() const {
  return "ParamPack" + AbstractPack::ToString() + "\nId=" + std::to_string(Id) +
         "\nRequest=" + std::to_string(Request) + "\nResponse=" + std::to_string(Response) + "\n" +
         table_.ToString();
}

}  // namespace korvex::baselib::lang::pack
