/*
 * Finds the text of a setting and turns it into a typed value. Lookups by key meet in getValue,
 * which weighs the environment against the file; the scalar getters parse its result and use the
 * caller's default when parsing fails, while the list and set getters split it through Items and
 * ListItems. The parsers report bad text as an empty optional, so the choice of a fallback stays
 * with the caller. The application type, taken from the arguments or the environment, decides
 * through FileKey which name a key has in the file.
 */
#include <charconv>
#include <cstdio>
#include <exception>
#include <iostream>

#include "agent/config/internal.h"
#include "baselib/util/envutil/envutil.h"
#include "baselib/util/hash/hash.h"
#include "baselib/util/stringutil/stringutil.h"
#include "error/Error.h"

namespace korvex::agent::config::internal {

namespace envutil = baselib::util::envutil;
namespace lang = baselib::lang;

namespace {

using baselib::util::stringutil::IsDecimal;
using baselib::util::stringutil::TrimEmpty;

// The 13 keys that an upper-case variable may also set.
constexpr std::pair<std::string_view, std::string_view> kEnvKeys[] = {
    {"accesskey", "KORVEX_ACCESSKEY"},
    {"license", "KORVEX_LICENSE"},
    {"object_name", "KORVEX_OBJECT_NAME"},
    {"korvex.name", "KORVEX_NAME"},
    {"korvex.oname", "KORVEX_ONAME"},
    {"korvex.okind", "KORVEX_OKIND"},
    {"korvex.onode", "KORVEX_ONODE"},
    {"korvex.server.host", "KORVEX_SERVER_HOST"},
    {"korvex.server.port", "KORVEX_SERVER_PORT"},
    {"net_ipc_port", "KORVEX_NET_IPC_PORT"},
    {"net_udp_port", "KORVEX_NET_UDP_PORT"},
    {"otel_grpc_server_port", "KORVEX_OTEL_GRPC_SERVER_PORT"},
    {"use_env_first", "KORVEX_USE_ENV_FIRST"},
};

// The whole text must be one number that fits T; overflow gives no value instead of a clamped one.
// "2147483648" fails for int32_t and passes for int64_t.
template <class T>
std::optional<T> ParseInteger(std::string_view s) {
  // Has to come first: the next line reads s[0], which needs a non-empty text.
  if (!IsDecimal(s)) return std::nullopt;
  // from_chars accepts a leading minus but no plus, so "+12" is parsed as "12".
  if (s[0] == '+') s.remove_prefix(1);
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars succeeds on a valid start of the text, so the end must be compared as well.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<bool> ParseBool(std::string_view s) {
  return baselib::util::stringutil::ParseBool(s);
}

std::optional<int32_t> ParseInt32(std::string_view s) { return ParseInteger<int32_t>(s); }
std::optional<int64_t> ParseInt64(std::string_view s) { return ParseInteger<int64_t>(s); }

std::optional<float> ParseFloat32(std::string_view s) {
  // The plus is dropped unless another sign follows. Otherwise "+-2" would turn into "-2" and be
  // accepted.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  float v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Refuses "1e39", which is beyond the range of float, and "1.5x", where parsing stops at the x.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Unsigned arithmetic makes overflow wrap, where signed overflow would be undefined, and bytes
// above 127 count as positive. For "abc": 97, then 97 * 31 + 98 = 3105, then 3105 * 31 + 99 =
// 96354. Empty text gives 0.
int32_t HashCode31(std::string_view s) {
  uint32_t h = 0;
  for (unsigned char b : s) h = h * 31u + b;
  return static_cast<int32_t>(h);
}

// Gives other numbers than HashCode31, so a set built with one must not be searched with the
// other.
int32_t NameHash(std::string_view s) { return baselib::util::hash::HashStr(s); }

// The first argument that begins with -t or -T decides, as "-t 4" or "-t=4". If it yields no
// number, envValue is tried, then Python is the default.
lang::AppType AppTypeFromArgs(std::span<const std::string> args, std::string_view envValue) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-' || (a[1] != 't' && a[1] != 'T')) continue;
    std::optional<std::string_view> candidate;
    if (a.size() == 2) {
      if (i + 1 < args.size()) candidate = args[i + 1];
    } else if (auto eq = a.find('='); eq != std::string::npos) {
      // "-t=21" yields "21"; "-t21" has no equals sign and leaves the candidate unset.
      candidate = std::string_view(a).substr(eq + 1);
    }
    if (candidate) {
      if (auto v = ParseInt32(*candidate)) return static_cast<lang::AppType>(*v);
    }
    // Later -t arguments are not looked at, even when this one held no number.
    break;
  }
  if (auto v = ParseInt32(envValue)) return static_cast<lang::AppType>(*v);
  return lang::APP_TYPE_PYTHON;
}

// The two PHP types look under a prefix of their own, and other types use the key unchanged. A key
// that already carries the prefix is not given a second one.
std::string FileKey(std::string_view key, lang::AppType type) {
  std::string_view prefix;
  if (type == lang::APP_TYPE_PHP) prefix = "korvex.";
  if (type == lang::APP_TYPE_BSM_PHP) prefix = "zivorarev.";
  if (prefix.empty() || key.starts_with(prefix)) return std::string(key);
  return std::string(prefix) + std::string(key);
}

// Returns "" for a missing key, an empty value and a failed lookup alike, so callers cannot tell
// these apart.
std::string Reader::getValue(std::string_view key) const {
  try {
    std::string env = envutil::Get(key);
    // The alias is consulted only when the exact name gives nothing.
    if (env.empty()) {
      for (const auto& [k, alias] : kEnvKeys) {
        if (k == key) {
          env = TrimEmpty(envutil::Get(alias));
          break;
        }
      }
    }
    // The exact-name value is returned as it stands here.
    if (useEnvFirst && !env.empty()) return env;
    if (prop) {
      // A key that is present but empty in the file still wins: "accesskey=" returns "" even if
      // KORVEX_ACCESSKEY is set.
      if (auto v = prop->Get(FileKey(key, type))) return TrimEmpty(*v);
    }
    return TrimEmpty(env);
  } catch (const std::exception& e) {
    // Other exception types leave err null, and then no stack is printed.
    auto* err = dynamic_cast<const Error*>(&e);
    std::cout << "getvalue recover " << e.what() << ", \n"
              << (err ? err->Stack() : "") << std::endl;
    return "";
  }
}

bool Reader::getBoolean(std::string_view key, bool def) const {
  return ParseBool(getValue(key)).value_or(def);
}

int32_t Reader::getInt(std::string_view key, int32_t def) const {
  return ParseInt32(getValue(key)).value_or(def);
}

int64_t Reader::getLong(std::string_view key, int64_t def) const {
  return ParseInt64(getValue(key)).value_or(def);
}

float Reader::getFloat(std::string_view key, float def) const {
  return ParseFloat32(getValue(key)).value_or(def);
}

StringList Reader::getStringArray(std::string_view key, std::string_view seps) const {
  return getStringArrayDef(key, seps, "");
}

namespace {

// The items of the value, or of the default when the value is empty.
StringList Items(const Reader& r, std::string_view key, std::string_view def,
                 std::string_view seps) {
  // The string must stay in a local, because the view handed to ListItems points into it.
  const std::string v = r.getValue(key);
  return ListItems(v.empty() ? def : std::string_view(v), seps);
}

}  // namespace

StringList Reader::getStringArrayDef(std::string_view key, std::string_view seps,
                                     std::string_view def) const {
  return Items(*this, key, def, seps);
}

// Pieces that are not 32-bit integers are dropped: "1, 2,x, -3" gives 1, 2 and -3.
IntSet Reader::GetIntSet(std::string_view key, std::string_view def, std::string_view seps) const {
  IntSet out;
  for (const std::string& item : Items(*this, key, def, seps)) {
    if (auto n = ParseInt32(item)) out.insert(*n);
  }
  return out;
}

// Blank pieces are kept here and add 0, unlike in toHashSet and toStringSet: "abc, ,abc" gives
// 96354 and 0.
IntSet Reader::GetStringHashCodeSet(std::string_view key, std::string_view def,
                                    std::string_view seps) const {
  IntSet out;
  for (const std::string& item : Items(*this, key, def, seps)) out.insert(HashCode31(item));
  return out;
}

IntSet Reader::toHashSet(std::string_view key, std::string_view def) const {
  IntSet out;
  for (const std::string& item : Items(*this, key, def, ",")) {
    if (!item.empty()) out.insert(NameHash(item));
  }
  return out;
}

StringSet Reader::toStringSet(std::string_view key, std::string_view def) const {
  StringSet out;
  // The list is a temporary owned by this loop, so its strings can be moved out.
  for (std::string& item : Items(*this, key, def, ",")) {
    if (!item.empty()) out.insert(std::move(item));
  }
  return out;
}

}  // namespace korvex::agent::config::internal

namespace korvex::agent::config {

// Trimming comes after splitting, so a piece of spaces survives as an empty item: "x, ,y" gives
// three items, while "x,,y" gives two.
StringList ListItems(std::string_view text, std::string_view separators) {
  StringList out;
  if (text.empty()) return out;
  for (const std::string& piece : baselib::util::stringutil::Tokenizer(text, separators)) {
    out.emplace_back(baselib::util::stringutil::TrimSpace(piece));
  }
  return out;
}

}  // namespace korvex::agent::config
