#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvex::agent::appctx {

/// Tells which application context a URL path belongs to.
class IAppCtx {
 public:
  virtual ~IAppCtx() = default;
  virtual std::string Name() const = 0;
  /// The context of the path (hash: its name hash), or empty when it has none. Any thread.
  virtual std::string Parse(int32_t hash, std::string_view url) = 0;
  /// Rereads the configuration.
  virtual void Update() = 0;
};

}  // namespace korvex::agent::appctx
