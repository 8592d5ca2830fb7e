#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/escaping.h"
#include "baselib/lang/value/TextValue.h"
#include "extension/otlp/otlp.h"

namespace korvex::extension::otlp {

namespace {
namespace common = opentelemetry::proto::common::v1;
namespace pack = korvex::baselib::lang::pack;
namespace value = korvex::baselib::lang::value;

// The shortest digits that read back as the same double.
std::string ShortestDouble(double d, std::chars_format fmt = std::chars_format::general) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, fmt);
  return std::string(buf, res.ptr);
}

// The plain form of a shortest scientific text: its digits, no more ("1.2345e+20" gives
// "123450000000000000000", not the double's exact expansion).
std::string PlainDigits(const std::string& sci) {
  const size_t sign = sci[0] == '-' ? 1 : 0;
  const size_t e = sci.find('e');
  std::string digits;
  for (size_t i = sign; i < e; i++) {
    if (sci[i] != '.') digits += sci[i];
  }
  int exp = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  const int point = exp + 1;  // digits before the decimal point
  std::string out = sign ? "-" : "";
  if (point <= 0) return out + "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  const auto p = static_cast<size_t>(point);
  if (p >= digits.size()) return out + digits + std::string(p - digits.size(), '0');
  return out + digits.substr(0, p) + "." + digits.substr(p);
}

// A JSON number: plain from 1e-6 up to below 1e21 (and 0), else the exponent form without
// leading zeros in the exponent. Infinities and NaN have no JSON form.
std::string JsonNumber(double d) {
  if (std::isnan(d)) return "json: unsupported value: NaN";
  if (std::isinf(d)) return std::string("json: unsupported value: ") + (d > 0 ? "+Inf" : "-Inf");
  const double a = std::fabs(d);
  if (a == 0) return ShortestDouble(d, std::chars_format::fixed);
  std::string s = ShortestDouble(d, std::chars_format::scientific);
  if (a >= 1e-6 && a < 1e21) return PlainDigits(s);
  // "1e-07" becomes "1e-7".
  const size_t e = s.find('e');
  if (e != std::string::npos && e + 2 < s.size()) {
    size_t digits = e + 2;
    while (digits + 1 < s.size() && s[digits] == '0') s.erase(digits, 1);
  }
  return s;
}

// Appends s as a JSON string. Runs of characters that need no escape go in at once.
void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr const char* kHex = "0123456789abcdef";
  out += '"';
  size_t from = 0;
  for (size_t i = 0; i < s.size(); i++) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') continue;
    out.append(s.data() + from, i - from);
    from = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out.append(s.data() + from, s.size() - from);
  out += '"';
}

// Key-value pairs by ascending key, as both text forms list a map.
std::vector<const common::KeyValue*> SortedPairs(const common::KeyValueList& list) {
  std::vector<const common::KeyValue*> pairs;
  pairs.reserve(static_cast<size_t>(list.values_size()));
  for (const auto& kv : list.values()) pairs.push_back(&kv);
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto* a, const auto* b) { return a->key() < b->key(); });
  return pairs;
}

void AppendJson(std::string& out, const common::AnyValue& v) {
  switch (v.value_case()) {
    case common::AnyValue::kStringValue:
      AppendJsonString(out, v.string_value());
      return;
    case common::AnyValue::kBoolValue:
      out += v.bool_value() ? "true" : "false";
      return;
    case common::AnyValue::kIntValue:
      out += std::to_string(v.int_value());
      return;
    case common::AnyValue::kDoubleValue:
      out += JsonNumber(v.double_value());
      return;
    case common::AnyValue::kBytesValue:
      AppendJsonString(out, absl::Base64Escape(v.bytes_value()));
      return;
    case common::AnyValue::kArrayValue: {
      out += '[';
      for (int i = 0; i < v.array_value().values_size(); i++) {
        if (i > 0) out += ',';
        AppendJson(out, v.array_value().values(i));
      }
      out += ']';
      return;
    }
    case common::AnyValue::kKvlistValue: {
      out += '{';
      bool first = true;
      for (const auto* kv : SortedPairs(v.kvlist_value())) {
        if (!first) out += ',';
        first = false;
        AppendJsonString(out, kv->key());
        out += ':';
        AppendJson(out, kv->value());
      }
      out += '}';
      return;
    }
    default:
      out += "null";
  }
}
}  // namespace

std::string AttributeText(const common::AnyValue& v) {
  switch (v.value_case()) {
    case common::AnyValue::kStringValue:
      return v.string_value();
    case common::AnyValue::kBoolValue:
      return v.bool_value() ? "true" : "false";
    case common::AnyValue::kIntValue:
      return std::to_string(v.int_value());
    case common::AnyValue::kDoubleValue: {
      const double d = v.double_value();
      if (std::isnan(d)) return "NaN";
      if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
      return ShortestDouble(d);
    }
    case common::AnyValue::kBytesValue: {
      std::string out = "[";
      for (size_t i = 0; i < v.bytes_value().size(); i++) {
        if (i > 0) out += " ";
        out += std::to_string(static_cast<unsigned char>(v.bytes_value()[i]));
      }
      return out + "]";
    }
    case common::AnyValue::kArrayValue: {
      std::string out = "[";
      for (int i = 0; i < v.array_value().values_size(); i++) {
        if (i > 0) out += " ";
        out += AttributeText(v.array_value().values(i));
      }
      return out + "]";
    }
    case common::AnyValue::kKvlistValue: {
      std::string out = "map[";
      bool first = true;
      for (const auto* kv : SortedPairs(v.kvlist_value())) {
        if (!first) out += " ";
        first = false;
        out += kv->key() + ":" + AttributeText(kv->value());
      }
      return out + "]";
    }
    default:
      return "<nil>";
  }
}

std::string AttributesJson(const google::protobuf::RepeatedPtrField<common::KeyValue>& attrs) {
  // The few attributes a span mostly has are sorted in place on the stack, by insertion, which
  // keeps equal keys in their order as std::stable_sort does without its buffer.
  constexpr size_t kFew = 16;
  const common::KeyValue* few[kFew];
  std::vector<const common::KeyValue*> many;
  const auto n = static_cast<size_t>(attrs.size());
  const common::KeyValue** first = few;
  if (n > kFew) {
    many.resize(n);
    first = many.data();
  }
  const std::span<const common::KeyValue*> pairs(first, n);
  size_t room = 2;
  for (size_t i = 0; i < n; i++) {
    pairs[i] = &attrs.Get(static_cast<int>(i));
    room += pairs[i]->key().size() + 4;
    if (pairs[i]->value().has_string_value()) room += pairs[i]->value().string_value().size();
  }
  const auto byKey = [](const auto* a, const auto* b) { return a->key() < b->key(); };
  if (n > kFew) {
    std::stable_sort(pairs.begin(), pairs.end(), byKey);
  } else {
    for (size_t i = 1; i < n; i++) {
      const common::KeyValue* kv = pairs[i];
      size_t j = i;
      for (; j > 0 && byKey(kv, pairs[j - 1]); j--) pairs[j] = pairs[j - 1];
      pairs[j] = kv;
    }
  }
  std::string out;
  out.reserve(room);
  out += '{';
  for (size_t i = 0; i < pairs.size(); i++) {
    // Of a repeated key the last one stands.
    if (i + 1 < pairs.size() && pairs[i + 1]->key() == pairs[i]->key()) continue;
    if (out.size() > 1) out += ',';
    AppendJsonString(out, pairs[i]->key());
    out += ':';
    AppendJson(out, pairs[i]->value());
  }
  out += '}';
  return out;
}

std::string BodyText(const common::AnyValue& v) {
  switch (v.value_case()) {
    case common::AnyValue::kStringValue:
      return v.string_value();
    case common::AnyValue::kBytesValue:
      return absl::Base64Escape(v.bytes_value());
    case common::AnyValue::VALUE_NOT_SET:
      return std::string();
    default: {
      std::string out;
      AppendJson(out, v);
      return out;
    }
  }
}

std::string HexId(std::string_view id) {
  std::string out;
  HexIdTo(out, id);
  return out;
}

bool AllZeroId(std::string_view id) {
  uint64_t any = 0;
  size_t i = 0;
  for (; i + 8 <= id.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, id.data() + i, 8);
    any |= w;
  }
  for (; i < id.size(); i++) any |= static_cast<unsigned char>(id[i]);
  return any == 0;
}

void HexIdTo(std::string& out, std::string_view id) {
  out.clear();
  if (AllZeroId(id)) return;
  // Both digits of each byte value, written two at a time.
  static constexpr auto kPairs = [] {
    std::array<char, 512> t{};
    constexpr const char* hex = "0123456789abcdef";
    for (size_t b = 0; b < 256; b++) {
      t[2 * b] = hex[b >> 4];
      t[2 * b + 1] = hex[b & 15];
    }
    return t;
  }();
  out.resize(id.size() * 2);
  char* o = out.data();
  for (unsigned char c : id) {
    std::memcpy(o, &kPairs[2 * c], 2);
    o += 2;
  }
}

int64_t CreateMtid(std::string_view traceId) {
  if (traceId.size() != 32) return 0;
  const std::string_view low = traceId.substr(16);
  uint64_t v = 0;
  auto res = std::from_chars(low.data(), low.data() + low.size(), v, 16);
  if (res.ec != std::errc() || res.ptr != low.data() + low.size()) return 0;
  return static_cast<int64_t>(v);
}

void SetLogPack(pack::LogSinkPack& p, const opentelemetry::proto::logs::v1::LogRecord& r,
                std::span<const LogTag> after, std::vector<LogTag>& room) {
  // Records without a file or ids (most of them) share one empty text; never destroyed, as
  // workers may still convert during exit.
  static const auto* empty = new std::shared_ptr<value::Value>(value::NewTextValue(std::string()));
  const auto text = [](std::string s) -> std::shared_ptr<value::Value> {
    return s.empty() ? *empty : value::NewTextValue(std::move(s));
  };
  size_t n = 0;
  const auto put = [&](std::string_view key, std::shared_ptr<value::Value> v) {
    if (n == room.size()) room.emplace_back();
    room[n].first.assign(key);
    room[n].second = std::move(v);
    n++;
  };
  std::shared_ptr<value::Value> file = *empty;
  for (const auto& kv : r.attributes()) {
    auto v = text(AttributeText(kv.value()));
    if (kv.key() == "log.file.name") file = v;
    put(kv.key(), std::move(v));
  }
  put("file", std::move(file));
  put("traceID", text(HexId(r.trace_id())));
  put("spanID", text(HexId(r.span_id())));
  for (const auto& [key, v] : after) put(key, v);
  // The tags in one step, as a Put of each would leave them (a repeated name keeps its first
  // place): a pack that held the same names keeps its entries.
  p.Tags.Assign(std::span<const LogTag>(room.data(), n));
  for (size_t i = 0; i < n; i++) room[i].second.reset();

  // What a pack used before may hold, as a new pack holds it.
  p.Pcode = 0;
  p.Oid = 0;
  p.Okind = 0;
  p.Onode = 0;
  p.ReuseMark = 0;
  p.From = pack::LogSinkPack::Origin::kOther;
  p.Line = 0;
  p.TagHash = 0;
  if (!p.Fields.IsEmpty()) p.Fields.Clear();

  p.Time = static_cast<int64_t>(r.time_unix_nano() / 1000000);
  p.Category = "otel_log";
  if (r.body().value_case() == common::AnyValue::kStringValue) {
    p.Content.assign(r.body().string_value());  // into the room the pack has
  } else {
    p.Content = BodyText(r.body());
  }
}

}  // namespace korvex::extension::otlp
