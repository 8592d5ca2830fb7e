#pragma once

#include "baselib/lang/pack/CounterPack1.h"

namespace korvex::agent::counter {

/// One counter task: fills its share of the cycle's counter pack once per interval. Tasks keep
/// their own state between cycles and run on the cycle's thread (or its time-out worker), one
/// at a time.
class Task {
 public:
  virtual ~Task() = default;
  virtual void process(korvex::baselib::lang::pack::CounterPack1& p) = 0;
};

}  // namespace korvex::agent::counter
