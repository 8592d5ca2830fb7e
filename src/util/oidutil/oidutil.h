#pragma once

#include <optional>
#include <string>
#include <string_view>

// The object-name parameters: one process-wide map from parameter name to text that the identity
// decision fills and object-name patterns read. Entries stay until overwritten.
namespace korvex::util::oidutil {

/// Stores each "."-separated part of `ip` under "ip0", "ip1", ...; parts of an earlier, longer
/// text stay.
void SetIp(std::string_view ip);
/// Stores under "docker" a short stable token for the container id (the name hash of the trimmed
/// text, of "none" when empty, in base-32 text).
void SetDocker(std::string_view docker_id);
/// The same under "ips" for the interface address list ("noneIP" when empty).
void SetIps(std::string_view ips);
/// Stores one parameter as given.
void SetParam(std::string_view name, std::string_view value);
std::optional<std::string> GetParam(std::string_view name);

/// Fills the "{name}" placeholders of a pattern: "{env.X}" with the environment variable X, any
/// other name with the parameter of that name. A placeholder whose value is empty stays as
/// written; nothing else is changed.
std::string MakeOname(std::string_view pattern);

}  // namespace korvex::util::oidutil
