#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "extension/DatagramSession.h"

namespace korvex::extension {

/// The UDP socket of the application channel, bound to net_udp_host (loopback unless the user
/// widens it) and net_udp_port.
class UdpSession final : public DatagramSession {
 public:
  struct Options {
    std::string Host = "127.0.0.1";
    int32_t Port = 6600;
    int32_t ReadBytes = 2097152;
    /// The port is held by another process, which then serves this host's applications. The
    /// agent ends with exit status 0; tests record it instead.
    std::function<void(const std::string& error)> PortInUse;
  };

  explicit UdpSession(Options options);
  ~UdpSession() override;

  /// The bound port; 0 while closed.
  uint16_t Port() const;
  std::string LocalAddress() const override;

 protected:
  int OpenSocket() override;
  bool RefuseNewLocked(int fd) override;

 private:
  const Options options_;
};

}  // namespace korvex::extension
