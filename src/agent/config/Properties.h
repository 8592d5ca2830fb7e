#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvex::agent::config {

// One logical line of a properties text: a run of physical lines joined by trailing backslashes.
struct PropertiesLine {
  std::string raw;  // the physical lines exactly as written, line ends included
  bool entry = false;
  std::string rawKey;  // the key as written (escapes kept)
  std::string key;     // unescaped
  std::string value;   // unescaped, references not expanded
};

// Splits a properties text into logical lines. Comments start with "#" or "!"; the key ends at the
// first unescaped "=", ":" or blank; "\t \n \r \f \uXXXX" escapes are decoded and any other escaped
// character stands for itself. A malformed "\u" escape throws korvex::Error.
std::vector<PropertiesLine> ParsePropertiesLines(std::string_view text);

// A key whose value cannot be expanded, and why (the reason never quotes a value).
struct PropertiesProblem {
  std::string key;
  std::string reason;
  bool operator==(const PropertiesProblem&) const = default;
};

// The key/value pairs of a configuration file. Values may hold references "${name}", replaced on
// reading by the value of that key, else by the environment variable of that name (empty when
// unset); replaced key values are expanded again, at most 64 levels deep. An expanded value is
// at most 64 KiB and a file's expansions together at most 1 MiB, so no value can make a load
// take unbounded time or memory.
class Properties {
 public:
  static constexpr int kMaxDepth = 64;
  static constexpr size_t kMaxValueBytes = 64 * 1024;
  static constexpr size_t kMaxFileExpansionBytes = 1024 * 1024;

  Properties() = default;

  // Parses the text and expands every value once. A key whose references do not expand (circular,
  // unterminated, too deep, too large) is left out and listed in Problems(), so one bad value
  // cannot keep the rest of the file from loading. A malformed escape throws korvex::Error.
  static Properties Parse(std::string_view text);

  // Keys of the parsed text that were left out, in file order.
  const std::vector<PropertiesProblem>& Problems() const { return problems_; }

  bool Contains(std::string_view key) const;
  // The value with references expanded; nullopt when the key is absent.
  std::optional<std::string> Get(std::string_view key) const;
  // The value as written (references kept).
  std::optional<std::string> GetRaw(std::string_view key) const;
  // Sets a raw value; a new key is appended after the existing ones.
  void Set(const std::string& key, const std::string& value);
  // Keys in file order (first occurrence), then keys set later in the order they were set.
  const std::vector<std::string>& Keys() const { return keys_; }
  bool Empty() const { return keys_.empty(); }

 private:
  void Remove(const std::string& key);

  std::unordered_map<std::string, std::string> values_;
  std::vector<std::string> keys_;
  // Expanded values of every key; valid until the next Set.
  std::unordered_map<std::string, std::string> expanded_;
  bool expanded_valid_ = true;
  std::vector<PropertiesProblem> problems_;
};

// What a candidate text leaves out that the current one did not, as "key (reason), ..."; empty
// when the candidate loads as well as the current text. A file rewrite checks this first, so a
// remote value can never take a key away.
std::string NewProblems(const Properties& current, const Properties& candidate);

}  // namespace korvex::agent::config
