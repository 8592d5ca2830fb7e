#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The process environment as shared state. The agent publishes its identity as variables while
// other threads read them, and libc's setenv/getenv are not safe against each other, so every
// read and write goes through this copy, taken from the real environment on first use. The real
// environment is never changed; child processes are given Environ() explicitly.
namespace korvex::baselib::util::envutil {

std::optional<std::string> Lookup(std::string_view name);
// The value, or the empty text when unset.
std::string Get(std::string_view name);
void Set(std::string_view name, std::string_view value);
void Unset(std::string_view name);
// Every variable as "NAME=value", sorted by name: the environment to hand to a child process.
std::vector<std::string> Environ();

}  // namespace korvex::baselib::util::envutil
