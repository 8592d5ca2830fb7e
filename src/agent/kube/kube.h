#pragma once

#include <optional>
#include <string>

namespace korvex::agent::kube {

/// The directory of container.conf: KORVEX_CONTAINER_CONF_PATH, else KORVEX_HOME, else ".".
std::string ContainerConfDir();

/// Writes container.conf holding the one line "container_id=<id>" into KORVEX_CONTAINER_CONF_PATH,
/// else KORVEX_HOME, else "."; the directory and its missing parents are created (0755), the
/// file is written whole (0644). Returns the error text, or nothing on success.
std::optional<std::string> CreateContainerConf(const std::string& containerID);

}  // namespace korvex::agent::kube
