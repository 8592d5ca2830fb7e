#pragma once

#include <string_view>

#include "baselib/lang/pack/CounterPack1.h"

namespace korvex::agent::counter {

/// One counter task: fills its share of the cycle's counter pack once per interval. Tasks keep
/// their own state between cycles and run on the cycle's thread (or a time-out worker); a task
/// never runs on two threads at once.
class Task {
 public:
  virtual ~Task() = default;
  virtual void process(korvex::baselib::lang::pack::CounterPack1& p) = 0;
  /// The task's type name, for the lines about a task that does not return.
  virtual std::string_view Name() const = 0;
};

}  // namespace korvex::agent::counter
