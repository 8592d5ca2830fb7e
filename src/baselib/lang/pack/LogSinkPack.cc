/*
 * Moves one log record to and from bytes and ties its tag hash to its tags. A TagHash of 0 stands
 * for "not computed": TransferOidToTag sets it after adding a tag, and the next Write fills it in.
 * GetContentBytes and SetContentBytes handle a separate small block with only the content and
 * line.
 */
#include "baselib/lang/pack/LogSinkPack.h"

#include <utility>

#include "baselib/lang/pack/TaggedPack.h"
#include "baselib/lang/value/value.h"
#include "baselib/util/hash/hash.h"

namespace korvex::baselib::lang::pack {

namespace {

constexpr uint8_t CONTENT_BLOCK = 1;
constexpr uint8_t WITH_FIELDS = 1;

// Byte 80 and a map body into `map`; any other byte leaves it empty and nothing more is read.
void ReadMapOrEmpty(io::DataInputX& in, value::MapValue& map) {
  // Clearing comes first so that old entries neither mix with those read nor stay when the byte is
  // not a map.
  map.Clear();
  if (in.ReadByte() == value::VALUE_MAP) map.Read(in);
}

}  // namespace

void LogSinkPack::Write(io::DataOutputX& out) {
  AbstractPack::Write(out);
  out.WriteByte(0).WriteText(Category);
  // TagHash may be filled in here, so Write can change the pack.
  detail::WriteHashedTags(out, Tags, TagHash);
  out.WriteDecimal(Line).WriteText(Content);
  if (Fields.IsEmpty()) {
    out.WriteByte(0);
    return;
  }
  out.WriteByte(WITH_FIELDS);
  value::WriteMapValue(out, Fields);
}

void LogSinkPack::Read(io::DataInputX& in) {
  AbstractPack::Read(in);
  // The mark vouches for the category, tags, hash and fields about to be replaced, so it is
  // dropped before they are touched.
  ReuseMark = 0;
  (void)in.ReadByte();  // version
  Category = in.ReadText();
  TagHash = in.ReadDecimal();
  ReadMapOrEmpty(in, Tags);
  Line = in.ReadDecimal();
  Content = in.ReadText();
  if (in.ReadByte() == WITH_FIELDS) ReadMapOrEmpty(in, Fields);
}

std::vector<uint8_t> LogSinkPack::ResetTagHash() {
  std::vector<uint8_t> bytes = detail::TagBytes(Tags);
  // The hash covers the very bytes returned, the leading map byte included, so a caller gets both
  // from one encoding.
  TagHash = korvex::baselib::util::hash::Hash64(bytes);
  return bytes;
}

std::vector<uint8_t> LogSinkPack::GetTabAsBytes() const { return detail::TagBytes(Tags); }

std::vector<uint8_t> LogSinkPack::GetContentBytes() const {
  io::DataOutputX out;
  out.WriteByte(CONTENT_BLOCK).WriteText(Content).WriteDecimal(Line);
  return out.TakeByteArray();
}

void LogSinkPack::SetContentBytes(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  io::DataInputX in(bytes);
  try {
    if (in.ReadByte() != CONTENT_BLOCK) return;
    Content = in.ReadText();
    Line = in.ReadDecimal();
  } catch (const std::exception&) {
    // A cut block keeps what was read before the cut.
  }
}

void LogSinkPack::TransferOidToTag() {
  const std::pair<const char*, int32_t> ids[] = {{"oid", Oid}, {"okind", Okind}, {"onode", Onode}};
  for (const auto& [key, id] : ids) {
    // An id of 0 counts as unset, and an existing tag wins over the id. A pass that adds nothing
    // leaves hash and mark alone, so calling this twice does no harm.
    if (id == 0 || Tags.ContainsKey(key)) continue;
    Tags.PutLong(key, id);
    TagHash = 0;
    ReuseMark = 0;
  }
}

std::string LogSinkPack::ToString() const {
  return detail::LineText({"LogSinkPack ", AbstractPack::ToString(), " [category=", Category,
                           ", tagHash=", std::to_string(TagHash), ", tags=", Tags.ToString(),
                           ", content=", Content, ", fields=", Fields.ToString(), "]"});
}

}  // namespace korvex::baselib::lang::pack
