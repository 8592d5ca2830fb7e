#pragma once

#include <map>
#include <string>
#include <vector>

namespace korvex::baselib::util::paramtext {

// A template in which keys stand between a start and an end brace. Braces do not nest, a start
// brace without a later end brace is literal text, and literal text is never dropped.
class ParamText {
 public:
  // One token: literal text, or a reference to the (trimmed) key.
  struct Token {
    bool IsRef = false;
    std::string Text;
  };

  // Both braces empty would never advance the scan; then the whole template is one literal.
  ParamText(std::string text, std::string start_brace, std::string end_brace);

  // References to keys the map lacks (or all, for a null map) are written back in braces.
  std::string ToStringMap(const std::map<std::string, std::string>* values) const;
  std::string ToStringMap(const std::map<std::string, std::string>& values) const {
    return ToStringMap(&values);
  }
  std::string ToStringStr(const std::string& value) const;
  // In order of appearance, duplicates kept.
  const std::vector<std::string>& GetKeys() const { return key_list_; }
  const std::string& GetOriginal() const { return origin_; }
  const std::vector<Token>& Tokens() const { return token_list_; }

 private:
  std::string start_brace_;
  std::string end_brace_;
  std::vector<Token> token_list_;
  std::vector<std::string> key_list_;
  std::string origin_;
};

ParamText NewParamTextBrace(std::string text, std::string start_brace, std::string end_brace);

}  // namespace korvex::baselib::util::paramtext
