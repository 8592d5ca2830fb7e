#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "baselib/util/hmap/IntIntLinkedMap.h"
#include "baselib/util/hmap/IntKeyLinkedMap.h"
#include "baselib/util/hmap/LinkedMap.h"

namespace korvex::agent::counter::meter {

/// Running-call counts by elapsed band.
using ActiveSlice = std::array<int16_t, 3>;

/// Per-caller counts of running transactions and per-target counts of running SQL and HTTP calls,
/// read by the counter tasks of one cycle. Each GetInstanceMeterActiveX gives a fresh meter, and
/// nothing adds to one, so a reader finds the tables empty and Unknown 0.
class MeterActiveX {
 public:
  MeterActiveX();
  MeterActiveX(const MeterActiveX&) = delete;
  MeterActiveX& operator=(const MeterActiveX&) = delete;

  /// Empties the seven tables (making those missing); Unknown stays.
  void ReInit();
  void Clear() { ReInit(); }

  std::unique_ptr<korvex::baselib::util::hmap::IntIntLinkedMap> StatByOid;       // caller oid
  std::unique_ptr<korvex::baselib::util::hmap::LinkedMap<int32_t>> StatByGroup;  // PKIND
  std::unique_ptr<korvex::baselib::util::hmap::LinkedMap<int32_t>> StatByPOid;   // POID
  std::unique_ptr<korvex::baselib::util::hmap::IntIntLinkedMap> StatSql;  // DB-connection hash
  std::unique_ptr<korvex::baselib::util::hmap::IntKeyLinkedMap<ActiveSlice>> StatSliceSql;
  std::unique_ptr<korvex::baselib::util::hmap::IntIntLinkedMap> StatHttpc;  // host hash
  std::unique_ptr<korvex::baselib::util::hmap::IntKeyLinkedMap<ActiveSlice>> StatSliceHttpc;
  int32_t Unknown = 0;  // running transactions without a caller
};

}  // namespace korvex::agent::counter::meter
