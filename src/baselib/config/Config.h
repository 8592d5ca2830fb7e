/*
 * Abstract view of a set of configuration values, with typed lookups by key and calls that change
 * the set as a whole. ConfigObserver passes it to each Configure as a const reference, through
 * which the lookups can be called but not ApplyDefault, Destroy or SetValues, as those are not
 * const.
 */
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace korvex::baselib::config {

/// A configuration source as the observer registry hands it on. The list getters split the text
/// value of `key` (or `def` when absent) at `deli`.
class Config {
 public:
  virtual ~Config() = default;

  virtual void ApplyDefault() = 0;
  virtual void Destroy() = 0;
  virtual bool GetBoolean(const std::string& key, bool def) const = 0;
  virtual std::string GetConfFile() const = 0;
  virtual float GetFloat(const std::string& key, float def) const = 0;
  virtual int32_t GetInt(const std::string& key, int32_t def) const = 0;
  // Being a std::set, the result holds a repeated number once and in ascending order, whatever the
  // order in the text.
  virtual std::set<int32_t> GetIntSet(const std::string& key, const std::string& def,
                                      const std::string& deli) const = 0;
  virtual std::vector<std::string> GetKeys() const = 0;
  virtual int64_t GetLong(const std::string& key, int64_t def) const = 0;
  // A vector, unlike the sets, has room for repeats and for the order of the text.
  virtual std::vector<std::string> GetStringArray(const std::string& key, const std::string& def,
                                                  const std::string& deli) const = 0;
  virtual std::set<int32_t> GetStringHashCodeSet(const std::string& key, const std::string& def,
                                                 const std::string& deli) const = 0;
  virtual std::set<std::string> GetStringHashSet(const std::string& key, const std::string& def,
                                                 const std::string& deli) const = 0;
  // Takes no fallback for an absent key; GetValueDef does.
  virtual std::string GetValue(const std::string& key) const = 0;
  virtual std::string GetValueDef(const std::string& key, const std::string& def) const = 0;
  virtual void SetValues(const std::map<std::string, std::string>& values) = 0;
  virtual std::string String() const = 0;
  virtual std::string ToString() const = 0;
};

}  // namespace korvex::baselib::config
