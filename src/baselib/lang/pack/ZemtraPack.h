#pragma once

#include <cstdint>
#include <string_view>

#include "baselib/lang/pack/OpenMetricPack.h"
#include "baselib/lang/pack/Pack.h"
#include "baselib/lang/pack/open/Zemtra.h"
#include "baselib/lang/pack/pack.h"

namespace korvex::baselib::lang::pack {

/// Type 0x1603: open-metric samples.
class ZemtraPack final : public OpenMetricPack<open::Zemtra, PACK_ZEMTRA_PACK> {
 public:
  /// The OTLP data points whose samples it carries, each counted in the pack of its first
  /// sample; any other pack is one pack.
  Contents Carries() const override {
    return Points > 0 ? Contents{.otlp_records = Points} : Contents{.packs = 1};
  }

  /// Set by the producer; never written.
  int32_t Points = 0;

 protected:
  std::string_view Name() const override { return "ZemtraPack"; }
};

inline std::unique_ptr<ZemtraPack> NewZemtraPack() { return std::make_unique<ZemtraPack>(); }

}  // namespace korvex::baselib::lang::pack
