#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvex::test::support {

// Stands in for an in-process probe: makes the datagrams of realistic transactions with the
// datagram pack writers and sends them over UDP or a unix datagram socket on this host.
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

  // One datagram; false (with the reason) when the socket refuses it.
  bool Send(const std::vector<uint8_t>& datagram, std::string* err = nullptr);

  // Sends `count` transactions with ids from `first_txid` on, paced at `rate` transactions a
  // second (0: as fast as the socket takes them). Returns the datagrams sent; stops at the first
  // failed send.
  int64_t Run(int64_t count, double rate, int64_t first_txid = 1, std::string* err = nullptr);

 private:
  Options options_;
  int fd_ = -1;
};

}  // namespace korvex::test::support
