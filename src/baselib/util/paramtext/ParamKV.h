#pragma once

#include <map>
#include <string>
#include <vector>

namespace korvex::baselib::util::paramtext {

// A text of tokens joined by a separator, where a token may be key, pipe, value (as in database
// connection strings). Values of chosen keys can be replaced; every other character is written
// back as it stood.
class ParamKV {
 public:
  // An empty separator makes every byte a token.
  ParamKV(std::string text, std::string separate, std::string kv_pipe);

  std::string ToString() const;
  // Replaces the value of a key that is present (the change stays); absent keys are not added.
  std::string ToStringStr(const std::string& key, const std::string& value);
  std::string ToStringMap(const std::map<std::string, std::string>& values);
  bool ExistsKey(const std::string& key) const { return kv_map_.count(key) != 0; }
  std::vector<std::string> GetKeys() const;
  // Empty when absent.
  std::string GetValue(const std::string& key) const;
  const std::string& GetOriginal() const { return origin_; }

 private:
  std::string separate_;
  std::string kv_pipe_;
  std::vector<std::string> token_list_;
  std::map<std::string, std::string> kv_map_;
  std::string origin_;
};

ParamKV NewParamKVSeperate(std::string text, std::string separate, std::string kv_pipe);

}  // namespace korvex::baselib::util::paramtext
