#pragma once

// Pieces of agent/control shared by its own files and tests; not for other packages.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/config/Properties.h"

namespace korvex::agent::control::internal {

using KeyTexts = std::vector<std::pair<std::string, std::string>>;

// True when the raw value, followed through the references of `props` (each key once), reaches a
// name that looks secret.
bool RevealsSecret(const agent::config::Properties& props, std::string_view raw);

// The configuration text with the value of every entry that is or reveals a secret replaced by
// the mask; every other line stays as written. Throws korvex::Error when the text does not parse.
std::string MaskConfigText(std::string_view text);

// A replacement of the whole configuration file, checked against the local file.
struct Replacement {
  // Keys the request may not set: a local-only key with a value other than the local one (or the
  // mask), or a value other than the local one (or the mask) that reveals a secret. Empty:
  // accepted.
  std::vector<std::string> refused;
  // The text to write: the incoming lines without local-only entries (an entry whose value is the
  // mask takes the local line of its key), then the local file's local-only entries as written.
  std::string text;
};
// Throws korvex::Error when the incoming text does not parse. A local text that does not parse
// counts as empty.
Replacement ReplaceConfigText(std::string_view incoming, std::string_view local);

// Keys of a SET_CONFIG map that it may not set: local-only keys, and values that would reveal a
// secret once written over the local file's properties.
std::vector<std::string> RefusedKeys(const KeyTexts& values,
                                     const agent::config::Properties& local);

}  // namespace korvex::agent::control::internal
