#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "baselib/lang/topology/NODE.h"
#include "baselib/util/cmdutil/Process.h"
#include "baselib/util/hmap/StringSet.h"

namespace korvex::agent::topology {

/// Describes the agent as one node of the network topology from the host's `netstat` output.
class StatusDetector {
 public:
  /// netstat runs on the control handler's thread, whose later commands wait for it.
  static constexpr korvex::baselib::util::cmdutil::process::Limits kNetstatLimits{
      .Deadline = std::chrono::seconds(10), .OutputCap = 16 << 20};

  explicit StatusDetector(
      const korvex::baselib::util::cmdutil::process::Limits& netstat = kNetstatLimits)
      : netstat_(netstat) {}

  /// Runs "netstat -an -t" and builds the node; never null. Without netstat, or when it outlasts
  /// its deadline or prints more than its cap, the node has its attributes and no links.
  std::shared_ptr<korvex::baselib::lang::topology::NODE> Process();

 private:
  const korvex::baselib::util::cmdutil::process::Limits netstat_;
};

/// The host's non-loopback IPv4 addresses as dotted texts.
std::unique_ptr<korvex::baselib::util::hmap::StringSet> LocalIPs();

/// Adds the links of netstat's output: listening "tcp" lines through AddListen, the others
/// through AddOutter, in output order.
void ParseNetStat(korvex::baselib::lang::topology::NODE& node,
                  const korvex::baselib::util::hmap::StringSet& local_ips, std::string_view output);

/// The six attributes: type, was, time, ip, pid, pnam.
void AddAttributes(korvex::baselib::lang::topology::NODE& node);

}  // namespace korvex::agent::topology
