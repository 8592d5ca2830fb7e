/*
 * Finds the container id of this process and keeps asking a master agent and a node agent for data
 * over framed TCP exchanges. StartClient loads the id first and then starts a thread that runs
 * PollOnce, waits and repeats. Each round sends one registration message to the master, whose
 * answer may name the node agent, and then to the node agent, whose answer supplies the CPU and
 * memory figures. The results go into the shared NodeState. Exchange keeps one session per peer
 * and drops it when an exchange breaks, so that the next round dials again.
 */
#include "agent/kube/KubeClient.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "agent/config/config.h"
#include "agent/kube/kube.h"
#include "agent/secure/SecurityMaster.h"
#include "baselib/io/DataInputX.h"
#include "baselib/io/DataOutputX.h"
#include "baselib/lang/value/BoolValue.h"
#include "baselib/util/dateutil/dateutil.h"
#include "baselib/util/fileutil/fileutil.h"
#include "baselib/util/iputil/iputil.h"
#include "baselib/util/stringutil/stringutil.h"
#include "util/logutil/logutil.h"

namespace korvex::agent::kube {

namespace value = korvex::baselib::lang::value;
namespace dateutil = korvex::baselib::util::dateutil;
namespace logutil = korvex::util::logutil;
using korvex::baselib::util::sync::LoopThread;

namespace {

// Opens the frames in both directions: Exchange writes it first and rejects an answer that starts
// with anything else.
constexpr uint16_t kMagic = 0xCAFE;
// One byte more than this is requested from the file, so that a longer file can be told from one
// that just fits.
constexpr size_t kMaxContainerConf = 4096;

std::string_view TrimView(std::string_view s) {
  return korvex::baselib::util::stringutil::Trim(s, " \t\r\n");
}

// Gives back the whole of s when c is absent, which lets the calls be nested without a check
// between them.
std::string_view AfterLast(std::string_view s, char c) {
  const size_t at = s.rfind(c);
  return at == std::string_view::npos ? s : s.substr(at + 1);
}

// The first line whose tail is long enough wins. From ".../cri-containerd-ID.scope" the cuts leave
// "cri-containerd-ID.scope", then "ID.scope", and the suffix loop leaves "ID". The cut at ':'
// serves paths that end in "name:ID".
std::optional<std::string> FromCgroup(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    std::string_view id = AfterLast(AfterLast(AfterLast(line, '/'), '-'), ':');
    while (id.ends_with(".scope")) id.remove_suffix(6);
    // Copied into a string because id is a view into line, which ends with this function. A line
    // such as "0::/" leaves an empty tail and is passed over.
    if (id.size() >= MIN_CONTAINER_ID) return std::string(id);
  }
  return std::nullopt;
}

// Yields the directory name below the kubelet's pods directory, which identifies the pod and not
// the container: "/var/lib/kubelet/pods/UID/etc-hosts" gives "UID". A file that cannot be opened
// gives nothing.
std::optional<std::string> FromMountinfo(const std::string& path) {
  static constexpr std::string_view kPods = "/kubelet/pods/";
  std::ifstream in(path);
  std::string line;
  while (in && std::getline(in, line)) {
    const size_t at = line.find(kPods);
    if (at == std::string::npos) continue;
    std::string_view rest = std::string_view(line).substr(at + kPods.size());
    rest = rest.substr(0, rest.find('/'));
    if (rest.size() >= MIN_CONTAINER_ID) return std::string(rest);
  }
  return std::nullopt;
}

// Reads exactly dst.size() bytes; false on an error, a close or the deadline.
bool ReadFull(korvex::net::Socket& s, std::span<uint8_t> dst) {
  size_t done = 0;
  while (done < dst.size()) {
    // The end of the stream before the whole of it fails as any broken read does.
    const std::optional<size_t> n = s.Read(dst.subspan(done));
    // A read of 0 bytes has to end the loop, since done would stop growing and the loop would
    // spin.
    if (!n || *n == 0) return false;
    done += *n;
  }
  return true;
}

}  // namespace

// Accepts address literals only: a host name parses as neither family and gives false. The IPv4
// ranges are 10/8, 172.16/12, 192.168/16, 100.64/10 and 127/8.
bool InClusterRanges(const std::string& host) {
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    const uint32_t a = ntohl(v4.s_addr);
    return (a >> 24) == 10 || (a >> 20) == 0xAC1 || (a >> 16) == 0xC0A8 ||
           (a >> 22) == (0x6440 >> 6) || (a >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    static const in6_addr loopback = IN6ADDR_LOOPBACK_INIT;
    // The mask drops the lowest bit of the first byte, so both fc and fd match, which is fc00::/7.
    // An IPv4-mapped address starts with a zero byte and is refused.
    return std::memcmp(&v6, &loopback, sizeof v6) == 0 || (v6.s6_addr[0] & 0xFE) == 0xFC;
  }
  return false;
}

std::optional<std::string> ReadContainerConf() {
  const std::string file = ContainerConfDir() + "/container.conf";
  struct stat st {};
  // A missing file returns without a log line, as PollOnce comes back here each round while no id
  // is known. Other stat errors go on to ReadFile, which reports them.
  if (::stat(file.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
  // Regular files only (a FIFO would block the counter thread, a device never end), and a
  // bounded prefix of them: the file holds one short line.
  std::string err;
  const auto bytes = korvex::baselib::util::fileutil::ReadFile(file, kMaxContainerConf + 1, &err);
  if (!bytes) {
    logutil::Println("KX211-21", "Failed to open container.conf: ", err);
    return std::nullopt;
  }
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (text.size() > kMaxContainerConf) {
    // Whole lines only: a cut id must not pass for a shorter one.
    const size_t nl = text.substr(0, kMaxContainerConf).rfind('\n');
    // With no line break in the first 4096 bytes nothing is left to parse.
    text = text.substr(0, nl == std::string_view::npos ? 0 : nl);
  }
  bool malformed = false;
  for (const std::string& line : korvex::baselib::util::stringutil::Split(text, "\n")) {
    const std::string_view l = TrimView(line);
    if (l.empty() || l.front() == '#') continue;
    const size_t eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = TrimView(l.substr(0, eq));
    const std::string_view val = TrimView(l.substr(eq + 1));
    if (key != "container_id" && key != "containerId" && key != "containerid") continue;
    // A value that is too short is skipped silently. One that is long enough but not an id is
    // remembered for a single log line after the loop, and a later line can still supply a good
    // id.
    if (val.size() < MIN_CONTAINER_ID) continue;
    if (IsContainerId(val)) return std::string(val);
    malformed = true;
  }
  // The value itself is not logged: it is not an id.
  if (malformed) logutil::Println("KX211-23", "Error reading container.conf: not a container id");
  return std::nullopt;
}

namespace {

void RetryContainerConf(NodeState& state) {
  if (auto id = ReadContainerConf()) {
    // Comes before the log line, which prints the key read back from state.
    state.SetContainer(*id);
    logutil::Printf("KX211-22", "Loaded containerId from container.conf: %s, containerKey: %d", *id,
                    state.ContainerKey.load());
  }
}

}  // namespace

// Tries the sources in order and stops at the first that answers: cgroup, then the pod name from
// mountinfo, then container.conf.
void LoadContainerId(NodeState& state, const std::string& proc) {
  if (auto id = FromCgroup(proc + "/self/cgroup")) {
    state.SetContainer(*id);
  } else if (auto pod = FromMountinfo(proc + "/self/mountinfo")) {
    state.SetContainer(*pod);
  } else {
    RetryContainerConf(state);
  }
}

// PollOnce builds this anew each round, so an id found after the start goes out with the next
// message. Kind, node and container id are left out while unset, not sent as 0 or empty.
std::shared_ptr<value::MapValue> RegistrationMessage(const NodeState& state) {
  const auto conf = korvex::agent::config::GetConfig();
  const auto& m = korvex::agent::secure::GetSecurityMaster();
  auto msg = std::make_shared<value::MapValue>();
  msg->PutString("cmd", "regist");
  msg->PutLong("pcode", m.PCODE());
  msg->PutLong("oid", m.OID());
  msg->PutString("oname", m.ONAME());
  msg->PutString("ip", korvex::baselib::util::iputil::ToStringInt(m.IP()));
  msg->PutString("hostname", korvex::baselib::util::iputil::HostName().value_or(""));
  msg->Put("kube.micro", value::NewBoolValue(true));
  msg->PutString("pod_name", conf->PodName);
  if (conf->OKIND != 0) {
    msg->PutLong("okind", conf->OKIND);
    msg->PutString("okind_name", conf->OKIND_NAME);
  }
  if (conf->ONODE != 0) {
    msg->PutLong("onode", conf->ONODE);
    msg->PutString("onode_name", conf->ONODE_NAME);
  }
  if (std::string id = state.GetContainerId(); !id.empty()) msg->PutString("container_id", id);
  return msg;
}

// The loop body captures this, so the object must stay in place while the thread runs. The wait
// follows the poll, so the first registration goes out without delay and a round lasts the poll
// time plus poll_millis.
KubeClient::KubeClient(NodeState& state, int64_t poll_millis, int64_t io_millis)
    : state_(state),
      poll_millis_(poll_millis),
      io_millis_(io_millis),
      thread_(
          [this](LoopThread& t) {
            PollOnce();
            (void)t.WaitMillis(poll_millis_);
          },
          {.Stop = [] { return korvex::agent::config::GetConfig()->Shutdown; },
           .Failed = logutil::GuardFailed("KubeClient", "Recover "),
           .OnExit = [] { logutil::Infoln("KX211-06", "Shutdown kubeclient"); }}) {}

KubeClient::~KubeClient() {
  // Stop must precede Join, which would otherwise wait for the configuration's shutdown flag. Join
  // lets a running round finish before the members it uses are destroyed.
  thread_.Stop();
  thread_.Join();
}

void KubeClient::Start() { thread_.Start(); }

// Erasing the entry ends the life of the session that Exchange holds by reference, so Exchange
// returns right after each call. An unknown peer is ignored.
void KubeClient::Forget(const std::string& peer) {
  if (auto it = sessions_.find(peer); it != sessions_.end()) {
    it->second->Shutdown();
    sessions_.erase(it);
  }
}

// Returns null for an empty host, a failed dial or transfer, a rejected header, an empty answer or
// an unreadable one. Sessions are keyed by peer name, so a changed host or port is used at the
// next dial, not on an open session.
std::shared_ptr<value::MapValue> KubeClient::Exchange(const std::string& peer,
                                                      const std::string& host, uint16_t port,
                                                      const value::MapValue& message) {
  if (host.empty()) return nullptr;  // "kubeclient <peer> failed no host address"
  auto& session = sessions_[peer];
  if (session == nullptr) {
    session = korvex::net::Socket::Dial(host, port, io_millis_);
    if (session == nullptr) {
      // The lookup above has already inserted a null entry; it is removed again so that the map
      // holds only open sessions.
      sessions_.erase(peer);
      return nullptr;
    }
  }
  korvex::baselib::io::DataOutputX payload;
  value::WriteMapValue(payload, message);
  korvex::baselib::io::DataOutputX frame;
  frame.WriteUShort(kMagic).WriteIntBytes(payload.ToByteArray());
  // One deadline covers the write and both reads, so an answer that trickles in does not extend
  // it. Each exchange sets a new one.
  session->SetDeadline(dateutil::SystemNow() + io_millis_);
  if (!session->WriteAll(frame.ToByteArray())) {
    Forget(peer);
    return nullptr;
  }
  // Anything short of a whole frame leaves the stream at an unknown place: start again.
  std::array<uint8_t, 6> head{};
  if (!ReadFull(*session, head)) {
    Forget(peer);
    return nullptr;
  }
  const uint16_t magic = static_cast<uint16_t>(head[0] << 8 | head[1]);
  // Assembled big-endian in unsigned arithmetic, so a high first byte is not shifted into a sign
  // bit. The bytes 00 00 01 2C give 300; a first byte of FF gives a negative length, which the
  // next check refuses.
  const int32_t length = static_cast<int32_t>(uint32_t{head[2]} << 24 | uint32_t{head[3]} << 16 |
                                              uint32_t{head[4]} << 8 | uint32_t{head[5]});
  // Has to come before the body is allocated, because the length is the peer's word.
  if (magic != kMagic || length < 0 || length > kMaxAnswerBytes) {
    logutil::Println("KX211-07", "kubeclient ", peer, " dropped an answer, magic=", magic,
                     ", length=", length);
    Forget(peer);
    return nullptr;
  }
  // A whole frame without a body leaves the stream at a frame boundary, so the session is kept.
  if (length == 0) return nullptr;
  std::vector<uint8_t> body(static_cast<size_t>(length));
  if (!ReadFull(*session, body)) {
    Forget(peer);
    return nullptr;
  }
  korvex::baselib::io::DataInputX in(body);
  std::shared_ptr<value::MapValue> answer;
  // An answer that fails to decode is dropped, but the session stays: its body was read in full
  // and the next frame starts cleanly.
  if (!logutil::Guard("KX211-07", " kubeclient answer Recover ",
                      [&] { answer = value::ReadMapValue(in); })) {
    return nullptr;
  }
  return answer;
}

void KubeClient::PollOnce() {
  const auto conf = korvex::agent::config::GetConfig();
  const auto msg = RegistrationMessage(state_);
  // The master is asked first, so that an address it gives is already used for the node agent in
  // this round.
  if (auto master = Exchange("Master", conf->MasterAgentHost, conf->MasterAgentPort, *msg)) {
    if (std::string ip = master->GetString("node.agent.ip"); !ip.empty()) {
      // A refused or absent address leaves the earlier host in place.
      if (InClusterRanges(ip)) {
        state_.NodeAgentHost.store(std::make_shared<const std::string>(std::move(ip)));
      } else {
        logutil::Println("KX211-08", "kubeclient node agent outside the cluster: ", ip);
      }
    }
    if (const auto port = static_cast<uint16_t>(master->GetLong("node.agent.port")); port != 0) {
      state_.NodeAgentPort.store(port);
    }
  }
  // The pointer returned by load() lives until the call ends and keeps the host string alive, even
  // if another is stored meanwhile. While no host is known, Exchange returns null.
  if (auto node =
          Exchange("WorkNode", *state_.NodeAgentHost.load(), state_.NodeAgentPort.load(), *msg)) {
    // Reached only with a decoded answer; after a failed exchange the old figures and their
    // NodeRecvTime remain. The fields are stored one by one, so a reader in another thread can see
    // a mix of two rounds.
    state_.Cpu.store(node->GetFloat("cpu"));
    state_.CpuSys.store(node->GetFloat("cpu_sys"));
    state_.CpuUser.store(node->GetFloat("cpu_user"));
    state_.ThrottledPeriods.store(node->GetFloat("throttled_periods"));
    state_.ThrottledTime.store(node->GetFloat("throttled_time"));
    state_.Memory.store(node->GetLong("memory"));
    state_.Failcnt.store(node->GetLong("failcnt"));
    state_.Limit.store(node->GetLong("limit"));
    state_.MaxUsage.store(node->GetLong("maxUsage"));
    state_.NodeRecvTime.store(dateutil::SystemNow());
    state_.Metering.store(node->GetFloat("metering"));
  }
  // A key of 0 is taken as no id yet, so container.conf may also appear after the agent has
  // started.
  if (state_.ContainerKey.load() == 0) RetryContainerConf(state_);
}

void StartClient() {
  NodeState& state = GetNodeState();
  // Done before the thread starts, so that the first registration can already carry the id.
  LoadContainerId(state);
  // Created on the first call and not deleted, so the destructor with its Join does not run at
  // process exit.
  static auto* client = new KubeClient(state);
  client->Start();
}

}  // namespace korvex::agent::kube
