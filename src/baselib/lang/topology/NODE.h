#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "baselib/lang/topology/LINK.h"
#include "baselib/lang/value/MapValue.h"
#include "baselib/util/hmap/LinkedSet.h"
#include "baselib/util/hmap/StringSet.h"

namespace korvex::baselib::lang::topology {

/// One agent of the network topology: its attributes, the endpoints its host listens on and the
/// remote endpoints of its outgoing connections, each set in insertion order.
class NODE {
 public:
  /// The links of one listening socket: none for 127.0.0.1, one per local address for an any
  /// address ("*", "0.0.0.0", "::"), else the address itself.
  void AddListen(const korvex::baselib::util::hmap::StringSet& local_ips,
                 const std::string& address);
  /// The remote end of one IPv4 connection, unless its local end is a listen link (an accepted
  /// connection) or the remote end is 127.0.0.1.
  void AddOutter(const std::string& local, const std::string& foreign);

  /// 0, the attribute map as a typed value, then the listen and outer links, each set as a
  /// decimal count and per link a blob of 4 address bytes and a 32-bit port.
  std::vector<uint8_t> ToBytes() const;

  std::vector<std::shared_ptr<const LINK>> Listen() const;
  std::vector<std::shared_ptr<const LINK>> Outter() const;

  korvex::baselib::lang::value::MapValue Attr;

 private:
  korvex::baselib::util::hmap::LinkedSet listen_;
  korvex::baselib::util::hmap::LinkedSet outter_;
};

inline std::shared_ptr<NODE> NewNODE() { return std::make_shared<NODE>(); }

}  // namespace korvex::baselib::lang::topology
