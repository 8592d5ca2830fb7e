#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config/Config.h"
#include "agent/data/PackSink.h"
#include "agent/stat/ErrorThrowable.h"
#include "agent/trace/IProfileCollector.h"
#include "baselib/lang/pack/Pack.h"
#include "baselib/lang/pack/udp/UdpPack.h"
#include "baselib/util/queue/RequestQueue.h"
#include "baselib/util/urlutil/URL.h"

namespace korvex::baselib::lang::value {
class MapValue;
}

namespace korvex::agent::trace {

class TraceContext;

// Collecting modes: which collector every new transaction gets.
inline constexpr int COLLECTING_MODE_NORMAL = 1;
inline constexpr int COLLECTING_MODE_CIRCULAR = 2;
inline constexpr int COLLECTING_MODE_LARGE = 3;
inline constexpr int COLLECTING_MODE_SPLIT = 4;

/// Creates the profile queue and starts the profile workers; returns at once.
void StartProfileSender();

/// A new collector of the mode for ctx, with the limits configured now: 2 the ring, 3 the
/// chunking collector bound to ctx, 4 the splitting collector bound to ctx (the normal one
/// without ctx); every other mode the normal collector.
std::unique_ptr<IProfileCollector> NewProfileCollector(int mode, TraceContext* ctx);
/// NewProfileCollector for a context cleared for its next transaction: where the mode asks for
/// the normal collector, the one it had (old) empties itself with the limits of conf and serves
/// again.
std::unique_ptr<IProfileCollector> RenewProfileCollector(int mode, TraceContext* ctx,
                                                         std::unique_ptr<IProfileCollector> old,
                                                         const korvex::agent::config::Config& conf);

/// Where the tracer sends packs and texts: the agent's default sink unless SetTraceSink gave
/// another (tests). Set it before the dispatcher or the workers run.
korvex::agent::data::PackSink& TraceSink();
void SetTraceSink(korvex::agent::data::PackSink* sink);

// Dispatcher.

/// Dispatches one decoded transaction pack under the dispatch lock: a start opens a context, a
/// step pack adds its step, an end closes the context, meters it and queues it for the profile
/// workers. A pack whose object is not of its type's kind raises korvex::Error (the lock is
/// released).
void TxPut(korvex::baselib::lang::pack::udp::UdpPack& pack);
/// As TxPut; an end pack's context takes endFields, made ahead by MakeEndFields from this pack,
/// as its extra fields instead of making them under the dispatch lock.
void TxPut(korvex::baselib::lang::pack::udp::UdpPack& pack,
           std::shared_ptr<korvex::baselib::lang::value::MapValue> endFields);
/// As TxPut, with the configuration snapshot the caller holds for its batch of packs.
void TxPut(korvex::baselib::lang::pack::udp::UdpPack& pack,
           const korvex::agent::config::Config& conf,
           std::shared_ptr<korvex::baselib::lang::value::MapValue> endFields = nullptr);
/// While one lives on a thread, the first TxPut of that thread takes the dispatch lock and keeps
/// it for the next ones until Release() or the hold's end: the packs of one datagram are
/// dispatched under one lock take. Release it before anything that takes the dispatch lock by
/// other means (the active-stack code) or waits for a thread that may hold it. One made while
/// another lives on the same thread does nothing.
class DispatchHold {
 public:
  DispatchHold();
  ~DispatchHold();
  DispatchHold(const DispatchHold&) = delete;
  DispatchHold& operator=(const DispatchHold&) = delete;

  /// Lets the lock go, if held; the next TxPut takes it again.
  void Release();

 private:
  bool owner_ = false;
};
/// The extra fields an end pack gives its transaction, as the dispatcher would make them; any
/// thread, ahead of the pack's dispatch.
std::shared_ptr<korvex::baselib::lang::value::MapValue> MakeEndFields(
    korvex::baselib::lang::pack::udp::UdpPack& end, const korvex::agent::config::Config& conf);
/// Ends a running transaction as lost: a "Lost Connection" message step, then an end pack made
/// here. The caller must not hold the dispatch lock.
void RemoveLostContext(int64_t txid);
/// The query text to append to a service name; empty for none.
std::string MatchQueryString(std::string_view name, const korvex::baselib::util::urlutil::URL& url,
                             std::span<const std::string> urls, std::span<const std::string> keys);

// Profile queue: ended transactions on their way to the profile workers.

using ProfileQueue = korvex::baselib::util::queue::RequestQueue<std::shared_ptr<TraceContext>>;
/// The queue, made with queue_profile_size on first use.
ProfileQueue& GetProfileQueue();
/// True once the queue exists (StartProfileSender or GetProfileQueue made it).
bool HasProfileQueue();
/// Hands an ended context to the workers; when the queue is full its oldest context is dropped
/// and counted. Without a queue the context is dropped.
void PutProfileQueue(std::shared_ptr<TraceContext> ctx);
/// Ended contexts dropped from the full profile queue since the start (the self meter's
/// ProfileDropped).
int64_t ProfileQueueDropped();
/// At the process's stop: the workers end, the queue is closed (a transaction that ends later is
/// dropped and counted), and what it holds goes down the road on the calling thread until `by`;
/// the rest is counted dropped and returned.
korvex::baselib::lang::pack::Contents FinishProfiles(int64_t by);

/// While one lives on a thread, the contexts that thread's dispatches end wait in it and reach
/// the profile queue together, in order (every kMax of them, and the rest when it goes): the
/// workers are woken once for a batch of datagrams instead of once a transaction. One made while
/// another lives on the same thread does nothing.
class ProfileBatch {
 public:
  ProfileBatch();
  ~ProfileBatch();
  ProfileBatch(const ProfileBatch&) = delete;
  ProfileBatch& operator=(const ProfileBatch&) = delete;

  static constexpr size_t kMax = 64;

 private:
  friend void PutProfileQueue(std::shared_ptr<TraceContext> ctx);
  void Flush();

  bool owner_ = false;
  std::vector<std::shared_ptr<TraceContext>> held_;
};

// Step helpers shared by the dispatcher and the tracing interface.

/// Adds a message step: Hash from the title (sent as a message text), Value the decimal of value
/// (0 when it is none), Desc trimmed and cut to maxLen bytes when maxLen > 0.
void addMessage(TraceContext& ctx, int32_t startTime, int32_t time, std::string_view title,
                std::string_view value, std::string_view desc, int maxLen, bool heavy);
/// The text XOR the parameter-hiding key (restarting at its first byte every call); each plain
/// byte folds into check. An empty key raises korvex::Error for a non-empty text.
std::vector<uint8_t> toParamBytes(std::string_view text, uint8_t& check);
/// The hashes of the stack's lines, at most trace_error_callstack_depth of them; each line goes
/// to the text dictionary. PHP and OTEL keep the order, every other type reverses it.
std::vector<int32_t> stackToArray(std::string_view stack);
/// The name hashes of the first `depth` non-empty lines of the stack, in their order when
/// keepOrder, else the last kept line first; each line goes to the text dictionary as a stack
/// line.
std::vector<int32_t> StackHashes(std::string_view stack, size_t depth, bool keepOrder);
/// Records an error of the transaction: error statistics, Thr, Error and ErrorLevel. Nothing for
/// an ignored error class.
void profileErrorStep(const korvex::agent::stat::ErrorThrowable& d, TraceContext& ctx);
/// True when the class is on biz_exceptions (ignore_exceptions).
bool IsBizException(const korvex::agent::stat::ErrorThrowable& e);
bool IsIgnoreException(const korvex::agent::stat::ErrorThrowable& e);
/// True for header names whose values are credentials, whatever the configured list says. name
/// is lower case with "_" for "-".
bool IsCredentialHeader(std::string_view name);

}  // namespace korvex::agent::trace
