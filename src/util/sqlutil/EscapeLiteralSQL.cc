#include "util/sqlutil/EscapeLiteralSQL.h"

#include <array>
#include <cstring>

#include "agent/config/config.h"

namespace korvex::util::sqlutil {

namespace {

namespace lang = korvex::baselib::lang;

enum Class : uint8_t {
  kOther,
  kLetter,  // A-Z, a-z, underscore
  kDigit,
  kDot,
  kColon,
  kQuote,
  kDQuote,
  kBackslash,
  kStar,
  kHyphen,
  kSlash,
};

constexpr std::array<uint8_t, 256> MakeClasses() {
  std::array<uint8_t, 256> t{};
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kLetter;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kLetter;
  t['_'] = kLetter;
  for (int c = '0'; c <= '9'; ++c) t[c] = kDigit;
  t['.'] = kDot;
  t[':'] = kColon;
  t['\''] = kQuote;
  t['"'] = kDQuote;
  t['\\'] = kBackslash;
  t['*'] = kStar;
  t['-'] = kHyphen;
  t['/'] = kSlash;
  return t;
}

constexpr std::array<uint8_t, 256> kClasses = MakeClasses();

// Run masks: a byte with the state's bit set leaves that state unchanged and goes where the
// state sends every such byte.
constexpr uint8_t kInWord = 1;      // ALPABET: letters and digits
constexpr uint8_t kBetween = 2;     // NORMAL: bytes of no class
constexpr uint8_t kInQuote = 4;     // QUTATION: all but the quote (and the backslash for PHP)
constexpr uint8_t kInDQuote = 8;    // DQUTATION: all but the double quote and the backslash
constexpr uint8_t kInComment = 16;  // COMMENT: all but the asterisk
constexpr uint8_t kInNumber = 32;   // NUMBER: digits and full stops

constexpr std::array<uint8_t, 256> MakeKeeps(bool php) {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    uint8_t cls = kClasses[c];
    if (!php && (cls == kDQuote || cls == kBackslash)) cls = kOther;
    uint8_t m = 0;
    if (cls == kLetter || cls == kDigit) m |= kInWord;
    if (cls == kOther) m |= kBetween;
    if (cls != kQuote && cls != kBackslash) m |= kInQuote;
    if (cls != kDQuote && cls != kBackslash) m |= kInDQuote;
    if (cls != kStar) m |= kInComment;
    if (cls == kDigit || cls == kDot) m |= kInNumber;
    t[c] = m;
  }
  return t;
}

constexpr std::array<uint8_t, 256> kKeeps = MakeKeeps(false);
constexpr std::array<uint8_t, 256> kKeepsPhp = MakeKeeps(true);

// By state: NORMAL, COMMENT, ALPABET, NUMBER, QUTATION, COLON, DQUTATION.
constexpr std::array<uint8_t, 8> kRunMask = {0,         kBetween, kInComment, kInWord,
                                             kInNumber, kInQuote, 0,          kInDQuote};

uint8_t CrudType(uint8_t first) {
  switch (first) {
    case 'S':
    case 's':
      return 'S';
    case 'I':
    case 'i':
      return 'I';
    case 'U':
    case 'u':
      return 'U';
    case 'D':
    case 'd':
      return 'D';
    default:
      return '*';
  }
}

}  // namespace

EscapeLiteralSQL::EscapeLiteralSQL(std::string_view sql) : sql_(sql) {
  parsedSql_.reserve(sql.size());
  param_.reserve(sql.size());
}

EscapeLiteralSQL& EscapeLiteralSQL::Setsubstitute(std::string_view s) {
  substitute_ = s;
  substitute_num_ = substitute_str_mode_ ? "'" + substitute_ + "'" : substitute_;
  return *this;
}

EscapeLiteralSQL& EscapeLiteralSQL::SetSubstituteStringMode(bool on) {
  if (on == substitute_str_mode_) return *this;
  substitute_str_mode_ = on;
  substitute_num_ = on ? "'" + substitute_ + "'" : substitute_;
  return *this;
}

EscapeLiteralSQL& EscapeLiteralSQL::SetIncludeComment(bool on) {
  inclueComment_ = on;
  return *this;
}

EscapeLiteralSQL& EscapeLiteralSQL::SetAppType(lang::AppType type) {
  appType_ = type;
  return *this;
}

EscapeLiteralSQL& EscapeLiteralSQL::Process() {
  const bool php = IsPhpType(appType_ ? *appType_ : korvex::agent::config::GetConfig()->AppType);
  const char* s = sql_.data();
  const size_t n = sql_.size();
  std::string& text = parsedSql_;
  std::string& params = param_;
  uint8_t st = status_;

  auto sep = [&] {
    if (!params.empty()) params.push_back(',');
  };
  auto comment = [&](char c) {
    if (inclueComment_) text.push_back(c);
  };
  // The byte after i, or 0 when there is none; a NUL there counts as none.
  auto next = [&](size_t i) -> char { return i + 1 < n ? s[i + 1] : '\0'; };
  // A literal opened outside a word: its opening quote starts a parameter, the text waits for
  // the close.
  auto open_literal = [&](char q, uint8_t to) {
    sep();
    params.push_back(q);
    st = to;
  };

  // Bytes that leave the state as it is and go where the state sends them are copied in runs:
  // words and digits in a word, other bytes between words, a literal's body, a comment's body.
  const auto& keeps = php ? kKeepsPhp : kKeeps;
  auto run_end = [&](size_t i, uint8_t mask) {
    while (i < n && (keeps[static_cast<uint8_t>(s[i])] & mask)) ++i;
    return i;
  };

  for (size_t i = 0; i < n; ++i) {
    if (const uint8_t mask = kRunMask[st]) {
      const size_t end = run_end(i, mask);
      if (end > i) {
        if (st == QUTATION || st == DQUTATION || st == NUMBER) {
          params.append(s + i, end - i);
        } else if (st != COMMENT || inclueComment_) {
          text.append(s + i, end - i);
        }
        i = end;
        if (i == n) break;
      }
    }
    const char c = s[i];
    uint8_t cls = kClasses[static_cast<uint8_t>(c)];
    if (!php && (cls == kDQuote || cls == kBackslash)) cls = kOther;

    if (st == COMMENT) {
      comment(c);
      if (cls == kStar && next(i) == '/') {
        comment('/');
        ++i;
        st = NORMAL;
      }
      continue;
    }
    if (st == QUTATION || st == DQUTATION) {
      if (cls == kBackslash) {
        const char nx = next(i);
        if (nx != '\0') {
          params.push_back(c);
          params.push_back(nx);
          ++i;
        }
      } else if (st == QUTATION && cls == kQuote) {
        params.push_back(c);
        if (next(i) == '\'') {
          params.push_back('\'');
          ++i;
        } else {
          text.push_back('\'');
          text += substitute_;
          text.push_back('\'');
          st = NORMAL;
        }
      } else if (st == DQUTATION && cls == kDQuote) {
        params.push_back(c);
        text += substitute_;
        st = NORMAL;
      } else {
        params.push_back(c);
      }
      continue;
    }

    // NORMAL, ALPABET, NUMBER, COLON.
    switch (cls) {
      case kLetter:
        text.push_back(c);
        if (st == NORMAL || st == COLON) {
          if (SqlType == 0) SqlType = CrudType(static_cast<uint8_t>(c));
          st = ALPABET;
        } else if (st == NUMBER) {
          st = NORMAL;
        }
        break;
      case kDigit:
        if (st == NORMAL) {
          sep();
          params.push_back(c);
          text += substitute_num_;
          st = NUMBER;
        } else if (st == NUMBER) {
          params.push_back(c);
        } else {
          text.push_back(c);
        }
        break;
      case kDot:
        // After a colon the dot stays with the bind name or number.
        if (st == NUMBER) {
          params.push_back(c);
        } else {
          text.push_back(c);
          if (st == ALPABET) st = NORMAL;
        }
        break;
      case kColon:
        text.push_back(c);
        st = COLON;
        break;
      case kQuote:
      case kDQuote: {
        // Right after a word or number (N'abc') the opening quote stays in the text.
        const uint8_t to = cls == kQuote ? QUTATION : DQUTATION;
        if (st == ALPABET || st == NUMBER) {
          text.push_back(c);
          st = to;
        } else {
          open_literal(c, to);
        }
        break;
      }
      case kBackslash: {
        const char nx = next(i);
        if (nx == '\0') break;
        ++i;
        if (nx == '"') {
          params.push_back(nx);
          st = DQUTATION;
        } else if (nx == '\'') {
          params.push_back(nx);
          st = QUTATION;
        } else {
          text.push_back(nx);
        }
        break;
      }
      case kHyphen:
        if (next(i) == '-') {
          const void* lf = std::memchr(s + i, '\n', n - i);
          const size_t end = lf ? static_cast<size_t>(static_cast<const char*>(lf) - s) + 1 : n;
          if (inclueComment_) text.append(s + i, end - i);
          i = end - 1;
        } else {
          text.push_back(c);
        }
        st = NORMAL;
        break;
      case kSlash:
        if (next(i) == '*') {
          comment(c);
          comment('*');
          ++i;
          st = COMMENT;
        } else {
          text.push_back(c);
          st = NORMAL;
        }
        break;
      case kStar:
        text.push_back(c);
        st = NORMAL;
        break;
      default:
        text.push_back(c);
        if (st != NORMAL) st = NORMAL;
        break;
    }
  }
  status_ = st;
  return *this;
}

}  // namespace korvex::util::sqlutil
