#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvex::test::support {

class StandInCipher;

// Stands in for an in-process probe: makes the datagrams of realistic transactions with the
// datagram pack writers and sends them over UDP or a unix datagram socket on this host. Or, as an
// application whose agent is built in, reaches the collector through the forwarder and sends each
// transaction as a profile pack over that relayed session.
class ProbeSimulator {
 public:
  // How one transaction's packs are spread over datagrams.
  enum class Mode {
    kOneDatagram,  // start, the steps and end in one datagram
    kSplit,        // every pack in a datagram of its own
    kStartEnd,     // the steps, then one start-end pack, in one datagram
  };

  struct Options {
    int32_t Version = 50100;
    int Steps = 4;  // step packs per transaction: SQL, HTTP call, method, message, in turn
    Mode Spread = Mode::kOneDatagram;
    std::string Uri = "/cart/checkout";  // the request's path, in the start and the end
  };

  ProbeSimulator() = default;
  explicit ProbeSimulator(Options options) : options_(std::move(options)) {}
  ~ProbeSimulator();
  ProbeSimulator(const ProbeSimulator&) = delete;
  ProbeSimulator& operator=(const ProbeSimulator&) = delete;

  // The datagrams of transaction `txid`, in sending order.
  std::vector<std::vector<uint8_t>> Transaction(int64_t txid) const;

  // Aims the sends at 127.0.0.1:port, or at the unix datagram socket at `path`.
  bool ConnectUdp(uint16_t port, std::string* err = nullptr);
  bool ConnectUnix(const std::string& path, std::string* err = nullptr);
  // Opens a collector session through the forwarder at 127.0.0.1:port: asks it for `collector`
  // ("host:port") with the access key, takes the project code and key of its answer, and makes
  // the key-reset handshake at level 128 with the collector through the relay.
  bool ConnectForwarder(uint16_t port, const std::string& collector, const std::string& accesskey,
                        std::string* err = nullptr);

  // One datagram; false (with the reason) when the socket refuses it.
  bool Send(const std::vector<uint8_t>& datagram, std::string* err = nullptr);

  // Sends `count` transactions with ids from `first_txid` on, paced at `rate` transactions a
  // second (0: as fast as the socket takes them). Returns the datagrams sent (through the
  // forwarder: the profile packs); stops at the first failed send.
  int64_t Run(int64_t count, double rate, int64_t first_txid = 1, std::string* err = nullptr);

  // UDP: the transaction ids of the datagrams the port refused as closed so far, each the id its
  // first pack carries. A send reports success for a datagram the closed port refuses: only a
  // later one fails, so a sender tells what the port took only by what was refused.
  std::set<int64_t> Refused();

  // The forwarder's request: source, flag 0x90, the block's length (int32), then the block: the
  // collector address and the access key, each a blob.
  static std::vector<uint8_t> ForwarderRequest(std::string_view collector,
                                               std::string_view accesskey);
  struct ForwarderAnswer {
    int64_t pcode = 0;
    std::string local_ip;  // kind 0x92 only
    std::vector<uint8_t> key;
  };
  // The forwarder's answer as its 6-byte head (source 0x28, kind 0x91 or 0x92, block length)
  // followed by the block; throws when it is anything else.
  static ForwarderAnswer ParseForwarderAnswer(std::span<const uint8_t> answer);

 private:
  // The collector session of ConnectForwarder.
  struct Relay {
    int64_t pcode = 0;
    int32_t transfer_key = 0;
    std::shared_ptr<const StandInCipher> cipher;
  };
  // Aims the sends at 127.0.0.1:port over a socket of the type.
  bool ConnectLoopback(int type, uint16_t port, std::string* err);
  // Transaction txid's profile pack, framed and sealed for the relayed session.
  std::vector<uint8_t> ProfileFrame(int64_t txid) const;

  Options options_;
  int fd_ = -1;
  std::set<int64_t> refused_;
  std::unique_ptr<Relay> relay_;  // set while the forwarder's session is the connection
};

}  // namespace korvex::test::support
