#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "baselib/logger/Logger.h"
#include "baselib/util/sync/Workers.h"

namespace korvex::net {
class Socket;
}  // namespace korvex::net

namespace korvex::extension::fowarder {

// Request: source (1), flag (1), block length (int32, 0..1024), block = blob address ("host:port")
// and blob access key. Answer: NETSRC_FOWARDER, kind, block length (int32), block = project code
// (int64), for kind 0x92 the local IP as text, key length (int32) and key bytes.
inline constexpr int32_t REQUEST_BLOCK_MAX = 1024;

struct tcpFowarderConfig {
  korvex::baselib::logger::Logger* Log = nullptr;  // the discarding logger when none is given
  // The listener's host; none: net_ipc_host as the configuration file gives it, all interfaces
  // when it is not set.
  std::optional<std::string> Host;
  int32_t Port = 6600;
  int32_t TcpConnectionTimeout = 10;  // seconds for the connection to the collector
  // A client that has not sent its whole request by then is closed.
  int64_t RequestTimeoutMillis = 10000;
  // Clients served at once; each holds two threads. Further clients are closed at accept.
  int32_t MaxClients = 128;
  // The collector addresses ("host:port") a client may ask for; the configuration's collector
  // hosts and port when empty.
  std::function<std::vector<std::string>()> Collectors;
};

/// Relays other agents' collector connections: answers each client's request with the key
/// material of its access key, connects to the collector it names (only a configured collector,
/// never the forwarder itself) and copies bytes both ways until either side closes.
class TcpFowarder {
 public:
  TcpFowarder();
  /// Cancels, closes every client and waits for their threads.
  ~TcpFowarder();
  TcpFowarder(const TcpFowarder&) = delete;
  TcpFowarder& operator=(const TcpFowarder&) = delete;

  /// Opens the listener on conf.Host (all interfaces when empty) and runs the accept loop on the
  /// calling thread until Cancel; false, with the cause in `*err`, when the listener cannot be
  /// opened.
  bool Listen(int32_t port, std::string* err = nullptr);
  /// The two halves of Listen: Open binds (port 0 picks a free one, see conf.Port).
  bool Open(int32_t port, std::string* err = nullptr);
  void Serve();
  /// Ends the accept loop (the context's cancel).
  void Cancel();
  /// Closes the listener and every client connection.
  void Close();

  /// Clients being served now.
  int32_t ActiveClients() const { return active_.load(); }

  tcpFowarderConfig conf;

 private:
  struct Client;
  void ServeClient(const std::shared_ptr<Client>& c);
  void Relay(const std::shared_ptr<Client>& c, bool to_client);
  void Ended(const std::shared_ptr<Client>& c);
  korvex::baselib::logger::Logger& Log() const;

  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<bool> cancelled_{false};
  std::atomic<int32_t> active_{0};
  mutable std::mutex mu_;                         // guards clients_
  std::vector<std::shared_ptr<Client>> clients_;  // the acceptSockets still open
  // The clients' threads; made by the first Open, bounded by its conf.MaxClients.
  std::optional<korvex::baselib::util::sync::Workers> workers_;
};

/// TcpFowarderOption: one change of the settings.
using Option = std::function<void(TcpFowarder&)>;
using TcpFowarderOption = Option;

Option WithLogger(korvex::baselib::logger::Logger& logger);

/// Builds the forwarder with the options applied in order; starts nothing.
std::shared_ptr<TcpFowarder> NewTcpFowarder(std::initializer_list<Option> options);

/// The access key as it may be logged: its first four characters, then "***".
std::string MaskAccessKey(const std::string& key);

}  // namespace korvex::extension::fowarder
