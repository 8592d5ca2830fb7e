#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "baselib/io/DataInputX.h"
#include "baselib/lang/service/Service.h"

namespace korvex::baselib::lang::service {

// Error levels of a transaction.
inline constexpr uint8_t FATAL = 30;
inline constexpr uint8_t WARNING = 20;
inline constexpr uint8_t INFO = 10;
inline constexpr uint8_t NONE = 0;

// Service record types, the byte in front of an older service record.
inline constexpr uint8_t SERVICE_WAS = 1;
inline constexpr uint8_t SERVICE_APP = 2;
inline constexpr uint8_t SERVICE_WAS_2 = 3;

// HTTP method codes of TxRecord::HttpMethod.
inline constexpr uint8_t GET = 1;
inline constexpr uint8_t POST = 2;
inline constexpr uint8_t PUT = 3;
inline constexpr uint8_t DELETE = 4;
inline constexpr uint8_t PATCH = 5;
inline constexpr uint8_t OPTIONS = 6;
inline constexpr uint8_t HEAD = 7;
inline constexpr uint8_t TRACE = 8;

/// The code of an HTTP method name ("GET" is 1); nothing for a name outside the table.
std::optional<uint8_t> WebMethodName(std::string_view name);
/// The name of an HTTP method code (8 is "TRACE"); nothing for a code outside the table.
std::optional<std::string_view> WebMethodValue(uint8_t code);

/// Reads a type byte and the record of that type; another type byte raises korvex::Error.
std::unique_ptr<Service> ToObject(io::DataInputX& in);

}  // namespace korvex::baselib::lang::service
