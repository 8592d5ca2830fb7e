/*
 * Numbers the steps of a transaction, gathers them in buffer_ and passes each full buffer to the
 * step-split thread as a StepSplit. Added steps are numbered and stored at once, whereas a pushed
 * step is numbered by Push and stored by Pop. Numbering runs on across chunks, so a step's index
 * does not depend on the chunk it lands in.
 */
#include "agent/trace/ProfileLargeCollector.h"

#include <algorithm>
#include <utility>

#include "agent/config/config.h"
#include "agent/trace/TraceContext.h"
#include "agent/trace/internal.h"
#include "baselib/util/dateutil/dateutil.h"

namespace korvex::agent::trace {

namespace {
// Room made at once: most transactions never fill a chunk.
constexpr size_t INITIAL_ROOM = 32;
}  // namespace

ProfileLargeCollector::ProfileLargeCollector(TraceContext* parent, int64_t chunk,
                                             ProfileStepThread& profile)
    : BUFFER_MAX(internal::SlotCount(chunk)), parent_(parent), profile_(profile) {
  buffer_.reserve(std::min<size_t>(INITIAL_ROOM, static_cast<size_t>(BUFFER_MAX)));
}

void ProfileLargeCollector::store(StepPtr st) {
  // Tested before the append, so an exactly full chunk stays here: with BUFFER_MAX 4 the fifth
  // step ships the first four and starts the next chunk.
  if (static_cast<int64_t>(buffer_.size()) >= BUFFER_MAX) {
    auto chunk = std::make_shared<StepSplit>();
    chunk->Time = korvex::baselib::util::dateutil::Now();
    chunk->Txid = parent_ != nullptr ? parent_->Txid : 0;
    // Taken before the count moves, so the number of a refused chunk passes to the next one cut.
    chunk->Inx = splitCount_;
    chunk->Steps = std::exchange(buffer_, StepList());
    // The reserved room left with the old list, so the new one needs its own.
    buffer_.reserve(std::min<size_t>(INITIAL_ROOM, static_cast<size_t>(BUFFER_MAX)));
    // A chunk the full queue refuses is lost; it is not counted, so that the chunks counted are
    // the chunks that exist.
    if (profile_.Put(std::move(chunk))) splitCount_++;
  }
  buffer_.push_back(std::move(st));
}

void ProfileLargeCollector::add(StepPtr st) {
  internal::NumberStep(*st, index_, parentIndex_);
  store(std::move(st));
  internal::Inc(position_);
}

void ProfileLargeCollector::Add(StepPtr st) {
  std::lock_guard lock(lock_);
  add(std::move(st));
}

void ProfileLargeCollector::Push(StepPtr st) {
  std::lock_guard lock(lock_);
  internal::NumberStep(*st, index_, parentIndex_);
  // position_ still counts only the earlier steps, which makes it this step's own number: a first
  // push sets the parent to 0.
  parentIndex_ = position_;
  internal::Inc(position_);
}

void ProfileLargeCollector::Pop(StepPtr st) {
  std::lock_guard lock(lock_);
  // Read before the move, which leaves st unusable. Pop does not number the step or advance
  // position_, since Push has done both.
  const int32_t parent = st->GetParent();
  store(std::move(st));
  parentIndex_ = parent;
}

StepList ProfileLargeCollector::GetLastSteps(int32_t n) {
  std::lock_guard lock(lock_);
  // Can give fewer than n just after a cut: with chunks of 4 and 5 steps added, asking for 3
  // returns 1.
  const size_t take = std::min(buffer_.size(), static_cast<size_t>(std::max(0, n)));
  return StepList(buffer_.end() - static_cast<std::ptrdiff_t>(take), buffer_.end());
}

int32_t ProfileLargeCollector::GetSplitCount() {
  std::lock_guard lock(lock_);
  return splitCount_;
}

StepList ProfileLargeCollector::GetSteps() {
  std::lock_guard lock(lock_);
  return buffer_;
}

bool ProfileLargeCollector::HasStep() {
  std::lock_guard lock(lock_);
  // Counts numbered steps, so it stays true once chunks have shipped and is already true between a
  // Push and its Pop.
  return position_ > 0;
}

std::unique_ptr<ProfileLargeCollector> NewProfileLargeCollector(TraceContext* ctx) {
  return std::make_unique<ProfileLargeCollector>(
      ctx, korvex::agent::config::GetConfig()->ConfTrace.TraceStepMaxCount,
      GetInstanceProfileStepThread());
}

}  // namespace korvex::agent::trace
