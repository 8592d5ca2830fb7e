/*
 * Keeps one mutex-guarded copy of the process environment and answers the reads and writes from
 * it. The first call of any function fills the copy from environ; a later setenv() in libc is not
 * seen here. Results are returned by value, so callers hold nothing inside the map once the lock
 * is released.
 */
#include "baselib/util/envutil/envutil.h"

#include <map>
#include <mutex>

extern char** environ;

namespace korvex::baselib::util::envutil {

namespace {

struct Env {
  std::mutex mu;
  // The transparent comparator lets find() take a string_view without building a string.
  std::map<std::string, std::string, std::less<>> vars;
};

// Never destroyed: threads may read it during exit.
Env& Instance() {
  static Env* env = [] {
    auto* e = new Env;
    for (char** p = environ; p != nullptr && *p != nullptr; ++p) {
      std::string_view kv(*p);
      auto eq = kv.find('=');
      if (eq == std::string_view::npos) continue;
      // The split is at the first '=', so A=b=c gives A the value b=c. Of duplicate names
      // emplace() keeps the first.
      e->vars.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
    return e;
  }();
  return *env;
}

}  // namespace

std::optional<std::string> Lookup(std::string_view name) {
  Env& env = Instance();
  std::lock_guard lock(env.mu);
  auto it = env.vars.find(name);
  if (it == env.vars.end()) return std::nullopt;
  return it->second;
}

std::string Get(std::string_view name) { return Lookup(name).value_or(std::string()); }

void Set(std::string_view name, std::string_view value) {
  Env& env = Instance();
  std::lock_guard lock(env.mu);
  env.vars.insert_or_assign(std::string(name), std::string(value));
}

void Unset(std::string_view name) {
  Env& env = Instance();
  std::lock_guard lock(env.mu);
  auto it = env.vars.find(name);
  if (it != env.vars.end()) env.vars.erase(it);
}

std::vector<std::string> Environ() {
  Env& env = Instance();
  std::lock_guard lock(env.mu);
  std::vector<std::string> out;
  out.reserve(env.vars.size());
  for (const auto& [k, v] : env.vars) out.push_back(k + "=" + v);
  return out;
}

}  // namespace korvex::baselib::util::envutil
