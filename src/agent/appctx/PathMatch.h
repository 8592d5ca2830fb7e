#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "agent/appctx/IAppCtx.h"

namespace korvex::agent::appctx {

/// "match": the context of exactly the paths in app_context_path_set.
class PathMatch final : public IAppCtx {
 public:
  std::string Name() const override { return "match"; }
  std::string Parse(int32_t hash, std::string_view url) override;
  void Update() override;

 private:
  std::shared_mutex mutex_;
  std::unordered_map<std::string, std::string> urlMap_;  // path -> context
  int32_t confHash_ = 0;
};

}  // namespace korvex::agent::appctx
