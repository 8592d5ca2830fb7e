#pragma once

#include <memory>
#include <string_view>

#include "baselib/lang/pack/TagCountPack.h"

namespace korvex::agent::countertag {

/// A tag task: receives a fresh tag count pack stamped by the cycle, fills it and sends it when
/// it is due.
class Task {
 public:
  virtual ~Task() = default;
  virtual void process(std::shared_ptr<korvex::baselib::lang::pack::TagCountPack> p) = 0;
  /// The code a failure inside process is logged under.
  virtual std::string_view GuardCode() const = 0;
};

}  // namespace korvex::agent::countertag
