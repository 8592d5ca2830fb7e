/*
 * Encodes and decodes an alert whose Uuid, Escalation, Status and Otype travel as text attributes.
 * Write emits the header, copies these fields into Attr, then emits the plain fields and the count
 * with its pairs; Read fills Attr from the pairs and then moves the four keys back into the
 * fields. Both directions therefore change Attr, and the key names and field order must agree
 * between them.
 */
#include "baselib/lang/pack/EventPack.h"

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "baselib/lang/value/TextValue.h"
#include "baselib/util/stringutil/stringutil.h"
#include "baselib/util/uuidutil/uuidutil.h"

namespace korvex::baselib::lang::pack {

namespace {

constexpr std::string_view UUID_KEY = "_uuid_";
constexpr std::string_view ESCA_KEY = "_esca_";
constexpr std::string_view STATUS_KEY = "_status_";
constexpr std::string_view OTYPE_KEY = "_otype_";

bool IsWrittenKey(std::string_view k) {
  return k == UUID_KEY || k == ESCA_KEY || k == STATUS_KEY || k == OTYPE_KEY;
}

std::string TextOf(const std::shared_ptr<value::Value>& v) { return v ? v->ToString() : ""; }

}  // namespace

void EventPack::Write(io::DataOutputX& out) {
  AbstractPack::Write(out);
  if (!Uuid.empty()) Attr.Put(std::string(UUID_KEY), value::NewTextValue(Uuid));
  Attr.Put(std::string(ESCA_KEY), value::NewTextValue(Escalation ? "true" : "false"));
  Attr.Put(std::string(STATUS_KEY), value::NewTextValue(std::to_string(Status)));
  Attr.Put(std::string(OTYPE_KEY), value::NewTextValue(std::to_string(Otype)));

  out.WriteByte(Level).WriteText(Title).WriteText(Message);

  std::vector<std::pair<std::string, std::string>> entries;
  // Counted from Attr and not assumed to be four: _uuid_ is absent when Uuid is empty, unless the
  // caller put that key there.
  int64_t written_keys = 0;
  Attr.Visit([&](int64_t count) { entries.reserve(static_cast<size_t>(count)); },
             [&](const auto& e) {
               if (IsWrittenKey(e.GetKey())) ++written_keys;
               entries.emplace_back(e.GetKey(), TextOf(e.GetValue()));
             });
  // The collector reads exactly the count byte's number of pairs, so the count must match what
  // follows; the written keys keep their room so the event's own fields always arrive.
  const int64_t room_for_others = MAX_ATTR - written_keys;
  const auto total = static_cast<int64_t>(entries.size());
  // With 400 own attributes and a uuid, total is 404 and n is 255; room_for_others is 251, and 251
  // plus the 4 written keys gives 255 pairs.
  const int64_t n = total < MAX_ATTR ? total : MAX_ATTR;
  out.WriteByte(static_cast<uint8_t>(n));
  int64_t others = 0;
  for (const auto& [k, v] : entries) {
    if (!IsWrittenKey(k)) {
      // Skips instead of stopping, because written keys may still come later in the order.
      if (others == room_for_others) continue;
      ++others;
    }
    out.WriteText(k).WriteText(v);
  }
}

void EventPack::Read(io::DataInputX& in) {
  AbstractPack::Read(in);
  Level = in.ReadByte();
  Title = in.ReadText();
  Message = in.ReadText();
  // One byte bounds the loop; nothing is sized from it.
  const int n = in.ReadByte();
  for (int i = 0; i < n; ++i) {
    std::string k = in.ReadText();
    // A repeated key replaces the earlier value, so Attr can end up with fewer than n new entries.
    Attr.Put(std::move(k), value::NewTextValue(in.ReadText()));
  }
  auto take = [&](std::string_view key, auto&& apply) {
    const auto r = Attr.Remove(key);
    if (r.HasValue()) apply(TextOf(r.Get()));
  };
  take(ESCA_KEY, [&](const std::string& v) { Escalation = v == "true"; });
  take(UUID_KEY, [&](std::string v) { Uuid = std::move(v); });
  // Text that is no 32-bit number, such as abc or 4294967296, sets the field to 0.
  take(OTYPE_KEY,
       [&](const std::string& v) { Otype = korvex::baselib::util::stringutil::ParseInt32(v); });
  take(STATUS_KEY,
       [&](const std::string& v) { Status = korvex::baselib::util::stringutil::ParseInt32(v); });
}

void EventPack::SetUuid() {
  if (Uuid.empty()) Uuid = korvex::baselib::util::uuidutil::Generate();
}

int64_t EventPack::Size() const {
  return 1 + static_cast<int64_t>(Title.size()) + static_cast<int64_t>(Message.size()) +
         20 * Attr.Size();
}

std::string EventPack::ToString() const {
  return "ALERT " + AbstractPack::ToString() + " " + std::to_string(Level) + " " + Title + " " +
         Message + " " + Attr.ToString() + " ";
}

}  // namespace korvex::baselib::lang::pack
