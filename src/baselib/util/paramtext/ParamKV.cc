/*
 * Cuts a text into tokens, keeps the value of each key in a map and rebuilds the text from both.
 * The constructor does the cutting once; replacing a value touches the map alone, and ToString
 * takes the order from the tokens and the values from the map. Since a key has one map entry, a
 * repeated key is written with the same value at each place.
 */
#include "baselib/util/paramtext/ParamKV.h"

#include "baselib/util/paramtext/paramtext.h"

namespace korvex::baselib::util::paramtext {

ParamKV::ParamKV(std::string text, std::string separate, std::string kv_pipe)
    : separate_(std::move(separate)), kv_pipe_(std::move(kv_pipe)), origin_(std::move(text)) {
  std::string_view rest = origin_;
  // Searching for an empty separator would match at 0 and never advance.
  if (separate_.empty()) {
    for (char c : rest) token_list_.emplace_back(1, c);
  } else {
    while (true) {
      auto at = rest.find(separate_);
      if (at == std::string_view::npos) break;
      token_list_.emplace_back(rest.substr(0, at));
      rest = rest.substr(at + separate_.size());
    }
    // The rest after the last separator is a token even when empty, so "a=1;" keeps its final ";".
    token_list_.emplace_back(rest);
  }
  // A later token with the same key wins.
  for (const std::string& token : token_list_) {
    auto [key, value] = ToPair(token, kv_pipe_);
    if (!key.empty()) kv_map_[key] = std::move(value);
  }
}

ParamKV NewParamKVSeperate(std::string text, std::string separate, std::string kv_pipe) {
  return ParamKV(std::move(text), std::move(separate), std::move(kv_pipe));
}

std::string ParamKV::ToString() const {
  std::string out;
  for (size_t i = 0; i < token_list_.size(); ++i) {
    if (i > 0) out += separate_;
    auto [key, value] = ToPair(token_list_[i], kv_pipe_);
    // No pipe, or nothing before it: the token goes out untouched.
    if (key.empty()) {
      out += token_list_[i];
      continue;
    }
    out += key;
    out += kv_pipe_;
    // The lookup cannot throw: the constructor stored every non-empty key and no method removes
    // one.
    out += kv_map_.at(key);
  }
  return out;
}

std::string ParamKV::ToStringStr(const std::string& key, const std::string& value) {
  if (auto it = kv_map_.find(key); it != kv_map_.end()) it->second = value;
  return ToString();
}

std::string ParamKV::ToStringMap(const std::map<std::string, std::string>& values) {
  for (const auto& [key, value] : values) {
    if (auto it = kv_map_.find(key); it != kv_map_.end()) it->second = value;
  }
  return ToString();
}

std::vector<std::string> ParamKV::GetKeys() const {
  std::vector<std::string> keys;
  keys.reserve(kv_map_.size());
  for (const auto& kv : kv_map_) keys.push_back(kv.first);
  return keys;
}

std::string ParamKV::GetValue(const std::string& key) const {
  auto it = kv_map_.find(key);
  return it == kv_map_.end() ? std::string() : it->second;
}

}  // namespace korvex::baselib::util::paramtext
