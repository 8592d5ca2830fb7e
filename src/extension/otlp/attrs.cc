/*
 * Finds a text among the attributes of a span or event by trying a list of keys in order, and
 * reads integers out of such texts. The lookups share one search, which answers with a reference
 * either into the attributes or to the caller's room, so a stored text need not be copied. The
 * getters per fact only pick the key list from the configuration. Those for events use the copying
 * form, and their results are combined into one exception.
 */
#include "extension/otlp/attrs.h"

#include <charconv>
#include <limits>
#include <utility>

#include "extension/otlp/otlp.h"

namespace korvex::extension::otlp {

namespace {
using korvex::agent::config::Config;
using korvex::agent::config::StringList;
}  // namespace

// The result may be room itself, so a second lookup with the same room wipes the text an earlier
// one returned.
const std::string& AttrByKeys(const Attributes& attrs, const StringList& keys, std::string& room) {
  using AnyValue = opentelemetry::proto::common::v1::AnyValue;
  // Clearing first makes room the empty answer for each path below that finds nothing, whatever an
  // earlier lookup left in it.
  room.clear();
  if (attrs.empty()) return room;
  for (const std::string& key : keys) {
    // Keys are the outer loop, so their order outranks the order of the attributes. Going
    // backwards meets the last of a repeated key first.
    for (int i = attrs.size() - 1; i >= 0; i--) {
      const auto& kv = attrs.Get(i);
      if (kv.key() != key) continue;
      switch (kv.value().value_case()) {
        // A key held without a value still ends the search, as an empty text; AttributeText would
        // give "<nil>" here.
        case AnyValue::VALUE_NOT_SET:
          return room;
        case AnyValue::kStringValue:
          return kv.value().string_value();
        default:
          // Other kinds have no stored text to refer to, so it is written out: the integer 503
          // becomes "503".
          room = AttributeText(kv.value());
          return room;
      }
    }
  }
  return room;
}

std::string GetAttrByKeys(const Attributes& attrs, const StringList& keys) {
  std::string room;
  const std::string& text = AttrByKeys(attrs, keys, room);
  // The addresses tell where the text lies: the local room can be moved out, while a text inside
  // attrs must be copied.
  return &text == &room ? std::move(room) : text;
}

std::string GetEventsByKeys(const Attributes& attrs, const StringList& keys) {
  return GetAttrByKeys(attrs, keys);
}

const std::string& GetDBConn(const Attributes& a, const Config& c, std::string& room) {
  return AttrByKeys(a, c.ConfOtel.OtelAttrDBConKeys, room);
}
const std::string& GetSqlQuery(const Attributes& a, const Config& c, std::string& room) {
  return AttrByKeys(a, c.ConfOtel.OtelAttrSqlKeys, room);
}
const std::string& GetHttpCallUrl(const Attributes& a, const Config& c, std::string& room) {
  return AttrByKeys(a, c.ConfOtel.OtelAttrHttpcKeys, room);
}
std::string GetHttpCallUrlPort(const Attributes& a, const Config& c) {
  return GetAttrByKeys(a, c.ConfOtel.OtelAttrHttpcPortKeys);
}
const std::string& GetHttpPath(const Attributes& a, const Config& c, std::string& room) {
  return AttrByKeys(a, c.ConfOtel.OtelAttrTxPathKeys, room);
}
const std::string& GetHttpUrl(const Attributes& a, const Config& c, std::string& room) {
  return AttrByKeys(a, c.ConfOtel.OtelAttrTxUrlKeys, room);
}
const std::string& GetHttpHost(const Attributes& a, const Config& c, std::string& room) {
  return AttrByKeys(a, c.ConfOtel.OtelAttrTxHostKeys, room);
}
const std::string& GetHttpMethod(const Attributes& a, const Config& c, std::string& room) {
  return AttrByKeys(a, c.ConfOtel.OtelAttrTxMethodKeys, room);
}
const std::string& GetHttpStatusCode(const Attributes& a, const Config& c, std::string& room) {
  return AttrByKeys(a, c.ConfOtel.OtelAttrTxStatusKeys, room);
}
const std::string& GetRemoteIP(const Attributes& a, const Config& c, std::string& room) {
  return AttrByKeys(a, c.ConfOtel.OtelAttrTxCIPKeys, room);
}
const std::string& GetError(const Attributes& a, const Config& c, std::string& room) {
  return AttrByKeys(a, c.ConfOtel.OtelAttrErrorKeys, room);
}
std::string GetEventsErrorType(const Attributes& a, const Config& c) {
  return GetEventsByKeys(a, c.ConfOtel.OtelEventsErrorKeys);
}
std::string GetEventsErrorMessage(const Attributes& a, const Config& c) {
  return GetEventsByKeys(a, c.ConfOtel.OtelEventsErrorMessageKeys);
}
std::string GetEventsErrorStack(const Attributes& a, const Config& c) {
  return GetEventsByKeys(a, c.ConfOtel.OtelEventsErrorStackKeys);
}
std::string GetEventsErrorEsc(const Attributes& a, const Config& c) {
  return GetEventsByKeys(a, c.ConfOtel.OtelEventsErrorEscKeys);
}

std::optional<korvex::baselib::util::exception::CustomException> GetEventError(const Events& events,
                                                                               const Config& c) {
  for (const auto& ev : events) {
    // The class name alone decides: an event with only a message is passed over, and events after
    // the first match are not read.
    std::string type = GetEventsErrorType(ev.attributes(), c);
    if (type.empty()) continue;
    return korvex::baselib::util::exception::CustomException(
        std::move(type), GetEventsErrorMessage(ev.attributes(), c),
        GetEventsErrorStack(ev.attributes(), c), GetEventsErrorEsc(ev.attributes(), c));
  }
  return std::nullopt;
}

std::optional<int64_t> ParseDecimal(std::string_view text) {
  int64_t v = 0;
  const char* end = text.data() + text.size();
  const char* from = text.data();
  // std::from_chars takes a minus sign but no plus, so a leading plus is stepped over here.
  if (from != end && *from == '+') from++;
  const auto res = std::from_chars(from, end, v);
  // The whole text must be used up: "12a" stops at the "a" and "1.5" at the point. A value beyond
  // 64 bits sets res.ec.
  if (res.ec != std::errc() || res.ptr != end || from == end) return std::nullopt;
  return v;
}

// A result of 0 can mean "0" or an unreadable text; ParseDecimal tells them apart.
int64_t DecimalOrZero(std::string_view text) { return ParseDecimal(text).value_or(0); }

int32_t Decimal32OrZero(std::string_view text) {
  const int64_t v = DecimalOrZero(text);
  // Checked before narrowing, as the cast alone would turn 4294967297 into 1.
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return 0;
  return static_cast<int32_t>(v);
}

}  // namespace korvex::extension::otlp
