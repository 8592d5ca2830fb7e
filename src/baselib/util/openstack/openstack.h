#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace korvex::baselib::util::openstack {

// Total time limit of one request, in milliseconds.
inline constexpr int64_t timeout = 1000;

// The instance-metadata service's standard link-local address.
inline constexpr const char* DEFAULT_METADATA_ADDRESS = "169.254.169.254";

// Bodies beyond this are refused: a zone name is a few bytes.
inline constexpr size_t MAX_BODY_SIZE = 1u << 20;

inline constexpr const char* AVAILABILITY_ZONE_PATH =
    "/latest/meta-data/placement/availability-zone";

// The host (with an optional ":port") that GetAvailabilityZone asks; the configuration may set it.
void SetMetadataAddress(const std::string& host_port);
std::string GetMetadataAddress();

// The body of one HTTP GET (whatever the status) within `timeout`. Empty, with the cause in
// `*err`, on a transport failure, the time-out, or a body larger than MAX_BODY_SIZE.
std::optional<std::string> GetStringContents(const std::string& url, std::string* err = nullptr);

// The availability zone reported by the metadata service.
std::optional<std::string> GetAvailabilityZone(std::string* err = nullptr);

// True when the availability zone begins with "kr-central-1".
bool IsKIC();

}  // namespace korvex::baselib::util::openstack
