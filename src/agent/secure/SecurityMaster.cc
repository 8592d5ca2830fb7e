#include "agent/secure/SecurityMaster.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <utility>

#include "agent/config/config.h"
#include "baselib/util/cmdutil/cmdutil.h"
#include "baselib/util/envutil/envutil.h"
#include "baselib/util/hash/hash.h"
#include "baselib/util/iputil/iputil.h"
#include "baselib/util/stringutil/stringutil.h"
#include "lang/conf/conf.h"
#include "lang/license/license.h"
#include "util/crypto/crypto.h"
#include "util/logutil/logutil.h"
#include "util/oidutil/oidutil.h"

namespace korvex::agent::secure {

namespace {

namespace config = korvex::agent::config;
namespace envutil = korvex::baselib::util::envutil;
namespace iputil = korvex::baselib::util::iputil;
namespace logutil = korvex::util::logutil;
namespace oidutil = korvex::util::oidutil;

}  // namespace

std::string GetLinuxProductUUID() {
  std::ifstream in("/sys/class/dmi/id/product_uuid", std::ios::binary);
  if (!in) return {};
  std::ostringstream out;
  out << in.rdbuf();
  return in.bad() ? std::string() : out.str();
}

void SecurityMaster::update() {
  logutil::Guard("KX10801", " Recover", [this] {
    // Taken before the lock: the first GetConfig runs the observers, this one included.
    const auto conf = config::GetConfig();
    std::lock_guard lock(update_mu_);
    const auto current = cypher_.load();
    // A cipher of another step would protect the handshake at a level the collector is no longer
    // told, so a level change remakes it from the same key.
    if (conf->AccessKey != lastAccessKey_ || current == nullptr ||
        current->Block() != conf->CypherLevel / 8) {
      lastAccessKey_ = conf->AccessKey;
      auto parsed = korvex::lang::license::Parse(conf->AccessKey);
      auto cypher = korvex::util::crypto::NewCypher(parsed.SECURE_KEY, 0, conf->CypherLevel);
      pcode_.store(parsed.PCODE);
      secure_key_.store(std::make_shared<const std::vector<uint8_t>>(std::move(parsed.SECURE_KEY)));
      // Published last: whoever sees the cipher also sees the project code.
      cypher_.store(std::move(cypher));
      { std::lock_guard init(init_mu_); }
      init_cv_.notify_all();
    }
    auto uuid = GetLinuxProductUUID();
    envutil::Set("korvex.linux_uuid", uuid);
    meter_ip_.store(std::make_shared<const std::string>(std::move(uuid)));
  });
}

void SecurityMaster::SetIdentity(std::string oname, int32_t ip) {
  const int32_t oid = korvex::baselib::util::hash::HashStr(oname);
  ip_.store(ip);
  oid_.store(oid);
  envutil::Set("korvex.oid", std::to_string(oid));
  envutil::Set("korvex.oname", oname);
  oname_.store(std::make_shared<const std::string>(std::move(oname)));
}

void SecurityMaster::DecideAgentOnameOid(std::string_view local_ip) {
  const auto conf = config::GetConfig();
  envutil::Set("korvex.ip", local_ip);
  envutil::Set("korvex.port", "");
  envutil::Set("korvex.hostname", iputil::HostName().value_or(""));
  envutil::Set("korvex.type", conf->AppName);
  envutil::Set("korvex.process", conf->AppProcessName);
  envutil::Set("korvex.docker", korvex::baselib::util::cmdutil::GetDockerFullId());
  envutil::Set("korvex.ips", iputil::GetIPsToString());
  envutil::Set("korvex.name", conf->ObjectName);

  const int32_t ip = iputil::ToInt(iputil::ToBytes(local_ip));

  if (!korvex::baselib::util::stringutil::TrimEmpty(conf->Oname).empty()) {
    SetIdentity(conf->Oname, ip);
    logutil::Println("OID: ", OID(), " ONAME: ", conf->Oname, " IP: ", iputil::ToStringInt(ip),
                     " PID: ", static_cast<int64_t>(::getpid()));
    return;
  }

  oidutil::SetIp(envutil::Get("korvex.ip"));
  for (const char* name : {"port", "hostname", "type", "process"}) {
    oidutil::SetParam(name, envutil::Get(std::string("korvex.") + name));
  }
  oidutil::SetDocker(envutil::Get("korvex.docker"));
  oidutil::SetIps(envutil::Get("korvex.ips"));
  SetIdentity(oidutil::MakeOname(envutil::Get("korvex.name")), ip);
  const std::pair<std::string, std::string> oid_line[] = {{"OID", std::to_string(OID())}};
  (void)config::SetValues(oid_line);  // failures are logged there
}

void SecurityMaster::WaitForInit() const {
  std::unique_lock lock(init_mu_);
  init_cv_.wait(lock, [this] { return Cypher() != nullptr; });
}

bool SecurityMaster::WaitForInitFor(double seconds) const {
  using Clock = std::chrono::steady_clock;
  // Bounded so the conversion to clock ticks cannot overflow; NaN and negatives wait not at all.
  const double bounded = seconds > 0 ? std::min(seconds, 1e9) : 0;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(bounded));
  std::unique_lock lock(init_mu_);
  return init_cv_.wait_until(lock, deadline, [this] { return Cypher() != nullptr; });
}

namespace {

std::mutex mutex;  // creation of the identity and session records

// Never destroyed: the senders stamp packs with the identity during exit.
std::shared_ptr<SecurityMaster>& Holder() {
  static auto* holder = new std::shared_ptr<SecurityMaster>();
  return *holder;
}

}  // namespace

SecurityMaster& GetSecurityMaster() {
  static std::atomic<SecurityMaster*> instance{nullptr};
  // The record under its first update, for code that update reaches on the same thread.
  static thread_local SecurityMaster* creating = nullptr;
  if (auto* p = instance.load(std::memory_order_acquire)) return *p;
  if (creating != nullptr) return *creating;
  std::lock_guard lock(mutex);
  if (auto* p = instance.load(std::memory_order_relaxed)) return *p;
  auto& master = Holder();
  master = std::make_shared<SecurityMaster>();
  // Other threads wait on the lock until the first update is done: a record without its project
  // code would send the connection keeper into its retry wait.
  creating = master.get();
  struct Done {
    ~Done() { creating = nullptr; }
  } done;
  master->update();
  instance.store(master.get(), std::memory_order_release);
  korvex::lang::conf::AddConfObserver("SecurityMaster", master);
  return *master;
}

}  // namespace korvex::agent::secure
