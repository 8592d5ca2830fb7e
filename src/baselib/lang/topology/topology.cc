/*
 * Turns socket address texts into the listen and outgoing endpoints of a node and serialises them.
 * getIPPORT splits a text, ParsePort reads its port, and CreateLINK resolves the host to the four
 * bytes that a link keeps. AddOutter looks up the local end among the listen links, so AddListen
 * has to run first for accepted connections to be recognised.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

#include "baselib/io/DataOutputX.h"
#include "baselib/lang/topology/IPO.h"
#include "baselib/lang/topology/LINK.h"
#include "baselib/lang/topology/NODE.h"
#include "baselib/util/hash/hash.h"

namespace korvex::baselib::lang::topology {
namespace {

namespace hmap = korvex::baselib::util::hmap;

// Only AddListen and AddOutter fill these sets, and only with LINK objects, so the cast does not
// give null and WriteLinks may dereference each entry.
std::vector<std::shared_ptr<const LINK>> Links(const hmap::LinkedSet& set) {
  std::vector<std::shared_ptr<const LINK>> out;
  for (auto e = set.Keys(); e.HasMoreElements();) {
    out.push_back(std::dynamic_pointer_cast<const LINK>(e.NextElement().Get()));
  }
  return out;
}

void WriteLinks(io::DataOutputX& out, const hmap::LinkedSet& set) {
  const auto links = Links(set);
  out.WriteDecimal(static_cast<int64_t>(links.size()));
  for (const auto& l : links) {
    out.WriteBlob(l->IP);
    out.WriteInt(l->Port);
  }
}

}  // namespace

// The OR is done on 32 bits and then sign-extended: 0x80000000 becomes 0xFFFFFFFF80000000.
// Different links can share a hash, so a lookup also needs Equals.
uint64_t LINK::Hash() const {
  const uint32_t crc = static_cast<uint32_t>(korvex::baselib::util::hash::Hash(IP));
  return static_cast<uint64_t>(
      static_cast<int64_t>(static_cast<int32_t>(crc | static_cast<uint32_t>(Port))));
}

bool LINK::Equals(const hmap::LinkedKey* other) const {
  const LINK* o = hmap::SameTypeKey<LINK>(other);
  return o != nullptr && o->IP == IP && o->Port == Port;
}

std::string LINK::ToString() const {
  return std::to_string(IP[0]) + "." + std::to_string(IP[1]) + "." + std::to_string(IP[2]) + "." +
         std::to_string(IP[3]) + ":" + std::to_string(Port);
}

std::shared_ptr<LINK> CreateLINK(const std::string& host, int32_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // A host name may block here on a name lookup. On failure there is no result list to free, hence
  // the early return.
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) {
    return std::make_shared<LINK>(std::array<uint8_t, 4>{}, 0);
  }
  std::array<uint8_t, 4> ip{};
  if (res != nullptr) {
    if (res->ai_family == AF_INET) {
      std::memcpy(ip.data(), &reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr, 4);
    } else if (res->ai_family == AF_INET6) {
      const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(res->ai_addr)->sin6_addr;
      // A mapped address keeps its IPv4 part in the last 4 of 16 bytes. Any other IPv6 address
      // leaves `ip` at zero but keeps the port.
      if (IN6_IS_ADDR_V4MAPPED(&a)) std::memcpy(ip.data(), a.s6_addr + 12, 4);
    }
  }
  ::freeaddrinfo(res);
  return std::make_shared<LINK>(ip, port);
}

std::optional<IPO> getIPPORT(std::string_view address) {
  // The last colon is the one before the port, as an IPv6 host has colons of its own: ":::22"
  // gives "::" and "22".
  size_t at = address.rfind(':');
  if (at == std::string_view::npos) at = address.rfind('.');
  if (at == std::string_view::npos) return std::nullopt;
  return IPO{std::string(address.substr(0, at)), std::string(address.substr(at + 1))};
}

int32_t ParsePort(std::string_view port) {
  int32_t v = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  // The whole text must be consumed: "80x" stops after 80 and so gives 0, as does a number too
  // large for 32 bits.
  return ec == std::errc() && end == port.data() + port.size() ? v : 0;
}

void NODE::AddListen(const hmap::StringSet& local_ips, const std::string& address) {
  const auto a = getIPPORT(address);
  if (!a || a->IP == "127.0.0.1") return;
  const int32_t port = ParsePort(a->Port);
  if (a->IP == "*" || a->IP == "0.0.0.0" || a->IP == "::") {
    for (auto e = local_ips.Keys(); e.HasMoreElements();) {
      (void)listen_.Put(CreateLINK(e.NextString(), port));
    }
    return;
  }
  (void)listen_.Put(CreateLINK(a->IP, port));
}

void NODE::AddOutter(const std::string& local, const std::string& foreign) {
  const auto l = getIPPORT(local);
  // A colon left in the host after the split marks IPv6, which is not recorded.
  if (!l || l->IP.find(':') != std::string::npos) return;
  if (listen_.Contains(*CreateLINK(l->IP, ParsePort(l->Port)))) return;
  const auto f = getIPPORT(foreign);
  if (!f || f->IP.find(':') != std::string::npos || f->IP == "127.0.0.1") return;
  (void)outter_.Put(CreateLINK(f->IP, ParsePort(f->Port)));
}

std::vector<uint8_t> NODE::ToBytes() const {
  io::DataOutputX out;
  out.WriteByte(0);
  korvex::baselib::lang::value::WriteMapValue(out, Attr);
  WriteLinks(out, listen_);
  WriteLinks(out, outter_);
  return out.TakeByteArray();
}

std::vector<std::shared_ptr<const LINK>> NODE::Listen() const { return Links(listen_); }
std::vector<std::shared_ptr<const LINK>> NODE::Outter() const { return Links(outter_); }

}  // namespace korvex::baselib::lang::topology
