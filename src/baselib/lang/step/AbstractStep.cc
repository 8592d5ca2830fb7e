/*
 * Reads the step head in the order AbstractStep::Write emits it, narrowing each decimal to int32.
 */
#include "baselib/lang/step/AbstractStep.h"

namespace korvex::baselib::lang::step {

void AbstractStep::Read(io::DataInputX& in) {
  Parent = static_cast<int32_t>(in.ReadDecimal());
  Index = static_cast<int32_t>(in.ReadDecimal());
  StartTime = static_cast<int32_t>(in.ReadDecimal());
}

}  // namespace korvex::baselib::lang::step
