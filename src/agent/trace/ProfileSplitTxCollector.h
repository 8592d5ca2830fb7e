#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "agent/trace/IProfileCollector.h"
#include "agent/trace/ProfileStepThread.h"
#include "agent/trace/ProfileVirtualTxThread.h"

namespace korvex::agent::trace {

class TraceContext;

/// Cuts a long transaction into virtual child transactions: each time the chunk of BUFFER_MAX
/// steps is full and a further step comes, the chunk goes out as a child of its own (service
/// "<parent's service>-<n>") and the parent keeps a message step that points to it. The parent's
/// pointers go ahead as step-split packs when they fill a chunk too. A child the full queue
/// refuses is lost and the parent does not point to it.
class ProfileSplitTxCollector final : public IProfileCollector {
 public:
  /// parent is the transaction (never null); chunk below 1 is 1.
  ProfileSplitTxCollector(TraceContext* parent, int64_t chunk, ProfileStepThread& parentProfile,
                          ProfileVirtualTxThread& profile);

  void Add(StepPtr st) override;
  void AddHeavy(StepPtr st) override { Add(std::move(st)); }
  void AddTail(StepPtr st) override { Add(std::move(st)); }
  /// Of the current child chunk only.
  StepList GetLastSteps(int32_t n) override;
  /// The parent's chunks the step-split queue took.
  int32_t GetSplitCount() override;
  /// The parent's pointers to its children, then the current child chunk; no sorting, no
  /// renumbering.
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
  void cutChild();
  void addParent(StepPtr st);

  std::mutex lock_;
  StepList bufferParent_;  // message steps pointing to children, at most BUFFER_MAX
  StepList bufferChild_;   // the current child chunk, at most BUFFER_MAX
  int32_t parentStepSplitCount_ = 0;
  int32_t childSplitTxNum_ = 1;
  int32_t parentIndex_ = -1;
  int32_t childIndex_ = 0;
  int32_t childStart_ = 0;     // ms from the parent's start
  int32_t virtualTxHash_ = 0;  // 0 until the first pointer is written
  TraceContext* const parent_;
  ProfileStepThread& parentProfile_;
  ProfileVirtualTxThread& profile_;
};

/// A splitting collector for ctx with chunks of profile_step_max_count steps as configured now;
/// starts the step-split and virtual-transaction threads.
std::unique_ptr<ProfileSplitTxCollector> NewProfileSplitTxCollector(TraceContext* ctx);

}  // namespace korvex::agent::trace
