#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "baselib/util/sync/SharedCell.h"
#include "lang/conf/Runnable.h"
#include "util/crypto/Cypher.h"

namespace korvex::agent::secure {

/// The agent's identity and master key: the project code and master cipher taken from the access
/// key, and the object name, object id and address decided on each connection. Every field is
/// read without a lock; texts, key bytes and the cipher are replaced as whole records.
class SecurityMaster : public korvex::lang::conf::Runnable {
 public:
  SecurityMaster() = default;

  /// Observer "SecurityMaster": rereads the access key (see update).
  void Run() override { update(); }

  /// Remakes the project code, master key and master cipher when the access key or the cypher
  /// level has changed, or while no master cipher exists; reads the product UUID into MeterIP.
  /// Failures are logged as KX10801 and leave the key material as it was.
  void update();

  /// Decides IP, ONAME and OID from the connection's local IP text and publishes them in the
  /// environment; a name made from the object-name pattern also has its OID written into the
  /// configuration file.
  void DecideAgentOnameOid(std::string_view local_ip);

  /// Returns once the master cipher exists; woken by the update that makes it.
  void WaitForInit() const;
  /// The same, giving up once `seconds` have passed; true when the cipher exists.
  bool WaitForInitFor(double seconds) const;

  int64_t PCODE() const { return pcode_.load(); }
  int32_t OID() const { return oid_.load(); }
  std::string ONAME() const { return *oname_.load(); }
  int32_t IP() const { return ip_.load(); }
  int32_t PUBLIC_IP() const { return public_ip_.load(); }
  std::string MeterIP() const { return *meter_ip_.load(); }
  std::shared_ptr<const std::vector<uint8_t>> SECURE_KEY() const { return secure_key_.load(); }
  /// The master cipher; empty until an access key has been read.
  std::shared_ptr<const korvex::util::crypto::Cypher> Cypher() const { return cypher_.load(); }

  void SetPublicIp(int32_t ip) { public_ip_.store(ip); }

 private:
  void SetIdentity(std::string oname, int32_t ip);

  std::atomic<int64_t> pcode_{0};
  std::atomic<int32_t> oid_{0};
  std::atomic<int32_t> ip_{0};
  std::atomic<int32_t> public_ip_{0};
  korvex::baselib::util::sync::SharedCell<std::string> oname_{
      std::make_shared<const std::string>()};
  korvex::baselib::util::sync::SharedCell<std::string> meter_ip_{
      std::make_shared<const std::string>()};
  korvex::baselib::util::sync::SharedCell<std::vector<uint8_t>> secure_key_{
      std::make_shared<const std::vector<uint8_t>>()};
  korvex::baselib::util::sync::SharedCell<korvex::util::crypto::Cypher> cypher_;

  // update runs on the reload thread and on the first caller's; one at a time.
  std::mutex update_mu_;
  std::string lastAccessKey_;  // guarded by update_mu_
  // The key waits: notified once a cipher is published.
  mutable std::mutex init_mu_;
  mutable std::condition_variable init_cv_;
};

/// The process's identity record: the first call makes it, runs update and registers it as the
/// configuration observer "SecurityMaster".
SecurityMaster& GetSecurityMaster();

/// The machine's product UUID as the DMI table gives it (its line end included); empty when it
/// cannot be read.
std::string GetLinuxProductUUID();

}  // namespace korvex::agent::secure
