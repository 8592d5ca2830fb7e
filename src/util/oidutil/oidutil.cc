/*
 * Keeps a process-wide map of name parameters and fills the placeholders of object-name patterns
 * from it or from the environment. The setters all end in SetParam, and MakeOname reads back
 * through GetParam. Each of these calls takes the lock for itself, so a pattern expanded while
 * another thread is storing can combine older and newer values.
 */
#include "util/oidutil/oidutil.h"

#include <map>
#include <mutex>

#include "baselib/util/envutil/envutil.h"
#include "baselib/util/hash/hash.h"
#include "baselib/util/hexa32/hexa32.h"
#include "baselib/util/paramtext/ParamText.h"
#include "baselib/util/stringutil/stringutil.h"

namespace korvex::util::oidutil {

namespace {

namespace envutil = korvex::baselib::util::envutil;
namespace paramtext = korvex::baselib::util::paramtext;

struct Params {
  std::mutex mu;
  // The transparent comparator lets find take a string_view without building a std::string.
  std::map<std::string, std::string, std::less<>> values;
};

// Never destroyed: the connection keeper may still expand a pattern during exit.
Params& Instance() {
  static Params* p = new Params;
  return *p;
}

void StoreToken(std::string_view name, std::string_view text, std::string_view if_empty) {
  // Trimmed before the empty check and the hash, so a blank text gets the fallback's token and a
  // trailing newline does not alter the token.
  std::string trimmed = korvex::baselib::util::stringutil::TrimEmpty(text);
  if (trimmed.empty()) trimmed = if_empty;
  SetParam(name, korvex::baselib::util::hexa32::ToString32(
                     korvex::baselib::util::hash::HashStr(trimmed)));
}

}  // namespace

void SetParam(std::string_view name, std::string_view value) {
  Params& p = Instance();
  std::lock_guard lock(p.mu);
  p.values.insert_or_assign(std::string(name), std::string(value));
}

std::optional<std::string> GetParam(std::string_view name) {
  Params& p = Instance();
  std::lock_guard lock(p.mu);
  auto it = p.values.find(name);
  if (it == p.values.end()) return std::nullopt;
  // The copy is made while the lock is still held, so a later overwrite cannot touch what the
  // caller got.
  return it->second;
}

void SetIp(std::string_view ip) {
  size_t index = 0;
  size_t start = 0;
  while (true) {
    const size_t dot = ip.find('.', start);
    // For the last part dot is npos, and substr then takes the rest: "10.20" stores ip0=10 and
    // ip1=20. An empty text still stores an empty ip0.
    SetParam("ip" + std::to_string(index++), ip.substr(start, dot == ip.npos ? dot : dot - start));
    if (dot == ip.npos) break;
    start = dot + 1;
  }
}

void SetDocker(std::string_view docker_id) { StoreToken("docker", docker_id, "none"); }

void SetIps(std::string_view ips) { StoreToken("ips", ips, "noneIP"); }

std::string MakeOname(std::string_view pattern) {
  const auto text = paramtext::NewParamTextBrace(std::string(pattern), "{", "}");
  std::string result(pattern);
  for (const std::string& name : text.GetKeys()) {
    std::string value;
    // The length check leaves a bare "env." to the parameter lookup, as it names no variable.
    if (name.size() > 4 && name.starts_with("env.")) {
      value = envutil::Get(std::string_view(name).substr(4));
    } else {
      value = GetParam(name).value_or(std::string());
    }
    if (value.empty()) continue;
    const std::string placeholder = "{" + name + "}";
    // The search resumes behind the inserted value. A value holding its own placeholder, such as
    // "{process}" for process, would otherwise be replaced forever.
    for (size_t at = result.find(placeholder); at != std::string::npos;
         at = result.find(placeholder, at + value.size())) {
      result.replace(at, placeholder.size(), value);
    }
  }
  return result;
}

}  // namespace korvex::util::oidutil
