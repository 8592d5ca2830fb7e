#pragma once

// Pieces of agent/config shared by its own files and tests; not for other packages.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/config/Config.h"
#include "agent/config/Properties.h"
#include "baselib/lang/AppType.h"

namespace korvex::agent::config::internal {

std::optional<bool> ParseBool(std::string_view s);
std::optional<int32_t> ParseInt32(std::string_view s);
std::optional<int64_t> ParseInt64(std::string_view s);
std::optional<float> ParseFloat32(std::string_view s);
// h = h * 31 + byte over the bytes (0..255), taken as a signed 32-bit number.
int32_t HashCode31(std::string_view s);
int32_t NameHash(std::string_view s);

// The type named by a "-t" argument (the program name included), else by envValue, else 3.
baselib::lang::AppType AppTypeFromArgs(std::span<const std::string> args,
                                       std::string_view envValue);
// The key as the file holds it: "korvex." in front for the PHP type, "zivorarev." for type 21.
std::string FileKey(std::string_view key, baselib::lang::AppType type);

// Lookup and typed getters over one loaded file, one environment-first setting and one type.
struct Reader {
  std::shared_ptr<const Properties> prop;
  bool useEnvFirst = false;
  baselib::lang::AppType type = baselib::lang::APP_TYPE_PYTHON;

  std::string getValue(std::string_view key) const;
  bool getBoolean(std::string_view key, bool def) const;
  int32_t getInt(std::string_view key, int32_t def) const;
  int64_t getLong(std::string_view key, int64_t def) const;
  float getFloat(std::string_view key, float def) const;
  StringList getStringArray(std::string_view key, std::string_view seps) const;
  StringList getStringArrayDef(std::string_view key, std::string_view seps,
                               std::string_view def) const;
  IntSet GetIntSet(std::string_view key, std::string_view def, std::string_view seps) const;
  IntSet GetStringHashCodeSet(std::string_view key, std::string_view def,
                              std::string_view seps) const;
  IntSet toHashSet(std::string_view key, std::string_view def) const;
  StringSet toStringSet(std::string_view key, std::string_view def) const;
};

// What a fill asks of the world after the new record is published.
struct FillEffects {
  bool closeTcp = false;
  // "key=value" of every value refused as out of range (the default, the current value or the
  // nearest bound is used).
  std::vector<std::string> outOfRange;
};

// The fill step: rewrites every field of c from the reader. c holds the previous fill on entry
// (a few rules compare with it); c.AppType is not changed.
void Apply(Config& c, const Reader& r, FillEffects& effects);

// The new text of a configuration file with the values set; every line not changed is kept as
// written. Throws korvex::Error when the old text does not parse, or when the new text would leave
// out a key (its references do not expand) that the old text loaded.
std::string RewriteConfigText(std::string_view oldText,
                              std::span<const std::pair<std::string, std::string>> values,
                              baselib::lang::AppType type);

// One reload step; force skips the 3-second spacing. Exposed for tests.
void ReloadStep(bool force);

}  // namespace korvex::agent::config::internal
