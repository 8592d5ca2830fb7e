#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "agent/stat/ErrorThrowable.h"
#include "agent/stat/StatTable.h"
#include "baselib/lang/pack/ErrorRec.h"
#include "baselib/lang/step/Step.h"
#include "baselib/util/hmap/LongKeyLinkedMap.h"

namespace korvex::agent::stat {

/// Per error class and service, the errors of the period, at most MAX_ERRORS pairs: a new pair
/// beyond evicts the oldest. The first error of a pair in a period may send an error snap.
class StatError final : public StatTable {
 public:
  using Rec = korvex::baselib::lang::pack::ErrorRec;
  using StepPtr = std::shared_ptr<korvex::baselib::lang::step::Step>;
  static constexpr int64_t MAX_ERRORS = 500;

  /// The snap numbering starts at the agent clock with the server-time correction.
  explicit StatError(PackSink& sink = korvex::agent::data::DefaultPackSink());

  /// Counts the error in (class, txUrlHash) and returns its error id: the class hash in the high
  /// and the trimmed message's hash in the low 32 bits; 0 when counting failed. The message and
  /// class texts go to the text dictionary; with errorSnapEnabled the pair's first error of the
  /// period sends an error snap of the steps and the stack.
  int64_t AddError(const ErrorThrowable& thr, std::string_view msg, int32_t txUrlHash,
                   bool errorSnapEnabled, std::span<const StepPtr> steps, uint8_t type,
                   int32_t hash);
  int64_t NextErrorSnapSeq();

  void Send(int64_t now, PackSink& sink) override;
  void Clear() override { table_.Clear(); }
  int64_t Size() { return table_.Size(); }

 private:
  using Map = korvex::baselib::util::hmap::LongKeyLinkedMap<Rec>;
  static std::unique_ptr<Map> NewMap();

  PackSink& sink_;
  PeriodMap<Map> table_;
  std::mutex seq_mu_;
  int64_t errorSnapSeq_;  // guarded by seq_mu_
};

}  // namespace korvex::agent::stat
