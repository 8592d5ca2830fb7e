#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct sockaddr_storage;

// IPv4 addresses as 32-bit integers (most significant byte first), 4-byte sequences and dotted
// texts.
namespace korvex::baselib::util::iputil {

/// "0.0.0.0" for an empty sequence; otherwise the first four bytes (missing ones as 0) dotted.
std::string ToString(std::span<const uint8_t> ip);
std::string ToStringInt(int32_t ip);
std::string ToStringFrInt(int32_t ip);
/// The first four bytes as one integer; 0 when fewer than four are given.
int32_t ToInt(std::span<const uint8_t> ip);
/// Four bytes of a dotted text; each piece that does not parse leaves its byte 0, anything but four
/// pieces gives four zero bytes.
std::array<uint8_t, 4> ToBytes(std::string_view ip);
/// The non-loopback addresses (IPv4 and IPv6) of the interfaces that are up, joined by ",";
/// the empty text when the interfaces cannot be listed.
std::string GetIPsToString();
/// The host's name, or nothing when the system cannot give it.
std::optional<std::string> HostName();
/// "address:port" of an IPv4 or IPv6 socket address (":0" for any other family).
std::string AddressText(const sockaddr_storage& ss);

}  // namespace korvex::baselib::util::iputil
