#include <algorithm>
#include <array>
#include <cctype>
#include <set>
#include <unordered_map>

#include "agent/control/control.h"
#include "agent/control/internal.h"
#include "baselib/util/stringutil/stringutil.h"
#include "error/Error.h"

namespace korvex::agent::control {

namespace config = korvex::agent::config;
namespace stringutil = korvex::baselib::util::stringutil;

namespace {

// Keys only the local file sets. A remote SET_CONFIG could otherwise make the agent run a command
// of the collector's choosing, overwrite or delete a file of its choosing, load a library, read a
// file and send it out, take over the access key, lower the payload protection, open the
// profiler's endpoint to other hosts or choose the local users who may write what the agent
// reads.
constexpr std::array<std::string_view, 19> kLocalOnlyKeys = {
    "accesskey",                // the access key
    "license",                  // becomes the access key when accesskey is blank
    "cypher_level",             // 0 sends every frame in the clear
    "oss_log_command_restart",  // commands the agent runs
    "oss_log_command_info",
    "oss_sbom_command_restart",
    "oss_log_config",  // files SET_CONFIG writes and CONFIGURE_GET reads
    "oss_log_config_path",
    "oss_sbom_config",
    "oss_sbom_config_path",
    "oss_log_process_path",  // programs of the monitored software
    "oss_sbom_process_path",
    "logsink_zip_libpath",        // a library the agent loads
    "logsink.files",              // files read and sent to the collector
    "perfcounter_jason_path",     // a file the agent reads
    "unix_socket",                // a path the agent removes and binds
    "shm_group",                  // the local users who send to the agent and write its shm
    "pprof_http_remote_enabled",  // the profiler's endpoint beyond loopback, without a login
    "pprof_http_address",
};

// Matched against the name in lower case with everything but letters and digits removed.
constexpr std::array<std::string_view, 6> kSecretWords = {"accesskey", "license", "password",
                                                          "secret",    "token",   "credential"};

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The names of the references "${name}" in a raw value.
std::vector<std::string> References(std::string_view raw) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    size_t open = raw.find("${", pos);
    if (open == std::string_view::npos) break;
    size_t close = raw.find('}', open + 2);
    if (close == std::string_view::npos) break;
    out.emplace_back(raw.substr(open + 2, close - open - 2));
    pos = close + 1;
  }
  return out;
}

}  // namespace

bool IsLocalOnlyKey(std::string_view key) {
  std::string k = Lower(stringutil::TrimEmpty(key));
  for (std::string_view prefix : {"korvex.", "zivorarev."}) {
    // korvex.server.host and the like keep their prefix: only a local-only name behind it counts.
    if (k.starts_with(prefix) && IsLocalOnlyKey(std::string_view(k).substr(prefix.size()))) {
      return true;
    }
  }
  // watchlog.<id>.file: a file read and sent to the collector.
  if (k.starts_with("watchlog.") && k.ends_with(".file")) return true;
  return std::find(kLocalOnlyKeys.begin(), kLocalOnlyKeys.end(), k) != kLocalOnlyKeys.end();
}

bool LooksSecret(std::string_view name) {
  std::string folded;
  for (unsigned char c : name) {
    if (std::isalnum(c)) folded.push_back(static_cast<char>(std::tolower(c)));
  }
  return std::any_of(kSecretWords.begin(), kSecretWords.end(),
                     [&](std::string_view w) { return folded.find(w) != std::string::npos; });
}

bool RefersToSecret(std::string_view value) {
  return internal::RevealsSecret(config::Properties(), value);
}

namespace internal {

bool RevealsSecret(const config::Properties& props, std::string_view raw) {
  std::set<std::string> seen;
  std::vector<std::string> pending = References(raw);
  while (!pending.empty()) {
    std::string name = std::move(pending.back());
    pending.pop_back();
    if (LooksSecret(name)) return true;
    if (!seen.insert(name).second) continue;
    if (auto next = props.GetRaw(name)) {
      for (auto& r : References(*next)) pending.push_back(std::move(r));
    }
  }
  return false;
}

std::string MaskConfigText(std::string_view text) {
  auto lines = config::ParsePropertiesLines(text);
  config::Properties props;
  for (const auto& line : lines) {
    if (line.entry) props.Set(line.key, line.value);
  }
  std::string out;
  out.reserve(text.size());
  for (const auto& line : lines) {
    if (!line.entry || (!LooksSecret(line.key) && !RevealsSecret(props, line.value))) {
      out += line.raw;
      continue;
    }
    out += line.rawKey;
    out += '=';
    out += SECRET_MASK;
    // The line end as written, so the rest of the text keeps its lines.
    size_t end = line.raw.find_last_not_of("\r\n");
    out += line.raw.substr(end == std::string::npos ? 0 : end + 1);
  }
  return out;
}

Replacement ReplaceConfigText(std::string_view incoming, std::string_view local) {
  auto lines = config::ParsePropertiesLines(incoming);
  std::vector<config::PropertiesLine> localLines;
  try {
    localLines = config::ParsePropertiesLines(local);
  } catch (const std::exception&) {
    // What cannot be read cannot be kept; the local-only keys must then come unchanged or masked.
  }
  std::unordered_map<std::string, std::string> localValues;
  std::unordered_map<std::string, const config::PropertiesLine*> localLast;
  for (const auto& line : localLines) {
    if (!line.entry) continue;
    localValues[line.key] = stringutil::TrimEmpty(line.value);
    localLast[line.key] = &line;
  }
  auto localValue = [&](const std::string& key) {
    auto it = localValues.find(key);
    return it == localValues.end() ? std::string() : it->second;
  };

  Replacement r;
  std::set<std::string> refused;
  config::Properties merged;
  for (const auto& line : lines) {
    if (line.entry && IsLocalOnlyKey(line.key)) {
      std::string v = stringutil::TrimEmpty(line.value);
      if (v != localValue(line.key) && v != SECRET_MASK) refused.insert(line.key);
      continue;
    }
    auto kept = localLast.find(line.key);
    if (line.entry && stringutil::TrimEmpty(line.value) == SECRET_MASK && kept != localLast.end()) {
      // A value CONFIGURE_GET showed masked comes back masked: the local value stays.
      r.text += kept->second->raw;
      if (r.text.back() != '\n' && r.text.back() != '\r') r.text += '\n';
      merged.Set(line.key, kept->second->value);
      continue;
    }
    r.text += line.raw;
    if (line.entry) merged.Set(line.key, line.value);
  }
  if (!r.text.empty() && r.text.back() != '\n' && r.text.back() != '\r') r.text += '\n';
  for (const auto& line : localLines) {
    if (!line.entry || !IsLocalOnlyKey(line.key)) continue;
    r.text += line.raw;
    if (r.text.back() != '\n' && r.text.back() != '\r') r.text += '\n';
    merged.Set(line.key, line.value);
  }
  for (const auto& line : lines) {
    if (!line.entry || IsLocalOnlyKey(line.key)) continue;
    const std::string v = stringutil::TrimEmpty(line.value);
    if (v == localValue(line.key) || v == SECRET_MASK) continue;
    if (RevealsSecret(merged, line.value)) refused.insert(line.key);
  }
  r.refused.assign(refused.begin(), refused.end());
  if (r.refused.empty()) {
    config::Properties current;
    try {
      current = config::Properties::Parse(local);
    } catch (const std::exception&) {
      // A file that does not load forgives no problem of its own: every value of the new text
      // that would not expand is still caught below.
    }
    std::string lost = config::NewProblems(current, config::Properties::Parse(r.text));
    if (!lost.empty()) throw Error("these values would not expand: " + lost);
  }
  return r;
}

std::vector<std::string> RefusedKeys(const KeyTexts& values, const config::Properties& local) {
  config::Properties after = local;
  for (const auto& [k, v] : values) after.Set(k, v);
  std::set<std::string> refused;
  for (const auto& [k, v] : values) {
    if (IsLocalOnlyKey(k) || RevealsSecret(after, v)) refused.insert(k);
  }
  return {refused.begin(), refused.end()};
}

}  // namespace internal

}  // namespace korvex::agent::control
