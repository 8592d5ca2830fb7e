#include "agent/trace/ProfileNormalCollector.h"

#include <algorithm>
#include <utility>

#include "agent/config/config.h"
#include "agent/trace/internal.h"

namespace korvex::agent::trace {

namespace {
namespace lang = korvex::baselib::lang;

// Room made at once: most transactions keep a few dozen steps, and a reserve of the maximum in
// every running and pooled context would hold megabytes for nothing.
constexpr size_t NORMAL_INITIAL_ROOM = 32;

size_t InitialRoom(const ProfileNormalCollector::Limits& limits) {
  return std::min<size_t>(NORMAL_INITIAL_ROOM, static_cast<size_t>(std::max(0, limits.BufferLen)));
}
}  // namespace

ProfileNormalCollector::Limits ProfileNormalCollector::FromConfig(
    const korvex::agent::config::Config& conf) {
  Limits l;
  l.NormalLen = conf.ProfileStepNormalCount;
  l.HeavyLen = conf.ProfileStepHeavyCount;
  l.BufferLen = conf.ProfileStepMaxCount;
  l.HeavyTime = conf.ProfileStepHeavyTime;
  l.AppType = conf.AppType;
  return l;
}

ProfileNormalCollector::ProfileNormalCollector(const Limits& limits) : limits_(limits) {
  buffer_.reserve(InitialRoom(limits));
}

void ProfileNormalCollector::place(StepPtr st) {
  internal::NumberStep(*st, index_, parent_index_);
  buffer_.push_back(std::move(st));
}

void ProfileNormalCollector::Add(StepPtr st) {
  std::lock_guard lock(mutex_);
  const auto position = static_cast<int64_t>(buffer_.size());
  if (position < limits_.NormalLen ||
      (position < limits_.HeavyLen && st->GetElapsed() >= limits_.HeavyTime)) {
    place(std::move(st));
  }
}

void ProfileNormalCollector::AddHeavy(StepPtr st) {
  std::lock_guard lock(mutex_);
  if (static_cast<int64_t>(buffer_.size()) < limits_.BufferLen) place(std::move(st));
}

StepList ProfileNormalCollector::GetLastSteps(int32_t n) {
  std::lock_guard lock(mutex_);
  const size_t take = std::min(buffer_.size(), static_cast<size_t>(std::max(0, n)));
  return StepList(buffer_.end() - static_cast<std::ptrdiff_t>(take), buffer_.end());
}

StepList ProfileNormalCollector::GetSteps() {
  std::lock_guard lock(mutex_);
  StepList steps = buffer_;
  // Steps mostly arrive in order: a sorted list skips the merge sort and its scratch buffer,
  // and a stable sort would leave it as it is.
  const auto sort = [&steps](auto less) {
    if (!std::is_sorted(steps.begin(), steps.end(), less)) {
      std::stable_sort(steps.begin(), steps.end(), less);
    }
  };
  if (limits_.AppType == lang::APP_TYPE_PHP || limits_.AppType == lang::APP_TYPE_OTEL) {
    sort([](const StepPtr& a, const StepPtr& b) {
      if (a->GetIndex() != b->GetIndex()) return a->GetIndex() < b->GetIndex();
      return a->GetStartTime() < b->GetStartTime();
    });
    return steps;
  }
  sort([](const StepPtr& a, const StepPtr& b) { return a->GetStartTime() < b->GetStartTime(); });
  for (size_t i = 0; i < steps.size(); i++) steps[i]->SetIndex(static_cast<int32_t>(i));
  return steps;
}

bool ProfileNormalCollector::HasStep() {
  std::lock_guard lock(mutex_);
  return !buffer_.empty();
}

void ProfileNormalCollector::Push(StepPtr st) {
  std::lock_guard lock(mutex_);
  const auto position = static_cast<int32_t>(buffer_.size());
  if (position >= limits_.NormalLen) {
    st->SetDrop(true);
    return;
  }
  internal::NumberStep(*st, index_, parent_index_);
  // Steps that follow until the Pop nest in this one's slot.
  parent_index_ = position;
  buffer_.push_back(std::move(st));
}

void ProfileNormalCollector::Pop(StepPtr st) {
  std::lock_guard lock(mutex_);
  if (!st->GetDrop()) {
    parent_index_ = st->GetParent();
    return;
  }
  // Push could not keep it: a slow step still gets a place.
  const auto position = static_cast<int64_t>(buffer_.size());
  if (position < limits_.HeavyLen && st->GetElapsed() >= limits_.HeavyTime) place(std::move(st));
}

bool ProfileNormalCollector::RenewNormal(const korvex::agent::config::Config& conf) {
  std::lock_guard lock(mutex_);
  limits_ = FromConfig(conf);
  // A list grown for a long transaction goes back, as a pooled context keeps every collector.
  if (buffer_.capacity() > 4 * NORMAL_INITIAL_ROOM) {
    StepList().swap(buffer_);
    buffer_.reserve(InitialRoom(limits_));
  }
  buffer_.clear();
  parent_index_ = -1;
  index_ = 0;
  return true;
}

std::unique_ptr<ProfileNormalCollector> NewProfileNormalCollector() {
  return std::make_unique<ProfileNormalCollector>(
      ProfileNormalCollector::FromConfig(*korvex::agent::config::GetConfig()));
}

}  // namespace korvex::agent::trace
