/*
 * Writes and reads a list of text records behind the common pack header, as a decimal count and
 * then Div, Hash and Text of each record in list order.
 */
#include "baselib/lang/pack/TextPack.h"

#include <iterator>
#include <utility>

#include "baselib/lang/pack/pack.h"

namespace korvex::baselib::lang::pack {

namespace {
// Div, Hash and at least the text's length byte.
constexpr int64_t MIN_RECORD_SIZE = 6;
}  // namespace

void TextPack::Write(io::DataOutputX& out) {
  AbstractPack::Write(out);
  out.WriteDecimal(static_cast<int64_t>(records.size()));
  for (const TextRec& r : records) out.WriteByte(r.Div).WriteInt(r.Hash).WriteText(r.Text);
}

void TextPack::Read(io::DataInputX& in) {
  AbstractPack::Read(in);
  const int64_t n = in.CheckedCount(in.ReadDecimal(), MIN_RECORD_SIZE);
  // Filled aside and moved in at the end, so a read that throws halfway leaves the pack's old
  // records in place.
  std::vector<TextRec> recs;
  for (int64_t i = 0; i < n; i++) {
    TextRec& r = recs.emplace_back();
    r.Div = in.ReadByte();
    r.Hash = in.ReadInt();
    r.Text = in.ReadText();
  }
  records = std::move(recs);
}

void TextPack::AddTexts(std::vector<TextRec> recs) {
  if (records.empty()) {
    records = std::move(recs);
    return;
  }
  records.insert(records.end(), std::make_move_iterator(recs.begin()),
                 std::make_move_iterator(recs.end()));
}

}  // namespace korvex::baselib::lang::pack
