#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/config/Config.h"
#include "baselib/lang/AppType.h"

namespace korvex::agent::config {

/// The current configuration. The first call creates and fills it and starts the reload thread;
/// later calls take no lock. Read one snapshot per loop iteration.
std::shared_ptr<const Config> GetConfig();

namespace detail {
/// The snapshot GetConfig would give the calling thread, without a count taken on it, or null
/// where GetConfig must be called; valid until the thread's next GetConfig.
const Config* PeekConfig();
}  // namespace detail

/// read(const Config&) on the snapshot GetConfig would give, by value, without the count a copy
/// takes and gives back (two atomic steps) once the thread has seen that snapshot: for per-pack
/// paths that copy out a few fields. read must not call GetConfig, which may let it go.
template <class Read>
auto ReadConfig(Read&& read) {
  if (const Config* c = detail::PeekConfig()) return read(*c);
  return read(*GetConfig());
}

/// KORVEX_HOME, or "." when unset or empty; KORVEX_DOTNET_HOME instead for the .NET types when set.
std::string GetKorvexHome();
/// KORVEX_CONFIG (default "korvex.conf") inside KORVEX_CONFIG_HOME (default the home).
std::string GetConfFile();

/// Blocks until a record with shutdown set is published.
void WaitForShutdown();

/// The process entry's parsed -t flag; a reload never changes it.
void SetAppType(baselib::lang::AppType type);

/// The collector session's close operation, run once whenever debug_close_tcp changes.
void SetDebugCloseTcpFunc(std::function<void()> fn);

/// One key: the variable named exactly as the key, else its KORVEX_ alias; with use_env_first a
/// non-empty value found so far wins; else the file (prefixed for the PHP types); else the
/// environment value. Values are trimmed except an exact-name value returned by use_env_first.
std::string getValue(std::string_view key);
bool getBoolean(std::string_view key, bool def);
int32_t getInt(std::string_view key, int32_t def);
int64_t getLong(std::string_view key, int64_t def);
float getFloat(std::string_view key, float def);
/// The items of a list value: the text split at every character of separators (empty pieces
/// dropped), each piece trimmed of white space; a piece of blanks only gives an empty item. Every
/// list read from the configuration goes through it, so that "a, b" holds "b", not " b".
StringList ListItems(std::string_view text, std::string_view separators = ",");
StringList getStringArray(std::string_view key, std::string_view separators);
StringList getStringArrayDef(std::string_view key, std::string_view separators,
                             std::string_view def);
IntSet GetIntSet(std::string_view key, std::string_view def, std::string_view separators);
/// Items as their 31-multiplier hashes (h = h * 31 + byte).
IntSet GetStringHashCodeSet(std::string_view key, std::string_view def,
                            std::string_view separators);
/// Items split at "," as their name hashes.
IntSet toHashSet(std::string_view key, std::string_view def);
StringSet toStringSet(std::string_view key, std::string_view def);

/// Writes the values into the configuration file, keeping every other line as written. The file
/// is replaced atomically; the reload thread picks the change up. False, with the reason in `err`,
/// when nothing was written: the file cannot be read, written, or would leave out a key that it
/// loads today (a value whose references do not expand).
bool SetValues(std::span<const std::pair<std::string, std::string>> values,
               std::string* err = nullptr);

/// Every key of the loaded file that begins with the (type-prefixed) prefix, under its full name.
std::map<std::string, std::string> FilterPrefix(std::string_view prefix);

/// True when an element equals the text, both trimmed and compared without regard to case.
bool InArray(std::string_view text, std::span<const std::string> list);

/// Tests only: stops the reload thread and forgets the record, the loaded file and the type, so
/// the next GetConfig starts afresh.
void ResetForTest();

}  // namespace korvex::agent::config
