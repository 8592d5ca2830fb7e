#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/config/Config.h"
#include "baselib/util/exception/CustomException.h"
#include "opentelemetry/proto/common/v1/common.pb.h"
#include "opentelemetry/proto/trace/v1/trace.pb.h"

// Facts of a span looked up by configurable key lists: the first listed key a span carries wins.
namespace korvex::extension::otlp {

using Attributes = google::protobuf::RepeatedPtrField<opentelemetry::proto::common::v1::KeyValue>;
using Events = google::protobuf::RepeatedPtrField<opentelemetry::proto::trace::v1::Span::Event>;

/// The text (AttributeText) of the first key of keys that attrs hold, even when it is empty;
/// a key given twice in attrs counts with its last value. "" when no key is held.
std::string GetAttrByKeys(const Attributes& attrs, const korvex::agent::config::StringList& keys);
/// The same without copying a text value: the text held in attrs, else the text written into
/// room (or an empty text); valid while attrs and room are.
const std::string& AttrByKeys(const Attributes& attrs,
                              const korvex::agent::config::StringList& keys, std::string& room);
/// The same for the attributes of a span event.
std::string GetEventsByKeys(const Attributes& attrs, const korvex::agent::config::StringList& keys);

/// AttrByKeys over the configuration's key list for each fact, with its room.
const std::string& GetDBConn(const Attributes& a, const korvex::agent::config::Config& c,
                             std::string& room);
const std::string& GetSqlQuery(const Attributes& a, const korvex::agent::config::Config& c,
                               std::string& room);
const std::string& GetHttpCallUrl(const Attributes& a, const korvex::agent::config::Config& c,
                                  std::string& room);
const std::string& GetHttpPath(const Attributes& a, const korvex::agent::config::Config& c,
                               std::string& room);
const std::string& GetHttpUrl(const Attributes& a, const korvex::agent::config::Config& c,
                              std::string& room);
const std::string& GetHttpHost(const Attributes& a, const korvex::agent::config::Config& c,
                               std::string& room);
const std::string& GetHttpMethod(const Attributes& a, const korvex::agent::config::Config& c,
                                 std::string& room);
const std::string& GetHttpStatusCode(const Attributes& a, const korvex::agent::config::Config& c,
                                     std::string& room);
const std::string& GetRemoteIP(const Attributes& a, const korvex::agent::config::Config& c,
                               std::string& room);
const std::string& GetError(const Attributes& a, const korvex::agent::config::Config& c,
                            std::string& room);
/// GetAttrByKeys over the configuration's key list for each fact.
std::string GetHttpCallUrlPort(const Attributes& a, const korvex::agent::config::Config& c);
std::string GetEventsErrorType(const Attributes& a, const korvex::agent::config::Config& c);
std::string GetEventsErrorMessage(const Attributes& a, const korvex::agent::config::Config& c);
std::string GetEventsErrorStack(const Attributes& a, const korvex::agent::config::Config& c);
std::string GetEventsErrorEsc(const Attributes& a, const korvex::agent::config::Config& c);

/// The exception of the first event that names a class; none when no event does.
std::optional<korvex::baselib::util::exception::CustomException> GetEventError(
    const Events& events, const korvex::agent::config::Config& c);

/// A decimal integer, or none.
std::optional<int64_t> ParseDecimal(std::string_view text);
/// A decimal integer; 0 for any other text.
int64_t DecimalOrZero(std::string_view text);
/// A decimal integer within 32 bits; 0 for any other text.
int32_t Decimal32OrZero(std::string_view text);

}  // namespace korvex::extension::otlp
