/*
 * Splits a template once into literal and reference tokens, then builds output by walking them.
 * The constructor scans from the left and cuts off the front of the remaining text at each step.
 * The two output methods change nothing in the object, so one template can be filled repeatedly
 * with different values.
 */
#include "baselib/util/paramtext/ParamText.h"

#include "baselib/util/stringutil/stringutil.h"

namespace korvex::baselib::util::paramtext {

namespace stringutil = korvex::baselib::util::stringutil;

ParamText::ParamText(std::string text, std::string start_brace, std::string end_brace)
    : start_brace_(std::move(start_brace)),
      end_brace_(std::move(end_brace)),
      origin_(std::move(text)) {
  std::string_view s = origin_;
  if (start_brace_.empty() && end_brace_.empty()) {
    if (!s.empty()) token_list_.push_back({false, std::string(s)});
    return;
  }
  while (!s.empty()) {
    auto start = s.find(start_brace_);
    if (start == std::string_view::npos) {
      token_list_.push_back({false, std::string(s)});
      break;
    }
    // Cuts off the literal before the brace; the next round then finds the brace at 0.
    if (start > 0) {
      token_list_.push_back({false, std::string(s.substr(0, start))});
      s = s.substr(start);
      continue;
    }
    std::string_view after = s.substr(start_brace_.size());
    auto end = after.find(end_brace_);
    // Without an end brace the rest, start brace included, is literal.
    if (end == std::string_view::npos) {
      token_list_.push_back({false, std::string(s)});
      break;
    }
    std::string key = stringutil::TrimEmpty(after.substr(0, end));
    // The key is copied here before the next line moves it away.
    key_list_.push_back(key);
    token_list_.push_back({true, std::move(key)});
    s = after.substr(end + end_brace_.size());
  }
}

ParamText NewParamTextBrace(std::string text, std::string start_brace, std::string end_brace) {
  return ParamText(std::move(text), std::move(start_brace), std::move(end_brace));
}

std::string ParamText::ToStringMap(const std::map<std::string, std::string>* values) const {
  std::string out;
  for (const Token& t : token_list_) {
    if (!t.IsRef) {
      out += t.Text;
      continue;
    }
    const std::string* found = nullptr;
    if (values != nullptr) {
      if (auto it = values->find(t.Text); it != values->end()) found = &it->second;
    }
    if (found != nullptr) {
      out += *found;
    } else {
      // The key was trimmed, so a missing "{ a }" comes back as "{a}".
      out += start_brace_;
      out += t.Text;
      out += end_brace_;
    }
  }
  return out;
}

std::string ParamText::ToStringStr(const std::string& value) const {
  std::string out;
  for (const Token& t : token_list_) out += t.IsRef ? value : t.Text;
  return out;
}

}  // namespace korvex::baselib::util::paramtext
