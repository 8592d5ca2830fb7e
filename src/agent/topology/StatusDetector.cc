/*
 * Builds a topology node describing this process and the TCP connections of its host. Process()
 * runs netstat, sorts its lines into listening and other sockets with the help of the local IPv4
 * addresses, and then adds the attributes that identify the agent. A failed netstat run is logged
 * and leaves the node without sockets, but the attributes are still added.
 */
#include "agent/topology/StatusDetector.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "agent/config/config.h"
#include "agent/secure/SecurityMaster.h"
#include "baselib/util/cmdutil/cmdutil.h"
#include "baselib/util/dateutil/dateutil.h"
#include "baselib/util/iputil/iputil.h"
#include "baselib/util/stringutil/stringutil.h"
#include "error/error.h"
#include "util/logutil/logutil.h"

namespace korvex::agent::topology {
namespace {

namespace topo = korvex::baselib::lang::topology;
namespace hmap = korvex::baselib::util::hmap;
namespace logutil = korvex::util::logutil;

constexpr size_t kMaxLine = 64 * 1024;

// Several codes share one name, for instance 4 and 21 both give "php"; any code not listed falls
// through to "python".
std::string TypeName(int32_t type) {
  switch (type) {
    case 4:
    case 21:
      return "php";
    case 7:
    case 22:
      return "dotnet";
    case 8:
    case 23:
      return "golang";
    default:
      return "python";
  }
}

// The program path as started: the first command-line argument.
std::string ProgramName() {
  // The kernel separates the arguments with NUL bytes, so reading up to the first NUL yields the
  // first argument even if it contains spaces. If the file cannot be read the result is empty.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  std::getline(in, arg, '\0');
  return arg;
}

}  // namespace

// Collects the host's non-loopback IPv4 addresses as text. If the interfaces cannot be listed, the
// error is logged and the set comes back empty.
std::unique_ptr<hmap::StringSet> LocalIPs() {
  auto out = hmap::NewStringSet();
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    logutil::PrintlnError("KXATO002", "Error Get net interfaces, ", korvex::ErrnoText(errno));
    return out;
  }
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface without an assigned address is listed with a null pointer, which must be
    // skipped before the family is read.
    if (i->ifa_addr == nullptr) continue;
    in_addr v4{};
    if (i->ifa_addr->sa_family == AF_INET) {
      v4 = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr;
      // A mapped IPv6 address carries its IPv4 address in bytes 12 to 15, already in network
      // order, so those four are copied unchanged; other IPv6 addresses are left out.
      if (!IN6_IS_ADDR_V4MAPPED(&a)) continue;
      std::memcpy(&v4, a.s6_addr + 12, 4);
    } else {
      continue;
    }
    // In host order the first octet is the top byte, so this drops the whole loopback block:
    // 0x7F000001 >> 24 is 127.
    if ((ntohl(v4.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &v4, text, sizeof text);
    (void)out->Put(text);
  }
  ::freeifaddrs(list);
  return out;
}

// Reads the output line by line without copying it. The prefix test also accepts "tcp6" and
// discards the heading lines.
void ParseNetStat(topo::NODE& node, const hmap::StringSet& local_ips, std::string_view output) {
  namespace stringutil = korvex::baselib::util::stringutil;
  while (!output.empty()) {
    const size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    // A last line with no newline is still parsed; the view then becomes empty, which ends the
    // loop.
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    if (line.size() > kMaxLine || line.size() < 3 || line.substr(0, 3) != "tcp") continue;
    const std::vector<std::string> t = stringutil::Tokenizer(line, "\t\n\r ");
    if (t.size() < 6) continue;  // netstat -an -t always prints the state column
    // The columns are protocol, two queue sizes, local address, remote address and state, so t[3]
    // is the local end and t[4] the remote one. Every state other than LISTEN, closing ones
    // included, counts as a connection.
    if (t[5] == "LISTEN") {
      node.AddListen(local_ips, t[3]);
    } else {
      node.AddOutter(t[3], t[4]);
    }
  }
}

void AddAttributes(topo::NODE& node) {
  // One configuration object is held for the whole call, so type and process name come from the
  // same load.
  const auto conf = korvex::agent::config::GetConfig();
  node.Attr.PutString("type", TypeName(conf->AppType));
  node.Attr.PutString("was", conf->AppProcessName);
  node.Attr.PutLong("time", korvex::baselib::util::dateutil::Now());
  node.Attr.PutString("ip", korvex::baselib::util::iputil::ToStringInt(
                                korvex::agent::secure::GetSecurityMaster().IP()));
  node.Attr.PutLong("pid", ::getpid());
  node.Attr.PutString("pnam", ProgramName());
}

std::shared_ptr<topo::NODE> StatusDetector::Process() {
  auto node = topo::NewNODE();
  const auto run = korvex::baselib::util::cmdutil::Pipeline({{"netstat", {"-an", "-t"}}}, netstat_);
  if (run.Err) {
    logutil::Println("KXATO001", "Error Get NetStat, ", *run.Err);
  } else {
    const auto local = LocalIPs();
    ParseNetStat(
        *node, *local,
        std::string_view(reinterpret_cast<const char*>(run.Output.data()), run.Output.size()));
  }
  AddAttributes(*node);
  return node;
}

}  // namespace korvex::agent::topology
