#pragma once

#include <google/protobuf/descriptor.h>

#include <cstdint>
#include <span>
#include <vector>

namespace korvex::extension::otlp {

/// Whether bytes parse as a message of one type, answered as the type's generated parser answers
/// them, without making the message: the receiver checks a request so before it queues it, and
/// only its worker parses it. A parse makes every nested message and text of a request, which
/// takes several times as long as this walk over its fields. Made once per type, from the
/// type's descriptor; a type with groups or maps among its fields is not covered (refused as a
/// broken invariant), as OTLP's have none.
class WireCheck {
 public:
  explicit WireCheck(const google::protobuf::Descriptor& type);

  bool Parses(std::span<const uint8_t> bytes) const;

 private:
  // What the parser checks in a length-delimited field of a number: nothing (bytes, an unknown
  // number, a number of another kind), packed numbers, a text, a message. Every other wire type
  // is checked alike whatever the number: the parser takes a number with another wire type than
  // its own as an unknown field, and no OTLP number is a group.
  enum class Kind : uint8_t { kBytes, kPackedVarints, kPacked64, kPacked32, kText, kMessage };
  struct Field {
    Kind kind = Kind::kBytes;
    uint32_t type = 0;  // kMessage: its index in types_
  };
  using Fields = std::vector<Field>;  // by field number

  uint32_t add(const google::protobuf::Descriptor& type);
  bool holds(const Field& f, const uint8_t* p, size_t n, int depth) const;
  const uint8_t* walk(const uint8_t* p, const uint8_t* end, const Fields* type, int depth,
                      uint32_t group) const;

  std::vector<Fields> types_;
  std::vector<const google::protobuf::Descriptor*> made_;  // by index in types_
};

}  // namespace korvex::extension::otlp
