#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "baselib/lang/pack/TagCountPack.h"

namespace korvex::thirdparty::nvidiasmi {

/// How a GPU element's text becomes a pack entry.
enum class GpuKind : uint8_t {
  kText,
  kBytes,      // "1234 MiB": a decimal scaled by the unit
  kPercent,    // "35 %": a float
  kWatts,      // "70.25 W": a float
  kDegrees,    // "45 C": a float
  kInteger,    // a decimal
  kProcesses,  // the process list, six entries per process
  kTexts,      // a list of texts, one entry per item
};

/// One data entry of a GPU's pack: its key, the element path below the gpu element ("@id" is
/// the gpu element's attribute) and its kind.
struct GpuField {
  std::string_view Key;
  std::string_view Path;
  GpuKind Kind;
};

inline constexpr size_t kGpuFieldCount = 113;
/// The entries of a GPU's pack in pack order.
const std::array<GpuField, kGpuFieldCount>& GpuFields();

/// One "process_info" element.
struct ProcessInfo {
  std::string GpuInstanceId;
  std::string ComputeInstanceId;
  int32_t Pid = 0;
  std::string ProcessType;
  std::string ProcessName;
  std::string UsedMemory;
};

/// One gpu element: the trimmed text of each single field of GpuFields() at that field's index
/// (empty for an element the report lacks), and the three lists.
struct GPU {
  std::array<std::string, kGpuFieldCount> Fields;
  std::vector<ProcessInfo> Processes;
  std::vector<std::string> SupportedGraphicsClock;
  std::vector<std::string> Value;

  /// The text of the single field with that key; empty when there is none.
  const std::string& Get(std::string_view key) const;
};

/// One decoded report (root element nvidia_smi_log).
struct NvidiaSmi {
  std::string Timestamp;
  std::string DriverVersion;
  std::string AttachedGpus;
  std::vector<GPU> GPUS;
};

/// Decodes one report; empty when the XML is malformed or a pid is not a 32-bit integer.
std::optional<NvidiaSmi> Decode(std::string_view xml);

/// The value kinds applied to a trimmed element text; 0 where it does not parse.
int64_t ParseBytes(std::string_view text);
float ParseFloatWithout(std::string_view text, std::string_view strip);
int64_t ParseInteger(std::string_view text);

/// The "server_nvidiasmi" pack of each GPU in document order, stamped with the identity and time.
std::vector<std::shared_ptr<korvex::baselib::lang::pack::TagCountPack>> ToPacks(
    const NvidiaSmi& report, int64_t pcode, int32_t oid, int64_t time);

}  // namespace korvex::thirdparty::nvidiasmi
