#include "extension/otlp/WireCheck.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/stubs/common.h>

#include <climits>
#include <string>

#include "error/Error.h"

namespace korvex::extension::otlp {

namespace {
using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// Field numbers a table holds; OTLP's stay below 20.
constexpr int kMaxNumber = 4096;

// The rules below are the generated parser's (protobuf 3.21), field by field: a tag is a varint
// of at most 5 bytes, its value taken modulo 2^32; any other varint has at most 10 bytes; a
// length has at most 5, the fifth below 8, and fits in what its message has left; a field ends
// within its message, and a message at its length (a 0 tag or an end-group tag inside it fails
// the parse).
const uint8_t* ReadTag(const uint8_t* p, const uint8_t* end, uint32_t& tag) {
  uint32_t v = 0;
  for (int i = 0; i < 5 && p < end; i++) {
    const uint8_t b = *p++;
    v |= uint32_t{b & 0x7Fu} << (7 * i);
    if (b < 0x80) {
      tag = v;
      return p;
    }
  }
  return nullptr;
}

const uint8_t* SkipVarint(const uint8_t* p, const uint8_t* end) {
  for (int i = 0; i < 10 && p < end; i++) {
    if (*p++ < 0x80) return p;
  }
  return nullptr;
}

const uint8_t* ReadLength(const uint8_t* p, const uint8_t* end, size_t& length) {
  uint32_t v = 0;
  for (int i = 0; i < 5 && p < end; i++) {
    const uint8_t b = *p++;
    if (i == 4 && b >= 8) return nullptr;
    v |= uint32_t{b & 0x7Fu} << (7 * i);
    if (b < 0x80) {
      // The parser refuses lengths this near INT_MAX, whatever follows.
      if (v > INT_MAX - 16 || v > static_cast<size_t>(end - p)) return nullptr;
      length = v;
      return p;
    }
  }
  return nullptr;
}

const uint8_t* SkipFixed(const uint8_t* p, const uint8_t* end, size_t n) {
  return static_cast<size_t>(end - p) >= n ? p + n : nullptr;
}

// Packed varints fill their length exactly.
bool PackedVarintsFill(const uint8_t* p, const uint8_t* end) {
  while (p != nullptr && p < end) p = SkipVarint(p, end);
  return p == end;
}
}  // namespace

WireCheck::WireCheck(const Descriptor& type) { add(type); }

uint32_t WireCheck::add(const Descriptor& type) {
  for (uint32_t i = 0; i < made_.size(); i++) {
    if (made_[i] == &type) return i;
  }
  const auto index = static_cast<uint32_t>(types_.size());
  types_.emplace_back();
  made_.push_back(&type);
  Fields fields;
  for (int i = 0; i < type.field_count(); i++) {
    const FieldDescriptor& f = *type.field(i);
    if (f.number() > kMaxNumber || f.is_map()) {
      throw korvex::Error("no wire check for field " + f.full_name());
    }
    Field field;
    switch (f.type()) {
      case FieldDescriptor::TYPE_INT32:
      case FieldDescriptor::TYPE_INT64:
      case FieldDescriptor::TYPE_UINT32:
      case FieldDescriptor::TYPE_UINT64:
      case FieldDescriptor::TYPE_SINT32:
      case FieldDescriptor::TYPE_SINT64:
      case FieldDescriptor::TYPE_BOOL:
      case FieldDescriptor::TYPE_ENUM:
        if (f.is_packable()) field.kind = Kind::kPackedVarints;
        break;
      case FieldDescriptor::TYPE_FIXED64:
      case FieldDescriptor::TYPE_SFIXED64:
      case FieldDescriptor::TYPE_DOUBLE:
        if (f.is_packable()) field.kind = Kind::kPacked64;
        break;
      case FieldDescriptor::TYPE_FIXED32:
      case FieldDescriptor::TYPE_SFIXED32:
      case FieldDescriptor::TYPE_FLOAT:
        if (f.is_packable()) field.kind = Kind::kPacked32;
        break;
      case FieldDescriptor::TYPE_BYTES:
        break;
      case FieldDescriptor::TYPE_STRING:
        // Only proto3 texts fail the parse when they are not UTF-8.
        if (type.file()->syntax() == FileDescriptor::SYNTAX_PROTO3) field.kind = Kind::kText;
        break;
      case FieldDescriptor::TYPE_MESSAGE:
        field.kind = Kind::kMessage;
        field.type = add(*f.message_type());
        break;
      default:  // groups
        throw korvex::Error("no wire check for field " + f.full_name());
    }
    const auto number = static_cast<size_t>(f.number());
    if (fields.size() <= number) fields.resize(number + 1);
    fields[number] = field;
  }
  types_[index] = std::move(fields);
  return index;
}

bool WireCheck::Parses(std::span<const uint8_t> bytes) const {
  const uint8_t* end = bytes.data() + bytes.size();
  return walk(bytes.data(), end, &types_[0],
              google::protobuf::io::CodedInputStream::GetDefaultRecursionLimit(), 0) == end;
}

// Whether the n bytes from p hold what the field's number stands for.
bool WireCheck::holds(const Field& f, const uint8_t* p, size_t n, int depth) const {
  switch (f.kind) {
    case Kind::kBytes:
      return true;
    case Kind::kPackedVarints:
      return PackedVarintsFill(p, p + n);
    case Kind::kPacked64:
      return n % 8 == 0;
    case Kind::kPacked32:
      return n % 4 == 0;
    case Kind::kText:
      return google::protobuf::internal::IsStructurallyValidUTF8(reinterpret_cast<const char*>(p),
                                                                 static_cast<int>(n));
    case Kind::kMessage:
      return depth > 0 && walk(p, p + n, &types_[f.type], depth - 1, 0) == p + n;
  }
  return false;
}

// Walks the fields from p: a message's (type) up to end, or an unknown group's (type null, group
// its number) up to its end-group tag. Returns where they end, or null where the parser fails.
// depth is what the parser's recursion limit leaves for messages and groups inside.
const uint8_t* WireCheck::walk(const uint8_t* p, const uint8_t* end, const Fields* type, int depth,
                               uint32_t group) const {
  while (p < end) {
    uint32_t tag = 0;
    p = ReadTag(p, end, tag);
    if (p == nullptr) return nullptr;
    const uint32_t number = tag >> 3;
    const uint32_t wire = tag & 7;
    if (tag == 0 || wire == 4) return group != 0 && number == group && wire == 4 ? p : nullptr;
    if (number == 0) return nullptr;
    size_t n = 0;
    switch (wire) {
      case 0:
        p = SkipVarint(p, end);
        break;
      case 1:
        p = SkipFixed(p, end, 8);
        break;
      case 2:
        p = ReadLength(p, end, n);
        if (p == nullptr) return nullptr;
        if (type != nullptr && number < type->size() && !holds((*type)[number], p, n, depth)) {
          return nullptr;
        }
        p += n;
        break;
      case 3:
        p = depth > 0 ? walk(p, end, nullptr, depth - 1, number) : nullptr;
        break;
      case 5:
        p = SkipFixed(p, end, 4);
        break;
      default:
        return nullptr;
    }
    if (p == nullptr) return nullptr;
  }
  // A group not ended before its message's end fails.
  return group == 0 ? p : nullptr;
}

}  // namespace korvex::extension::otlp
