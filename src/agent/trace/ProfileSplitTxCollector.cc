/*
 * Buffers the steps of one transaction and, when a further step meets a full buffer, hands the
 * buffered ones to the virtual-transaction queue as a child. Add and Pop go through store, which
 * may call cutChild; that leaves a pointer step through addParent, which may in turn send a full
 * chunk of pointers to the step-split queue. Push stores nothing: it numbers a step and makes it
 * the parent of what follows until its Pop. One non-recursive mutex guards the buffers and
 * counters, so the public methods take it and the private ones must not.
 */
#include "agent/trace/ProfileSplitTxCollector.h"

#include <algorithm>
#include <bit>
#include <random>
#include <string>
#include <utility>

#include "agent/config/config.h"
#include "agent/trace/TraceContext.h"
#include "agent/trace/internal.h"
#include "agent/trace/trace.h"
#include "baselib/lang/pack/pack.h"
#include "baselib/lang/step/MessageStep.h"
#include "baselib/util/dateutil/dateutil.h"
#include "baselib/util/hash/hash.h"

namespace korvex::agent::trace {

namespace {
namespace step = korvex::baselib::lang::step;

// Room made at once: most transactions never fill a chunk.
constexpr size_t SPLIT_INITIAL_ROOM = 32;
constexpr char VIRTUAL_TX[] = "Virtual-Tx";

// The bits of a standard normal draw, as the collector's peers know child ids.
int64_t NewChildTxid() {
  // Engine and distribution both keep state between calls; one pair per thread lets collectors on
  // several threads draw ids without a lock.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  thread_local std::normal_distribution<double> normal;
  return std::bit_cast<int64_t>(normal(engine));
}

// Subtracts as unsigned, where wrapping is defined, since signed overflow would be undefined
// behaviour.
int32_t Sub32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
}  // namespace

ProfileSplitTxCollector::ProfileSplitTxCollector(TraceContext* parent, int64_t chunk,
                                                 ProfileStepThread& parentProfile,
                                                 ProfileVirtualTxThread& profile)
    : BUFFER_MAX(internal::SlotCount(chunk)),
      parent_(parent),
      parentProfile_(parentProfile),
      profile_(profile) {
  bufferChild_.reserve(std::min<size_t>(SPLIT_INITIAL_ROOM, static_cast<size_t>(BUFFER_MAX)));
}

void ProfileSplitTxCollector::store(StepPtr st) {
  if (static_cast<int64_t>(bufferChild_.size()) >= BUFFER_MAX) cutChild();
  bufferChild_.push_back(std::move(st));
}

void ProfileSplitTxCollector::cutChild() {
  const int64_t now = korvex::baselib::util::dateutil::SystemNow();
  // The offset wraps after about 24.8 days; childStart_ wraps alike, so Sub32 still gives the
  // right length of a shorter child.
  const auto e = static_cast<int32_t>(now - parent_->StartTime);
  const int32_t childElapsed = Sub32(e, childStart_);
  std::string service = parent_->ServiceName + "-" + std::to_string(childSplitTxNum_);
  const int64_t id = NewChildTxid();
  // Built before the queue call, which takes service by move.
  std::string desc = service + " <" + std::to_string(id) + ">";
  StepList chunk = std::exchange(bufferChild_, StepList());
  bufferChild_.reserve(std::min<size_t>(SPLIT_INITIAL_ROOM, static_cast<size_t>(BUFFER_MAX)));
  // A child the full queue refuses is lost: the parent must not point to it.
  if (profile_.Add(now, std::move(service), id, childStart_, childElapsed, *parent_,
                   std::move(chunk))) {
    auto m = std::make_shared<step::MessageStep>();
    m->StartTime = childStart_;
    m->Time = childElapsed;
    m->Desc = std::move(desc);
    // The zero hash doubles as "text not sent yet", so the text goes out at the first child the
    // queue takes.
    if (virtualTxHash_ == 0) {
      static const int32_t hash = korvex::baselib::util::hash::HashStr(VIRTUAL_TX);
      virtualTxHash_ = hash;
      TraceSink().SendHashText(korvex::baselib::lang::pack::TEXT_MESSAGE, hash, VIRTUAL_TX);
    }
    m->Hash = virtualTxHash_;
    addParent(std::move(m));
  }
  // Runs for a refused child too: its time and its number are used up, and the next child starts
  // where it ended.
  childStart_ = e;
  internal::Inc(childSplitTxNum_);
}

void ProfileSplitTxCollector::addParent(StepPtr st) {
  if (static_cast<int64_t>(bufferParent_.size()) >= BUFFER_MAX) {
    auto chunk = std::make_shared<StepSplit>();
    chunk->Time = korvex::baselib::util::dateutil::SystemNow();
    chunk->Txid = parent_->Txid;
    // A refused chunk loses its pointers but not its number, which the next chunk takes, so the
    // numbers that go out have no gaps.
    chunk->Inx = parentStepSplitCount_;
    chunk->Steps = std::exchange(bufferParent_, StepList());
    // As with the chunking collector: only the chunks the queue took are counted.
    if (parentProfile_.Put(std::move(chunk))) internal::Inc(parentStepSplitCount_);
  }
  bufferParent_.push_back(std::move(st));
}

void ProfileSplitTxCollector::Add(StepPtr st) {
  std::lock_guard lock(lock_);
  internal::NumberStep(*st, childIndex_, parentIndex_);
  store(std::move(st));
}

void ProfileSplitTxCollector::Push(StepPtr st) {
  std::lock_guard lock(lock_);
  internal::NumberStep(*st, childIndex_, parentIndex_);
  parentIndex_ = st->GetIndex();
}

void ProfileSplitTxCollector::Pop(StepPtr st) {
  std::lock_guard lock(lock_);
  // Read before the move below, which leaves st null.
  const int32_t parent = st->GetParent();
  store(std::move(st));
  // Closes the nesting: later steps become siblings of the popped step again, not its children.
  parentIndex_ = parent;
}

StepList ProfileSplitTxCollector::GetLastSteps(int32_t n) {
  std::lock_guard lock(lock_);
  // A negative n gives nothing, and one above the buffer's size gives the whole buffer.
  const size_t take = std::min(bufferChild_.size(), static_cast<size_t>(std::max(0, n)));
  return StepList(bufferChild_.end() - static_cast<std::ptrdiff_t>(take), bufferChild_.end());
}

int32_t ProfileSplitTxCollector::GetSplitCount() {
  std::lock_guard lock(lock_);
  return parentStepSplitCount_;
}

StepList ProfileSplitTxCollector::GetSteps() {
  std::lock_guard lock(lock_);
  StepList out;
  out.reserve(bufferParent_.size() + bufferChild_.size());
  out.insert(out.end(), bufferParent_.begin(), bufferParent_.end());
  out.insert(out.end(), bufferChild_.begin(), bufferChild_.end());
  return out;
}

bool ProfileSplitTxCollector::HasStep() {
  std::lock_guard lock(lock_);
  return !bufferParent_.empty() || !bufferChild_.empty();
}

std::unique_ptr<ProfileSplitTxCollector> NewProfileSplitTxCollector(TraceContext* ctx) {
  return std::make_unique<ProfileSplitTxCollector>(
      ctx, korvex::agent::config::GetConfig()->ConfTrace.TraceStepMaxCount,
      GetInstanceProfileStepThread(), GetInstanceProfileVirtualTxThread());
}

}  // namespace korvex::agent::trace
