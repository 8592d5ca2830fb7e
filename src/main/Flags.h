#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace korvex::main {

/// The command-line flags of the agent.
struct Flags {
  bool V = false;  // -v: print the version line
  int64_t T = 3;   // -t: application type
  int64_t D = 0;   // -d: 1 daemon, anything else foreground
  std::string C;   // -c: container id for container.conf
};

struct ParseResult {
  enum class Outcome { kOk, kHelp, kError };
  Outcome outcome = Outcome::kOk;
  Flags flags;
  /// For kHelp and kError: what goes to standard error (the error line, then the usage).
  std::string message;
};

/// Parses single- or double-dash flags; a value follows as the next argument or after "=".
/// Parsing stops at the first argument that is not a flag, or after "--".
ParseResult ParseFlags(std::string_view program, std::span<const std::string> args);

/// The usage text: one entry per flag with its kind, help text and non-zero default.
std::string Usage(std::string_view program);

}  // namespace korvex::main
