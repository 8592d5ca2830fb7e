#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "agent/config/Config.h"
#include "agent/trace/IProfileCollector.h"
#include "baselib/lang/AppType.h"

namespace korvex::agent::trace {

/// The default collector: keeps the first normal_len steps, then slow steps up to heavy_len, and
/// error and active-stack steps up to buffer_len; later steps are dropped without a trace.
class ProfileNormalCollector final : public IProfileCollector {
 public:
  /// The limits of one transaction, fixed when its collector is made.
  struct Limits {
    int32_t NormalLen = 800;
    int32_t HeavyLen = 1000;
    int32_t BufferLen = 1024;
    int32_t HeavyTime = 100;  // ms
    // Orders the steps of the profile.
    korvex::baselib::lang::AppType AppType = korvex::baselib::lang::APP_TYPE_PYTHON;
  };
  /// The profile_step_* limits and the application type of the record.
  static Limits FromConfig(const korvex::agent::config::Config& conf);

  explicit ProfileNormalCollector(const Limits& limits);

  void Add(StepPtr st) override;
  void AddHeavy(StepPtr st) override;
  void AddTail(StepPtr st) override { AddHeavy(std::move(st)); }
  StepList GetLastSteps(int32_t n) override;
  int32_t GetSplitCount() override { return 0; }
  /// PHP and OTEL: by index, then start time, indexes kept. Other types: by start time, and every
  /// step's index becomes its place in that order.
  StepList GetSteps() override;
  bool HasStep() override;
  void Pop(StepPtr st) override;
  void Push(StepPtr st) override;
  /// Empty, with conf's limits; keeps the room of its step list up to the initial room's
  /// multiple that most transactions fit in.
  bool RenewNormal(const korvex::agent::config::Config& conf) override;

 private:
  // The callers hold mutex_.
  void place(StepPtr st);

  Limits limits_;
  std::mutex mutex_;
  StepList buffer_;  // the kept steps in the order they were kept; never above BufferLen
  int32_t parent_index_ = -1;
  int32_t index_ = 0;
};

/// A normal collector with the limits of the configuration now.
std::unique_ptr<ProfileNormalCollector> NewProfileNormalCollector();

}  // namespace korvex::agent::trace
