#pragma once

#include <cstdint>

#include "baselib/io/DataInputX.h"
#include "baselib/io/DataOutputX.h"
#include "baselib/lang/pack/AbstractPack.h"
#include "baselib/util/hmap/IntIntLinkedMap.h"

namespace korvex::baselib::lang::pack {

/// What the two count-table packs share: after the header, the decimal entry count and per entry,
/// in insertion order, int32 key and int32 count. Transaction threads count into the table while
/// the statistics thread writes it, so the count and the entries come from one locked walk: a key
/// counted during the write is either in this write or, still in the table, in the next.
template <int16_t kCode, int32_t kMax>
class StatTablePack : public AbstractPack {
 public:
  int16_t GetPackType() const override { return kCode; }
  void Write(io::DataOutputX& out) override {
    AbstractPack::Write(out);
    table_.Visit([&](int64_t count) { out.WriteDecimal(count); },
                 [&](const auto& e) { out.WriteInt(e.GetKey()).WriteInt(e.GetValue()); });
  }
  /// Each pair is put into the table as it stands: entries already there stay, and beyond the
  /// maximum the oldest are evicted.
  void Read(io::DataInputX& in) override {
    AbstractPack::Read(in);
    const int64_t n = in.ReadDecimal();
    for (int64_t i = 0; i < n; i++) {
      const int32_t key = in.ReadInt();
      (void)table_.Put(key, in.ReadInt());
    }
  }

 protected:
  StatTablePack() { table_.SetMax(kMax); }

  korvex::baselib::util::hmap::IntIntLinkedMap table_;
};

}  // namespace korvex::baselib::lang::pack
