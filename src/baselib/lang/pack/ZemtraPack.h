#pragma once

#include <string_view>

#include "baselib/lang/pack/OpenMetricPack.h"
#include "baselib/lang/pack/open/Zemtra.h"
#include "baselib/lang/pack/pack.h"

namespace korvex::baselib::lang::pack {

/// Type 0x1603: open-metric samples.
class ZemtraPack final : public OpenMetricPack<open::Zemtra, PACK_ZEMTRA_PACK> {
 protected:
  std::string_view Name() const override { return "ZemtraPack"; }
};

inline std::unique_ptr<ZemtraPack> NewZemtraPack() { return std::make_unique<ZemtraPack>(); }

}  // namespace korvex::baselib::lang::pack
