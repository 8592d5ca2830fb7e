/*
 * Converts IPv4 addresses between 32-bit integers, byte sequences and dotted texts, and puts host
 * and socket addresses into text. The first byte of an address is the most significant one
 * throughout, so integers are split into bytes and share ToString's formatting. Malformed input to
 * the conversions gives zeros instead of an error, so a caller cannot tell it from a real 0.0.0.0.
 * The functions keep no state between calls.
 */
#include "baselib/util/iputil/iputil.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <vector>

#include "baselib/util/stringutil/stringutil.h"

namespace korvex::baselib::util::iputil {

std::string ToString(std::span<const uint8_t> ip) {
  if (ip.empty()) return "0.0.0.0";
  std::string out;
  for (size_t i = 0; i < 4; ++i) {
    if (i > 0) out.push_back('.');
    out.append(std::to_string(i < ip.size() ? ip[i] : 0));
  }
  return out;
}

std::string ToStringInt(int32_t ip) {
  // Splits the bit pattern, not the signed number: -1062731775 is 0xC0A80001 and gives
  // 192.168.0.1.
  const auto u = static_cast<uint32_t>(ip);
  const uint8_t bytes[4] = {static_cast<uint8_t>(u >> 24), static_cast<uint8_t>(u >> 16),
                            static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u)};
  return ToString(bytes);
}

std::string ToStringFrInt(int32_t ip) { return ToStringInt(ip); }

int32_t ToInt(std::span<const uint8_t> ip) {
  if (ip.size() < 4) return 0;
  // Each byte is widened to unsigned before its shift; as a promoted int, 192 << 24 would not fit
  // the sign.
  const uint32_t u = uint32_t{ip[0]} << 24 | uint32_t{ip[1]} << 16 | uint32_t{ip[2]} << 8 | ip[3];
  return static_cast<int32_t>(u);
}

std::array<uint8_t, 4> ToBytes(std::string_view ip) {
  std::array<uint8_t, 4> out{};
  if (ip.empty()) return out;
  // Nearly every client address is four pieces of one to three digits: read in one pass, with
  // the bytes the pieces' decimals give below. Anything else takes the way below.
  size_t dots = 0;
  unsigned v = 0;
  // Digits of the current piece. A fourth digit or a dot without a digit before it ends the quick
  // pass.
  int digits = 0;
  bool plain = true;
  for (const char c : ip) {
    if (c >= '0' && c <= '9' && digits < 3) {
      v = v * 10 + static_cast<unsigned>(c - '0');
      ++digits;
    } else if (c == '.' && digits > 0 && dots < 3) {
      // Keeps the low eight bits, so "300" is stored as 44. The slower way must give the same
      // byte.
      out[dots++] = static_cast<uint8_t>(v);
      v = 0;
      digits = 0;
    } else {
      plain = false;
      break;
    }
  }
  // The last piece has no dot after it, so it is stored here. "10.0.0" also ends plain, but with
  // two dots, and goes on below.
  if (plain && dots == 3 && digits > 0) {
    out[3] = static_cast<uint8_t>(v);
    return out;
  }
  // The quick pass may have stored leading bytes before it gave up; the early returns below must
  // answer four zeros.
  out = {};
  // Cut in place: every request's client address comes through here.
  std::array<std::string_view, 4> pieces;
  size_t n = 0;
  for (size_t from = 0;;) {
    const size_t dot = ip.find('.', from);
    // Tested before storing, so a fifth piece as in "1.2.3.4.5" cannot run past the array.
    if (n == pieces.size()) return out;
    pieces[n++] = ip.substr(from, dot == std::string_view::npos ? dot : dot - from);
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  if (n != pieces.size()) return out;
  // The unsigned casts wrap the parsed number: "1000" gives 232 and "-1" gives 255.
  for (size_t i = 0; i < 4; ++i) {
    // An unparsable piece reads as 0, so its byte stays 0 either way.
    out[i] = static_cast<uint8_t>(static_cast<uint64_t>(stringutil::ParseInt64(pieces[i])));
  }
  return out;
}

std::string GetIPsToString() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  // getifaddrs lists all links first, then the addresses by family; group the addresses by
  // interface in the order the links come.
  std::vector<std::string> names;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    bool seen = false;
    for (const auto& n : names) seen = seen || n == a->ifa_name;
    if (!seen) names.emplace_back(a->ifa_name);
  }
  std::string out;
  for (const auto& name : names) {
    for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      // An interface may be listed without an address, so the null test must come before the
      // family is read.
      if (a->ifa_name == nullptr || name != a->ifa_name || a->ifa_addr == nullptr) continue;
      if ((a->ifa_flags & IFF_UP) == 0) continue;
      char text[INET6_ADDRSTRLEN] = {};
      if (a->ifa_addr->sa_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        if ((ntohl(sin->sin_addr.s_addr) >> 24) == 127) continue;
        if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text)) == nullptr) continue;
      } else if (a->ifa_addr->sa_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
        if (IN6_IS_ADDR_LOOPBACK(&sin6->sin6_addr)) continue;
        if (inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof(text)) == nullptr) continue;
      } else {
        // Link-layer entries and other families have no IP text.
        continue;
      }
      if (!out.empty()) out.push_back(',');
      out.append(text);
    }
  }
  // Both passes read the list, so it is freed only after the last one.
  freeifaddrs(list);
  return out;
}

std::optional<std::string> HostName() {
  // One byte more than gethostname may fill, and zeroed, so a cut-off name still ends in a zero.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return std::string(buf);
}

std::string AddressText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {0};
  int port = 0;
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
  }
  // An IPv6 address gets no brackets: port 65535 on ::1 reads "::1:65535".
  return std::string(host) + ":" + std::to_string(port);
}

}  // namespace korvex::baselib::util::iputil
