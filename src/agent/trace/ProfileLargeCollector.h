#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "agent/trace/IProfileCollector.h"
#include "agent/trace/ProfileStepThread.h"

namespace korvex::agent::trace {

class TraceContext;

/// Keeps every step of a transaction: each time its chunk of BUFFER_MAX steps is full and a
/// further step comes, the chunk is shipped ahead through the step-split thread; only the last
/// chunk travels in the profile. GetSplitCount counts the chunks the step-split queue took, so
/// chunk numbers 0 to GetSplitCount() - 1 all exist.
class ProfileLargeCollector final : public IProfileCollector {
 public:
  /// parent gives the transaction id of the chunks (none: 0); chunk below 1 is 1.
  ProfileLargeCollector(TraceContext* parent, int64_t chunk, ProfileStepThread& profile);

  void Add(StepPtr st) override;
  void AddHeavy(StepPtr st) override { Add(std::move(st)); }
  void AddTail(StepPtr st) override { Add(std::move(st)); }
  /// Of the current chunk only.
  StepList GetLastSteps(int32_t n) override;
  int32_t GetSplitCount() override;
  /// The current chunk, as stored; no sorting, no renumbering.
  StepList GetSteps() override;
  bool HasStep() override;
  /// Stores the pushed step, after the steps nested in it.
  void Pop(StepPtr st) override;
  /// Numbers the step; it is stored at its Pop.
  void Push(StepPtr st) override;

  const int32_t BUFFER_MAX;

 private:
  // The callers hold lock_.
  void store(StepPtr st);
  void add(StepPtr st);

  std::mutex lock_;
  StepList buffer_;  // the current chunk, at most BUFFER_MAX steps
  int32_t splitCount_ = 0;
  int32_t position_ = 0;  // steps numbered over all chunks
  int32_t parentIndex_ = -1;
  int32_t index_ = 0;
  TraceContext* const parent_;
  ProfileStepThread& profile_;
};

/// A chunking collector for ctx with chunks of profile_step_max_count steps as configured now;
/// starts the step-split thread.
std::unique_ptr<ProfileLargeCollector> NewProfileLargeCollector(TraceContext* ctx);

}  // namespace korvex::agent::trace
