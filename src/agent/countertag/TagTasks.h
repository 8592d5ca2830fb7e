#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string_view>

#include "agent/countertag/TagCounterManager.h"
#include "agent/countertag/Task.h"

namespace korvex::agent::countertag {

/// "metering": at the first pass, then at the first pass of every five-minute boundary.
class TagTaskMetering final : public Task {
 public:
  explicit TagTaskMetering(const Hooks& hooks) : hooks_(hooks) {}
  void process(std::shared_ptr<korvex::baselib::lang::pack::TagCountPack> p) override;
  std::string_view GuardCode() const override { return "KX140101"; }

 private:
  const Hooks& hooks_;
  int64_t nextTime = 0;  // corrected-clock ms before which no metering pack is sent
};

/// "tx_status": the HTTP-status meter's class buckets and per-status table of the pass.
class TagTaskTxStatus final : public Task {
 public:
  explicit TagTaskTxStatus(const Hooks& hooks) : hooks_(hooks) {}
  void process(std::shared_ptr<korvex::baselib::lang::pack::TagCountPack> p) override;
  std::string_view GuardCode() const override { return "KX140301"; }

 private:
  const Hooks& hooks_;
};

/// "tx_gw": the gateway meter's bucket of the pass.
class TagTaskTxGateway final : public Task {
 public:
  explicit TagTaskTxGateway(const Hooks& hooks) : hooks_(hooks) {}
  void process(std::shared_ptr<korvex::baselib::lang::pack::TagCountPack> p) override;
  std::string_view GuardCode() const override { return "KX140301"; }

 private:
  const Hooks& hooks_;
};

/// "log_open_counter": the watched open-source process's figures and description.
class TagTaskOSSLog final : public Task {
 public:
  explicit TagTaskOSSLog(const Hooks& hooks) : hooks_(hooks) {}
  void process(std::shared_ptr<korvex::baselib::lang::pack::TagCountPack> p) override;
  std::string_view GuardCode() const override { return "KX140101"; }

 private:
  const Hooks& hooks_;
  int64_t oldTime = 0;
  std::map<int32_t, double> oldCpuTime;
};

}  // namespace korvex::agent::countertag
