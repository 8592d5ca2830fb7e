#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/appctx/IAppCtx.h"

namespace korvex::agent::appctx {

/// "default": the first path segment (two with app_context_path_depth 2), mapped through
/// app_context_path_set when it is set.
class PathDefault final : public IAppCtx {
 public:
  std::string Name() const override { return "default"; }
  std::string Parse(int32_t hash, std::string_view url) override;
  void Update() override {}
};

}  // namespace korvex::agent::appctx
