#pragma once

#include <cstdint>

#include "net/internal.h"
#include "net/net.h"

namespace korvex::net {

/// One sender thread: takes elements from the send queue (queue 1 first), sends the time-sync
/// frame when due, protects the payload and writes the frame. Cycles of all senders run one at
/// a time under the sender lock.
class Sender : public internal::Thread {
 public:
  explicit Sender(TcpQueue& queue);

 protected:
  void Run() override;

 private:
  void Cycle();

  TcpQueue& queue_;
  int32_t level_;        // cypher_level this thread works with
  int32_t queue1_size_;  // queue sizes seen at start
  int32_t queue2_size_;
  int64_t last_time_sync_ = 0;
  int64_t last_len_ = 0;
};

/// The receiver thread: time-sync replies, then checked and unprotected frames decoded onto
/// the receive queue.
class Receiver : public internal::Thread {
 public:
  explicit Receiver(RecvQueue& recv) : recv_(recv) {}

 protected:
  void Run() override;

 private:
  void Step();

  RecvQueue& recv_;
};

}  // namespace korvex::net
