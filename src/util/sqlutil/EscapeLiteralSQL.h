#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "baselib/lang/AppType.h"

namespace korvex::util::sqlutil {

// Scanner states.
inline constexpr uint8_t NORMAL = 1;
inline constexpr uint8_t COMMENT = 2;
inline constexpr uint8_t ALPABET = 3;
inline constexpr uint8_t NUMBER = 4;
inline constexpr uint8_t QUTATION = 5;
inline constexpr uint8_t COLON = 6;
inline constexpr uint8_t DQUTATION = 7;

/// Splits one SQL statement into a normalised text, in which each literal is replaced by a
/// substitute, and the list of the literals taken out; also tells the statement's kind by its
/// first word. One pass over the bytes, one byte of look-ahead, never past the end: a literal or
/// comment left open simply runs to the end of the statement.
class EscapeLiteralSQL {
 public:
  explicit EscapeLiteralSQL(std::string_view sql);

  EscapeLiteralSQL& Setsubstitute(std::string_view s);
  EscapeLiteralSQL& SetSubstituteStringMode(bool on);
  EscapeLiteralSQL& SetIncludeComment(bool on);
  /// Double quotes and backslashes are literal delimiters and escapes only for the PHP types;
  /// without this call the configured application type decides.
  EscapeLiteralSQL& SetAppType(korvex::baselib::lang::AppType type);

  EscapeLiteralSQL& Process();

  const std::string& GetParsedSql() const { return parsedSql_; }
  const std::string& GetParameter() const { return param_; }

  /// 'S', 'I', 'U' or 'D' for a first word beginning with that letter (either case), '*' for any
  /// other first word, 0 for a statement without a word outside comments and literals.
  uint8_t SqlType = 0;

 private:
  std::string substitute_ = "#";
  std::string substitute_num_ = "#";
  bool substitute_str_mode_ = false;
  std::string_view sql_;
  std::string parsedSql_;
  std::string param_;
  uint8_t status_ = NORMAL;
  bool inclueComment_ = true;
  std::optional<korvex::baselib::lang::AppType> appType_;
};

/// The application types whose SQL quotes strings in double quotes with backslash escapes.
using korvex::baselib::lang::IsPhpType;

}  // namespace korvex::util::sqlutil
