#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvex::agent::config {

// One logical line of a properties text: a run of physical lines joined by trailing backslashes.
struct PropertiesLine {
  std::string raw;   // the physical lines exactly as written, line ends included
  bool entry = false;
  std::string rawKey;  // the key as written (escapes kept)
  std::string key;     // unescaped
  std::string value;   // unescaped, references not expanded
};

// Splits a properties text into logical lines. Comments start with "#" or "!"; the key ends at the
// first unescaped "=", ":" or blank; "\t \n \r \f \uXXXX" escapes are decoded and any other escaped
// character stands for itself. A malformed "\u" escape throws korvex::Error.
std::vector<PropertiesLine> ParsePropertiesLines(std::string_view text);

// The key/value pairs of a configuration file. Values may hold references "${name}", replaced on
// reading by the value of that key, else by the environment variable of that name (empty when
// unset); replaced key values are expanded again, at most 64 levels deep.
class Properties {
 public:
  Properties() = default;

  // Parses the text and checks every reference; a circular or unterminated reference, a too deep
  // expansion or a malformed escape throws korvex::Error, so a bad file never half-loads.
  static Properties Parse(std::string_view text);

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
  std::string Expand(std::string_view value, int depth, std::vector<std::string>& chain) const;

  std::unordered_map<std::string, std::string> values_;
  std::vector<std::string> keys_;
};

}  // namespace korvex::agent::config
