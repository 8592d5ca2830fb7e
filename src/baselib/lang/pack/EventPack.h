#pragma once

#include <cstdint>
#include <string>

#include "baselib/lang/pack/AbstractPack.h"
#include "baselib/lang/pack/pack.h"
#include "baselib/lang/value/Value.h"
#include "baselib/util/hmap/StringKeyLinkedMap.h"

namespace korvex::baselib::lang::pack {

namespace value = korvex::baselib::lang::value;

/// Type 0x1400: an alert. Body: Level (one byte), Title (text), Message (text), the attribute
/// count (one byte), then each attribute in insertion order as text key and text value. Uuid,
/// Escalation, Status and Otype travel inside the attributes as "_uuid_", "_esca_", "_status_"
/// and "_otype_".
class EventPack final : public AbstractPack {
 public:
  /// The count byte's limit, the four written keys included.
  static constexpr int64_t MAX_ATTR = 255;

  int16_t GetPackType() const override { return PACK_EVENT; }
  /// First stores "_uuid_" (only when Uuid is set), "_esca_", "_status_" and "_otype_" into Attr,
  /// where they stay. At most MAX_ATTR attributes are written: the written keys always, the
  /// others in order while room is left. A value that is not a text is written as its text form,
  /// a null value as the empty text.
  void Write(io::DataOutputX& out) override;
  /// Reads the attributes into Attr, then moves the four written keys out of Attr into their
  /// fields; an absent key leaves its field unchanged.
  void Read(io::DataInputX& in) override;

  /// A new random UUID when Uuid is empty.
  void SetUuid();
  /// An estimate of the encoded size: 1 + Title + Message + 20 per attribute.
  int64_t Size() const;
  std::string ToString() const;

  std::string Uuid;
  bool Escalation = false;
  uint8_t Level = 0;
  std::string Title;
  std::string Message;
  int32_t Status = 0;
  int32_t Otype = 0;
  korvex::baselib::util::hmap::StringKeyLinkedMap<value::Value> Attr;
  int64_t Eid = 0;
};

}  // namespace korvex::baselib::lang::pack
