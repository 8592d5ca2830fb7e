#include "baselib/lang/pack/udp/udp.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "baselib/lang/pack/udp/UdpActiveStackPack.h"
#include "baselib/lang/pack/udp/UdpActiveStackPack1.h"
#include "baselib/lang/pack/udp/UdpActiveStatsPack.h"
#include "baselib/lang/pack/udp/UdpConfigPack.h"
#include "baselib/lang/pack/udp/UdpDBConPoolPack.h"
#include "baselib/lang/pack/udp/UdpRelayPack.h"
#include "baselib/lang/pack/udp/UdpTxDbcPack.h"
#include "baselib/lang/pack/udp/UdpTxEndPack.h"
#include "baselib/lang/pack/udp/UdpTxErrorPack.h"
#include "baselib/lang/pack/udp/UdpTxHttpcPack.h"
#include "baselib/lang/pack/udp/UdpTxMessagePack.h"
#include "baselib/lang/pack/udp/UdpTxMethodPack.h"
#include "baselib/lang/pack/udp/UdpTxParamPack.h"
#include "baselib/lang/pack/udp/UdpTxResultSetPack.h"
#include "baselib/lang/pack/udp/UdpTxSecureMessagePack.h"
#include "baselib/lang/pack/udp/UdpTxSqlPack.h"
#include "baselib/lang/pack/udp/UdpTxSqlParamPack.h"
#include "baselib/lang/pack/udp/UdpTxStartEndPack.h"
#include "baselib/lang/pack/udp/UdpTxStartPack.h"
#include "baselib/lang/pack/udp/UdpTxWebSocketPack.h"
#include "baselib/util/stringutil/stringutil.h"

namespace korvex::baselib::lang::pack::udp {

namespace stringutil = korvex::baselib::util::stringutil;

namespace {

// A thread-safe free list of the packs of one type. Unbounded: it holds at most as many packs as
// were ever in use at once. In front of it each thread keeps up to kOwn packs of its own: the
// decoding thread takes a batch's packs and closes them again, so its takes and gives take no
// lock.
class Pool {
 public:
  using Make = std::unique_ptr<UdpPack> (*)();
  static constexpr size_t kOwn = 64;

  explicit Pool(Make make) : make_(make), index_(next_index_++) {}

  std::unique_ptr<UdpPack> Take() {
    if (std::vector<std::unique_ptr<UdpPack>>* own = Own(); own != nullptr && !own->empty()) {
      std::unique_ptr<UdpPack> p = std::move(own->back());
      own->pop_back();
      return p;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!free_.empty()) {
        std::unique_ptr<UdpPack> p = std::move(free_.back());
        free_.pop_back();
        return p;
      }
    }
    return make_();
  }

  void Give(std::unique_ptr<UdpPack> p) {
    if (std::vector<std::unique_ptr<UdpPack>>* own = Own(); own != nullptr && own->size() < kOwn) {
      own->push_back(std::move(p));
      return;
    }
    std::lock_guard<std::mutex> lock(mu_);
    free_.push_back(std::move(p));
  }

 private:
  // More than there are pooled records.
  static constexpr size_t kPools = 32;
  using Lists = std::array<std::vector<std::unique_ptr<UdpPack>>, kPools>;

  // The calling thread's packs of this pool; null once the thread's exit has freed them (a pack
  // closed later, by another thread-local or static object, goes to the shared list).
  std::vector<std::unique_ptr<UdpPack>>* Own() {
    if (index_ >= kPools) return nullptr;
    struct Reaper {
      ~Reaper() {
        gone = true;
        delete own;
        own = nullptr;
      }
    };
    if (own == nullptr) {
      if (gone) return nullptr;
      thread_local Reaper reaper;
      own = new Lists();
    }
    return &(*own)[index_];
  }

  // Plain values: still readable while the thread's other objects are destroyed.
  static thread_local inline Lists* own = nullptr;
  static thread_local inline bool gone = false;
  static inline std::atomic<size_t> next_index_{0};

  Make make_;
  const size_t index_;
  std::mutex mu_;
  std::vector<std::unique_ptr<UdpPack>> free_;
};

template <class T>
std::unique_ptr<UdpPack> Make() {
  return std::make_unique<T>();
}

// Created on first use and never destroyed: receiving threads may close packs during exit.
template <class T>
Pool* PoolOf() {
  static Pool* pool = new Pool(&Make<T>);
  return pool;
}

// The pools, one per record: udpStartPool, udpDbcPool, udpSqlPool and so on.
Pool* PoolFor(uint8_t type) {
  switch (type) {
    case TX_START:
      return PoolOf<UdpTxStartPack>();
    case TX_DB_CONN:
      return PoolOf<UdpTxDbcPack>();
    case TX_SQL:
      return PoolOf<UdpTxSqlPack>();
    case TX_HTTPC:
      return PoolOf<UdpTxHttpcPack>();
    case TX_ERROR:
      return PoolOf<UdpTxErrorPack>();
    case TX_MSG:
      return PoolOf<UdpTxMessagePack>();
    case TX_METHOD:
      return PoolOf<UdpTxMethodPack>();
    case TX_SECURE_MSG:
      return PoolOf<UdpTxSecureMessagePack>();
    case TX_SQL_PARAM:
      return PoolOf<UdpTxSqlParamPack>();
    case TX_RESULT_SET:
      return PoolOf<UdpTxResultSetPack>();
    case TX_WEB_SOCKET:
      return PoolOf<UdpTxWebSocketPack>();
    case TX_PARAM:
      return PoolOf<UdpTxParamPack>();
    case ACTIVE_STACK_1:
      return PoolOf<UdpActiveStackPack1>();
    case ACTIVE_STACK:
      return PoolOf<UdpActiveStackPack>();
    case ACTIVE_STATS:
      return PoolOf<UdpActiveStatsPack>();
    case DBCONN_POOL:
      return PoolOf<UdpDBConPoolPack>();
    case CONFIG_INFO:
      return PoolOf<UdpConfigPack>();
    case RELAY_PACK:
      return PoolOf<UdpRelayPack>();
    case TX_START_END:
      return PoolOf<UdpTxStartEndPack>();
    case TX_END:
      return PoolOf<UdpTxEndPack>();
    default:
      return nullptr;
  }
}

}  // namespace

std::unique_ptr<UdpPack> CreatePack(uint8_t type, int32_t version) {
  Pool* pool = PoolFor(type);
  if (pool == nullptr) return nullptr;
  std::unique_ptr<UdpPack> p = pool->Take();
  p->SetVersion(version);
  return p;
}

std::unique_ptr<UdpPack> ReadPack(uint8_t type, int32_t version, io::DataInputX& in) {
  std::unique_ptr<UdpPack> p = CreatePack(type, version);
  if (p == nullptr) return nullptr;
  // The relay body is every byte of the frame.
  if (type == RELAY_PACK) static_cast<UdpRelayPack&>(*p).Len = std::max(in.Available(), 0);
  try {
    p->Read(in);
    p->Process();
  } catch (...) {
    ClosePack(std::move(p));
    throw;
  }
  return p;
}

std::unique_ptr<UdpPack> ToPack(uint8_t type, int32_t version, std::span<const uint8_t> body) {
  io::DataInputX in(body);
  return ReadPack(type, version, in);
}

void ClosePack(std::unique_ptr<UdpPack> pack) {
  if (pack == nullptr) return;
  pack->Clear();
  if (Pool* pool = PoolFor(pack->GetPackType())) pool->Give(std::move(pack));
}

void WriteFrame(io::DataOutputX& out, UdpPack& pack) {
  io::DataOutputX body;
  pack.Write(body);
  const std::vector<uint8_t>& b = body.ToByteArray();
  out.WriteByte(pack.GetPackType());
  out.WriteInt(pack.GetVersion());
  out.WriteInt(static_cast<int32_t>(b.size()));
  out.WriteBytes(b);
}

std::string ParseHeader(const std::map<std::string, std::vector<std::string>>& m, int /*max_count*/,
                        size_t max_key, size_t max_value) {
  std::string out;
  for (const auto& [name, values] : m) {
    out += stringutil::CutUtf8(name, max_key);
    out += '=';
    if (values.empty()) continue;
    out += stringutil::CutUtf8(values[0], max_value);
    out += '\n';
  }
  return out;
}

std::string ParseParameter(const std::map<std::string, std::vector<std::string>>& m, int max_count,
                           size_t max_key, size_t max_value) {
  return ParseHeader(m, max_count, max_key, max_value);
}

}  // namespace korvex::baselib::lang::pack::udp
