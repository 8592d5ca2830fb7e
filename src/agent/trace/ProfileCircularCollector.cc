/*
 * Stores each step in the next slot of a ring and hands the steps back in order of arrival. The
 * public methods take lock_ and leave the work to put and ordered, which rely on it being held.
 * position_ and loop_ together tell where the oldest step sits, while parentIndex_ follows the
 * innermost pushed step.
 */
#include "agent/trace/ProfileCircularCollector.h"

#include <algorithm>
#include <utility>

#include "agent/config/config.h"
#include "agent/trace/internal.h"

namespace korvex::agent::trace {

ProfileCircularCollector::ProfileCircularCollector(int64_t bufferLen)
    : BUFFER_LEN(internal::SlotCount(bufferLen)) {}

// The wrap waits for the next write: with 4 slots, position_ is 4 and loop_ 0 after the fourth
// step, and the fifth goes to slot 0.
void ProfileCircularCollector::put(StepPtr st, bool push) {
  if (position_ >= BUFFER_LEN) {
    loop_++;
    position_ = 0;
  }
  internal::NumberStep(*st, thisIndex_, parentIndex_);
  // Needs the index NumberStep has just given, and must run before st is moved away.
  if (push) parentIndex_ = st->GetIndex();
  if (static_cast<size_t>(position_) < buffer_.size()) {
    buffer_[static_cast<size_t>(position_)] = std::move(st);
  } else {
    buffer_.push_back(std::move(st));
  }
  position_++;
}

void ProfileCircularCollector::Add(StepPtr st) {
  std::lock_guard lock(lock_);
  put(std::move(st), false);
}

void ProfileCircularCollector::Push(StepPtr st) {
  std::lock_guard lock(lock_);
  put(std::move(st), true);
}

void ProfileCircularCollector::Pop(StepPtr st) {
  std::lock_guard lock(lock_);
  // Goes back to the parent the step itself was given, so nested steps must be popped innermost
  // first.
  parentIndex_ = st->GetParent();
}

// With 4 slots and 5 steps, position_ is 1: slots 1 to 3 come first, then slot 0 with the newest
// step.
StepList ProfileCircularCollector::ordered() const {
  if (loop_ == 0) return StepList(buffer_.begin(), buffer_.begin() + position_);
  // After a wrap the oldest step sits at position_.
  StepList steps(buffer_.begin() + position_, buffer_.end());
  steps.insert(steps.end(), buffer_.begin(), buffer_.begin() + position_);
  return steps;
}

StepList ProfileCircularCollector::GetSteps() {
  std::lock_guard lock(lock_);
  return ordered();
}

StepList ProfileCircularCollector::GetLastSteps(int32_t n) {
  std::lock_guard lock(lock_);
  StepList steps = ordered();
  // A negative n yields no steps, and an n above the number held yields them all.
  const size_t take = std::min(steps.size(), static_cast<size_t>(std::max(0, n)));
  steps.erase(steps.begin(), steps.end() - static_cast<std::ptrdiff_t>(take));
  return steps;
}

bool ProfileCircularCollector::HasStep() {
  std::lock_guard lock(lock_);
  // Stays true after a wrap, since put resets position_ only just before writing and advancing it.
  return position_ > 0;
}

std::unique_ptr<ProfileCircularCollector> NewProfileCircularCollector() {
  return std::make_unique<ProfileCircularCollector>(
      korvex::agent::config::GetConfig()->ConfTrace.TraceStepMaxCount);
}

}  // namespace korvex::agent::trace
