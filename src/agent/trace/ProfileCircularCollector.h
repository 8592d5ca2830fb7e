#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "agent/trace/IProfileCollector.h"

namespace korvex::agent::trace {

/// Keeps the newest BUFFER_LEN steps of a transaction in a ring: a step never is refused, the
/// oldest is overwritten. Steps keep the indexes given as they came, so a wrapped profile does not
/// start at index 0.
class ProfileCircularCollector final : public IProfileCollector {
 public:
  /// bufferLen below 1 is 1.
  explicit ProfileCircularCollector(int64_t bufferLen);

  void Add(StepPtr st) override;
  void AddHeavy(StepPtr st) override { Add(std::move(st)); }
  void AddTail(StepPtr st) override { Add(std::move(st)); }
  StepList GetLastSteps(int32_t n) override;
  int32_t GetSplitCount() override { return 0; }
  /// The ring oldest first; no sorting, no renumbering.
  StepList GetSteps() override;
  bool HasStep() override;
  void Pop(StepPtr st) override;
  void Push(StepPtr st) override;

  const int32_t BUFFER_LEN;

 private:
  // The callers hold lock_.
  void put(StepPtr st, bool push);
  StepList ordered() const;

  std::mutex lock_;
  StepList buffer_;  // grows to BUFFER_LEN slots, then wraps
  int64_t loop_ = 0;
  int32_t position_ = 0;  // next slot to write
  int32_t thisIndex_ = 0;
  int32_t parentIndex_ = -1;
};

/// A ring of profile_step_max_count steps as configured now.
std::unique_ptr<ProfileCircularCollector> NewProfileCircularCollector();

}  // namespace korvex::agent::trace
