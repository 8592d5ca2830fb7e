#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "agent/config/Config.h"
#include "baselib/lang/step/Step.h"

namespace korvex::agent::trace {

/// Steps are shared: a collector's copy for the profile and a chunk in flight hold the same
/// objects as the collector.
using StepPtr = std::shared_ptr<korvex::baselib::lang::step::Step>;
using StepList = std::vector<StepPtr>;

/// The step collector of one transaction: it numbers the steps handed to it and decides which are
/// kept. Every operation is atomic with respect to the others. Steps passed in are never null.
class IProfileCollector {
 public:
  virtual ~IProfileCollector() = default;

  /// An ordinary step.
  virtual void Add(StepPtr st) = 0;
  /// A step that carries an error: kept up to the maximum count.
  virtual void AddHeavy(StepPtr st) = 0;
  /// An active-stack step.
  virtual void AddTail(StepPtr st) = 0;
  /// Add of each step in order.
  virtual void Append(const StepList& steps) {
    for (const StepPtr& st : steps) Add(st);
  }
  /// Add of each step in order, the offset added to each step's own start time first.
  virtual void AppendParentOffsetTime(int32_t offset, const StepList& steps) {
    for (const StepPtr& st : steps) {
      // Wraps as 32-bit values do.
      st->SetStartTime(static_cast<int32_t>(static_cast<uint32_t>(st->GetStartTime()) +
                                            static_cast<uint32_t>(offset)));
      Add(st);
    }
  }
  /// The last min(n, kept) steps, oldest first.
  virtual StepList GetLastSteps(int32_t n) = 0;
  /// Chunks of this transaction sent ahead of the profile.
  virtual int32_t GetSplitCount() = 0;
  /// The steps for an error snapshot: the last five.
  virtual StepList GetStep4Error() { return GetLastSteps(5); }
  /// The kept steps in their final order, for the profile.
  virtual StepList GetSteps() = 0;
  virtual bool HasStep() = 0;
  virtual bool IsReal() { return true; }
  /// The end of a step opened by Push.
  virtual void Pop(StepPtr st) = 0;
  /// A step that later steps nest in, until its Pop.
  virtual void Push(StepPtr st) = 0;
  /// Empties the collector for a new transaction of the normal mode, with the limits of conf and
  /// the room it has; false for a collector of another mode, which is made anew instead.
  virtual bool RenewNormal(const korvex::agent::config::Config& conf) {
    (void)conf;
    return false;
  }
};

}  // namespace korvex::agent::trace
