/*
 * Fixes the type code and printed name of the pack that carries open-metric help records; record
 * handling and the wire form come from the OpenMetricPack template.
 */
#pragma once

#include <string_view>

#include "baselib/lang/pack/OpenMetricPack.h"
#include "baselib/lang/pack/open/ZemtraHelp.h"
#include "baselib/lang/pack/pack.h"

namespace korvex::baselib::lang::pack {

/// Type 0x1604: open-metric help records.
class ZemtraHelpPack final : public OpenMetricPack<open::ZemtraHelp, PACK_ZEMTRA_HELP_PACK> {
 protected:
  std::string_view Name() const override { return "ZemtraHelpPack"; }
};

inline std::unique_ptr<ZemtraHelpPack> NewZemtraHelpPack() {
  return std::make_unique<ZemtraHelpPack>();
}

}  // namespace korvex::baselib::lang::pack
