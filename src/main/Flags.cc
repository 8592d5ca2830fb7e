/*
 * Turns the command-line arguments into a Flags record, or into a message for standard error. One
 * table drives both the parser and the usage text, so a flag's name, kind and help stand in a
 * single place. ParseFlags walks the arguments from the left, looks each name up in the table and
 * converts the value by its kind. The first failure ends the walk through Fail, which puts the
 * usage behind the error line.
 */
#include "main/Flags.h"

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "baselib/util/stringutil/stringutil.h"

namespace korvex::main {

using korvex::baselib::util::stringutil::ParseBool;

namespace {

enum class Kind { kBool, kInt, kText };

// The default here is only text for the usage. The value a parse starts from is the member
// initializer in Flags, so the two must change together.
struct FlagDef {
  std::string_view name;
  Kind kind;
  std::string_view help;
  std::string_view def;  // shown in the usage when not the kind's zero value
};

// In usage order (by name). The help texts are the agent's own, trailing blank included.
constexpr FlagDef kFlags[] = {
    {"c", Kind::kText, "container id for creating container.conf file", ""},
    {"d", Kind::kInt, "an int, normal 0, daemon 1", ""},
    {"t", Kind::kInt, "an int ,Python 3 , PHP 4 ", "3"},
    {"v", Kind::kBool, "Version", ""},
};

const FlagDef* Find(std::string_view name) {
  for (const FlagDef& f : kFlags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Decimal, 0x hexadecimal or 0 octal, with an optional sign; the whole text must be the number.
std::optional<int64_t> ParseInt(const std::string& s, std::string* why) {
  // An empty text would pass the end check below as 0, and strtoll skips leading blanks by itself,
  // so both are refused first.
  if (s.empty() || s.front() == ' ' || s.front() == '\t' || s.front() == '\n') {
    *why = "parse error";
    return std::nullopt;
  }
  // strtoll sets errno on overflow but does not clear it on success, so an older ERANGE would fail
  // a good number.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(s.c_str(), &end, 0);
  if (end != s.c_str() + s.size()) {
    *why = "parse error";
    return std::nullopt;
  }
  if (errno == ERANGE) {
    *why = "value out of range";
    return std::nullopt;
  }
  return static_cast<int64_t>(v);
}

ParseResult Fail(std::string_view program, std::string error) {
  ParseResult r;
  r.outcome = ParseResult::Outcome::kError;
  r.message = std::move(error) + "\n" + Usage(program);
  return r;
}

}  // namespace

std::string Usage(std::string_view program) {
  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const FlagDef& f : kFlags) {
    out += "  -";
    out += f.name;
    if (f.kind == Kind::kBool) {
      // One-letter boolean flags keep their help on the same line.
      out += "\t";
    } else {
      out += f.kind == Kind::kInt ? " int" : " string";
      out += "\n    \t";
    }
    out += f.help;
    if (!f.def.empty()) {
      out += " (default ";
      out += f.def;
      out += ")";
    }
    out += "\n";
  }
  return out;
}

ParseResult ParseFlags(std::string_view program, std::span<const std::string> args) {
  ParseResult r;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the flags
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail(program, "bad flag syntax: " + arg);
    }
    std::optional<std::string> value;
    // Only the first "=" splits, so "-c=a=b" gives the name c and the value "a=b".
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    const FlagDef* def = Find(name);
    if (def == nullptr) {
      if (name == "h" || name == "help") {
        r.outcome = ParseResult::Outcome::kHelp;
        r.message = Usage(program);
        return r;
      }
      return Fail(program, "flag provided but not defined: -" + std::string(name));
    }
    // A boolean does not take the next argument: "-v false" sets V to true, and "false" then ends
    // the walk as a plain word.
    if (def->kind == Kind::kBool) {
      bool b = true;
      if (value) {
        auto parsed = ParseBool(*value);
        if (!parsed) {
          return Fail(program, "invalid boolean value \"" + *value + "\" for -" +
                                   std::string(name) + ": parse error");
        }
        b = *parsed;
      }
      r.flags.V = b;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        return Fail(program, "flag needs an argument: -" + std::string(name));
      }
      // Taken whatever it looks like, so "-c -v" sets C to "-v" and leaves V alone.
      value = args[++i];
    }
    if (def->kind == Kind::kText) {
      // The table has a single text flag, so the kind alone picks the field; a second one would
      // need a choice by name.
      r.flags.C = *value;
      continue;
    }
    std::string why;
    auto n = ParseInt(*value, &why);
    if (!n) {
      return Fail(program,
                  "invalid value \"" + *value + "\" for flag -" + std::string(name) + ": " + why);
    }
    (name == "t" ? r.flags.T : r.flags.D) = *n;
  }
  return r;
}

}  // namespace korvex::main
