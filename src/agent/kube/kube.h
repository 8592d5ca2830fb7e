#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvex::agent::kube {

/// The shortest and the longest container id.
inline constexpr size_t MIN_CONTAINER_ID = 6;
inline constexpr size_t MAX_CONTAINER_ID = 128;

/// A container or pod id as container.conf holds it: MIN_CONTAINER_ID to MAX_CONTAINER_ID
/// letters, digits, '-', '_' and '.'.
bool IsContainerId(std::string_view id);

/// The directory of container.conf: KORVEX_CONTAINER_CONF_PATH, else KORVEX_HOME, else ".".
std::string ContainerConfDir();

/// Writes container.conf holding the one line "container_id=<id>" into KORVEX_CONTAINER_CONF_PATH,
/// else KORVEX_HOME, else "."; the directory and its missing parents are created (0755), the
/// file is written whole (0644). An id the agent would not read back (IsContainerId) is refused
/// and nothing is written. Returns the error text, or nothing on success.
std::optional<std::string> CreateContainerConf(const std::string& containerID);

}  // namespace korvex::agent::kube
