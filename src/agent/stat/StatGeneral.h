#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agent/config/Config.h"
#include "agent/stat/MtraceKEY.h"
#include "agent/stat/StatTable.h"
#include "baselib/lang/pack/StatGeneralPack.h"
#include "baselib/lang/pack/TimeCount.h"
#include "baselib/lang/variable/I2.h"
#include "baselib/util/hmap/LinkedMap.h"
#include "baselib/util/hmap/LongKeyLinkedMap.h"

// The general statistics tables: rows of count, errors and time under a pair of hashes, sent as
// one StatGeneralPack of named columns per table and period.
namespace korvex::agent::stat {

using TimeCount = korvex::baselib::lang::pack::TimeCount;

/// The gateway row: a TimeCount with the last status and the gateway and API time sums.
struct StatTranxGatewayCount {
  int32_t Count = 0;
  int32_t Error = 0;
  int64_t Time = 0;
  int32_t Status = 0;
  int64_t GWTime = 0;
  int64_t APITime = 0;
};

/// A table keyed by two hashes in one 64-bit key that refuses new keys at its limit. The limit
/// is read from the configuration when the table is made and at every send, and holds for the
/// first period as for every other. Its pack may be the one-minute type and may go through the
/// pack zip thread.
template <class Row>
class LongPairTable : public StatTable {
 public:
  using Map = korvex::baselib::util::hmap::LongKeyLinkedMap<Row>;
  using LimitOf = int32_t (*)(const korvex::agent::config::Config&);

  /// fn(row) under the table's lock on the row of (upper, lower), made when new; false, fn not
  /// run, when the table is full and the key new.
  template <class Fn>
  bool GetService(int32_t upper, int32_t lower, Fn&& fn) {
    return table_.With([&](Map& m) {
      Row* r = FindOrAdd(m, PairKey(upper, lower));
      if (r == nullptr) return false;
      fn(*r);
      return true;
    });
  }

  void Send(int64_t now, PackSink& sink) final;
  void Clear() final { table_.Clear(); }
  int64_t Size() { return table_.Size(); }

 protected:
  LongPairTable(std::string id, std::string guard, LimitOf limitOf);
  /// The columns of the rows of `m`, in order, into p.
  virtual void Fill(Map& m, int64_t rows, korvex::baselib::lang::pack::StatGeneralPack& p) = 0;

 private:
  Row* FindOrAdd(Map& m, int64_t key);
  std::unique_ptr<Map> NewMap() const;

  const std::string id_;
  const std::string guard_;
  const LimitOf limitOf_;
  std::atomic<int32_t> limit_;
  PeriodMap<Map> table_;
};

/// Client IP and service: "ip-url".
class StatRemoteIPURL final : public LongPairTable<TimeCount> {
 public:
  StatRemoteIPURL();
  /// A transaction of the service urlhash from ip.
  void Add(int32_t ip, int32_t urlhash, int32_t elapsed, bool isErr);

 private:
  void Fill(Map& m, int64_t rows, korvex::baselib::lang::pack::StatGeneralPack& p) override;
};

/// HTTP status and service: "url-status".
class StatTranxStatus final : public LongPairTable<TimeCount> {
 public:
  StatTranxStatus();
  /// A transaction of the service urlhash that answered status; err is its error id.
  void Add(int32_t status, int32_t urlhash, int32_t elapsed, int64_t err);

 private:
  void Fill(Map& m, int64_t rows, korvex::baselib::lang::pack::StatGeneralPack& p) override;
};

/// HTTP status and gateway URL: "gw".
class StatTranxGateway final : public LongPairTable<StatTranxGatewayCount> {
 public:
  StatTranxGateway();
  /// A transaction through the gateway URL urlhash; err is its error id.
  void Add(int32_t urlhash, int32_t status, int32_t elapsed, int64_t gwTime, int64_t apiTime,
           int64_t err);

 private:
  void Fill(Map& m, int64_t rows, korvex::baselib::lang::pack::StatGeneralPack& p) override;
};

/// A table keyed by a LinkedKey whose limit, read when the table is made, evicts the oldest row
/// for a new key. Its pack is always type 2320 and goes the ordinary road.
template <class Key>
class KeyedTable : public StatTable {
 public:
  using Map = korvex::baselib::util::hmap::LinkedMap<TimeCount>;

  void Send(int64_t now, PackSink& sink) final;
  void Clear() final { table_.Clear(); }
  int64_t Size() { return table_.Size(); }

 protected:
  KeyedTable(std::string id, std::string guard, int32_t limit);
  /// fn(row) under the table's lock on the key's row, made when new (evicting the oldest at
  /// the limit).
  template <class Fn>
  void Update(const Key& key, Fn&& fn) {
    table_.With([&](Map& m) {
      std::shared_ptr<TimeCount> r = m.Get(key).Get();
      if (r == nullptr) {
        r = std::make_shared<TimeCount>();
        (void)m.Put(std::make_shared<Key>(key), r);
      }
      fn(*r);
    });
  }
  /// The columns of the rows of `m`, in order, into p; texts the columns name go to sink.
  virtual void Fill(Map& m, int64_t rows, korvex::baselib::lang::pack::StatGeneralPack& p,
                    PackSink& sink) = 0;

 private:
  std::unique_ptr<Map> NewMap() const;

  const std::string id_;
  const std::string guard_;
  const int32_t limit_;
  PeriodMap<Map> table_;
};

/// A first hash (host, login or referer) and the service: "dom", "login", "referer".
class StatTranxPair : public KeyedTable<korvex::baselib::lang::variable::I2> {
 public:
  /// fn(row) on the row of (first, urlhash).
  template <class Fn>
  void GetService(int32_t first, int32_t urlhash, Fn&& fn) {
    Update(korvex::baselib::lang::variable::I2(first, urlhash), std::forward<Fn>(fn));
  }
  /// A transaction of the service urlhash under first.
  void Add(int32_t first, int32_t urlhash, int32_t elapsed, bool isErr);

 protected:
  StatTranxPair(std::string id, std::string column, std::string guard, int32_t limit);

 private:
  void Fill(Map& m, int64_t rows, korvex::baselib::lang::pack::StatGeneralPack& p,
            PackSink& sink) override;
  const std::string column_;
};

class StatTranxDomain final : public StatTranxPair {
 public:
  StatTranxDomain();
};
class StatTranxLogin final : public StatTranxPair {
 public:
  StatTranxLogin();
};
class StatTranxReferer final : public StatTranxPair {
 public:
  StatTranxReferer();
};

/// Multi-server caller and service: "mt".
class StatTranxMtCaller final : public KeyedTable<MtraceKEY> {
 public:
  StatTranxMtCaller();
  template <class Fn>
  void GetService(const MtraceKEY& key, Fn&& fn) {
    Update(key, std::forward<Fn>(fn));
  }
  /// A transaction of the key's service from the key's caller.
  void Add(const MtraceKEY& key, int32_t elapsed, bool isErr);

 private:
  void Fill(Map& m, int64_t rows, korvex::baselib::lang::pack::StatGeneralPack& p,
            PackSink& sink) override;
};

}  // namespace korvex::agent::stat
