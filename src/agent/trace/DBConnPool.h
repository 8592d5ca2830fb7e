#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/data/PackSink.h"
#include "baselib/util/sync/Channel.h"
#include "baselib/util/sync/LoopThread.h"

namespace korvex::agent::trace {

/// The DB connection-pool samples of the applications: each is sent at once as a
/// "db_pool_detail" tag count pack, and the samples of one second are summed per pool URL (the
/// processes sharing a pool add up) before the sums go to the connection-pool meter.
class DBConnPool {
 public:
  using MeterFeed = std::function<void(int32_t urlHash, int32_t actCnt, int32_t inactCnt)>;

  /// Pools summed in one batch; a new pool beyond them waits for the next batch's samples.
  static constexpr size_t MAX_POOLS = 1000;

  /// Packs and texts go to the sink, sums to feed (the connection-pool meter by default); a
  /// batch lasts `delay`.
  explicit DBConnPool(korvex::agent::data::PackSink& sink = korvex::agent::data::DefaultPackSink(),
                      MeterFeed feed = {},
                      std::chrono::milliseconds delay = std::chrono::seconds(1));
  /// Stops the batch timer; a batch still open is handed over first.
  ~DBConnPool();
  DBConnPool(const DBConnPool&) = delete;
  DBConnPool& operator=(const DBConnPool&) = delete;

  void AddDBConnPool(int32_t pid, std::string_view url, int32_t actCnt, int32_t inactCnt);
  void SendConnPoolTagCount(int32_t pid, std::string_view url, int32_t actCnt, int32_t inactCnt);
  /// The timer's action: the batch's sums to the meter; the next sample starts a new batch.
  void Flush();

 private:
  struct Entry {
    int32_t url;
    int64_t act;
    int64_t idle;
  };
  void StartTimerLocked();

  korvex::agent::data::PackSink& sink_;
  MeterFeed feed_;
  const std::chrono::milliseconds delay_;

  std::mutex mu_;  // connpools_, timerRunning_, timer_
  std::vector<Entry> connpools_;
  bool timerRunning_ = false;
  korvex::baselib::util::sync::Channel<int> batchStarted_{1};
  std::unique_ptr<korvex::baselib::util::sync::LoopThread> timer_;  // made with the first batch
};

/// The process's samples (datagram dispatch, one call per sample).
void AddDBConnPool(int32_t pid, std::string_view url, int32_t actCnt, int32_t inactCnt);

}  // namespace korvex::agent::trace
