#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "baselib/util/sync/LoopThread.h"
#include "net/internal.h"
#include "net/net.h"

namespace korvex::net {

class TcpSession;

/// One sender thread: takes elements from the send queue (queue 1 first), sends the time-sync
/// frame when due, protects the payload and writes the frame. Cycles of all senders run one at
/// a time under the sender lock.
class Sender {
 public:
  explicit Sender(TcpQueue& queue);

  void Start() { thread_.Start(); }
  void Stop() { thread_.Stop(); }
  void Join() { thread_.Join(); }
  bool Done() const { return thread_.Done(); }

  /// Once the thread is done, on the stopping thread: sends what the queues hold on the
  /// session's open connection until `by` (agent clock) or until that connection is gone, then
  /// puts what it still holds back at the front of the queue.
  void Finish(TcpSession& session, int64_t by);

 private:
  // One cycle: a batch taken (waiting up to take_ms) unless elements are still held, then their
  // frames on the open connection until stop() holds. With `by` (agent clock, 0 for none) the
  // cycle waits for no connection and no write past it.
  void Cycle(const std::function<bool()>& stop, int64_t take_ms, int64_t by);
  // Puts the elements still held, if any, back into the queue (internal::GiveBack).
  void GiveHandBack();

  TcpQueue& queue_;
  int32_t level_;        // cypher_level this thread works with
  int32_t queue1_size_;  // queue sizes seen at start
  int32_t queue2_size_;
  int64_t last_time_sync_ = 0;
  int64_t last_len_ = 0;
  // Elements taken from the queue in one batch, sent in order from `next_`; those a cycle left
  // (the connection or the cipher level changed) go first in the next one, unless a lost
  // connection handed back older ones meanwhile (GiveHandBack).
  std::vector<std::shared_ptr<TcpSend>> taken_;
  size_t next_ = 0;
  size_t last_batch_ = 0;  // elements the last take gave
  // GivenBack() before the last take: a change means a lost connection handed back packs older
  // than those held.
  uint64_t given_back_ = 0;
  std::vector<uint8_t> scratch_;            // the protected payload of the element being sent
  baselib::util::sync::LoopThread thread_;  // last: stops before what it uses goes
};

/// The receiver thread: time-sync replies, then checked and unprotected frames decoded onto
/// the receive queue.
class Receiver {
 public:
  explicit Receiver(RecvQueue& recv);

  void Start() { thread_.Start(); }
  void Stop() { thread_.Stop(); }
  void Join() { thread_.Join(); }

 private:
  void Step(baselib::util::sync::LoopThread& self);

  RecvQueue& recv_;
  bool ready_ = false;  // on the thread: the security master has its keys
  baselib::util::sync::LoopThread thread_;
};

}  // namespace korvex::net
