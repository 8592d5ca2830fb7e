/*
 * Creates and empties the tables of a MeterActiveX. The constructor makes five of the seven, and
 * ReInit makes the two slice tables on its first run and empties them on later ones.
 */
#include "agent/counter/meter/MeterActiveX.h"

#include "agent/counter/meter/meter.h"

namespace korvex::agent::counter::meter {

namespace hmap = korvex::baselib::util::hmap;

namespace {

void EmptyOrMake(std::unique_ptr<hmap::IntIntLinkedMap>& t) {
  if (t) {
    t->Clear();
  } else {
    t = std::make_unique<hmap::IntIntLinkedMap>();
  }
}

void EmptyOrMake(std::unique_ptr<hmap::IntKeyLinkedMap<ActiveSlice>>& t) {
  if (t) {
    t->Clear();
  } else {
    t = std::make_unique<hmap::IntKeyLinkedMap<ActiveSlice>>(101, 0.75f);
  }
}

}  // namespace

// StatSliceSql and StatSliceHttpc stay null until the first ReInit, so a reader before that must
// check them.
MeterActiveX::MeterActiveX()
    : StatByOid(std::make_unique<hmap::IntIntLinkedMap>()),
      StatByGroup(std::make_unique<hmap::LinkedMap<int32_t>>(101, 0.75f)),
      StatByPOid(std::make_unique<hmap::LinkedMap<int32_t>>(101, 0.75f)),
      StatSql(std::make_unique<hmap::IntIntLinkedMap>()),
      StatHttpc(std::make_unique<hmap::IntIntLinkedMap>()) {}

void MeterActiveX::ReInit() {
  EmptyOrMake(StatByOid);
  EmptyOrMake(StatSql);
  EmptyOrMake(StatHttpc);
  // These two are replaced, not emptied, so a pointer to the old table does not outlive ReInit.
  StatByGroup = std::make_unique<hmap::LinkedMap<int32_t>>(101, 0.75f);
  StatByPOid = std::make_unique<hmap::LinkedMap<int32_t>>(101, 0.75f);
  EmptyOrMake(StatSliceSql);
  EmptyOrMake(StatSliceHttpc);
}

std::unique_ptr<MeterActiveX> GetInstanceMeterActiveX() { return std::make_unique<MeterActiveX>(); }

}  // namespace korvex::agent::counter::meter
