/*
 * Decodes one XML report of nvidia-smi and flattens it into tag count packs. Decode runs the text
 * through an expat parser whose callbacks track the path of the open element below its gpu element
 * and store known leaves as trimmed text. The table kFields ties both halves together: its paths
 * tell the decoder where a text goes, its kinds tell ToPacks how to convert it, and a row's index
 * is also the index into GPU::Fields. Numbers are converted late, in ToPacks, where unusable text
 * becomes 0. A pid is the exception: it is parsed while decoding, and a bad one fails the whole
 * report.
 */
#include "thirdparty/nvidiasmi/NvidiaSmi.h"

#include <expat.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "baselib/util/stringutil/stringutil.h"

namespace korvex::thirdparty::nvidiasmi {

namespace {

namespace pack = korvex::baselib::lang::pack;
using korvex::baselib::util::stringutil::TrimSpace;

// A row holds the key in the pack, the path below the gpu element and the conversion. ID has to
// stay first, because Decoder::Start writes the id attribute straight into Fields[0]; no element
// path can match @id. Short keys are narrower than they look: Free, Used and Total come from
// bar1_memory_usage, while the fb_memory_usage values have longer keys. Rows of kind kProcesses
// and kTexts leave their slot in Fields empty, as their data lives in lists of the GPU.
constexpr std::array<GpuField, kGpuFieldCount> kFields = {{
    {"ID", "@id", GpuKind::kText},
    {"MemClockClocksGpu", "clocks>mem_clock", GpuKind::kText},
    {"L1Cache", "ecc_errors>volatile>single_bit>l1_cache", GpuKind::kText},
    {"ProductName", "product_name", GpuKind::kText},
    {"FreeFbMemoryUsageGpu", "fb_memory_usage>free", GpuKind::kBytes},
    {"PowerState", "power_readings>power_state", GpuKind::kText},
    {"Free", "bar1_memory_usage>free", GpuKind::kBytes},
    {"RetiredCountDoubleBitRetirementRetiredPagesGpu",
     "retired_pages>double_bit_retirement>retired_count", GpuKind::kText},
    {"ClocksThrottleReasonUnknown", "clocks_throttle_reasons>clocks_throttle_reason_unknown",
     GpuKind::kText},
    {"ClocksThrottleReasonApplicationsClocksSetting",
     "clocks_throttle_reasons>clocks_throttle_reason_applications_clocks_setting", GpuKind::kText},
    {"", "processes>process_info", GpuKind::kProcesses},
    {"MemClockApplicationsClocksGpu", "applications_clocks>mem_clock", GpuKind::kText},
    {"L2CacheSingleBitAggregateEccErrorsGpu", "ecc_errors>aggregate>single_bit>l2_cache",
     GpuKind::kText},
    {"CurrentLinkGen", "pci>pci_gpu_link_info>pcie_gen>current_link_gen", GpuKind::kText},
    {"TotalSingleBitVolatileEccErrorsGpu", "ecc_errors>volatile>single_bit>total", GpuKind::kText},
    {"TextureMemoryDoubleBitVolatileEccErrorsGpu", "ecc_errors>volatile>double_bit>texture_memory",
     GpuKind::kText},
    {"L1CacheSingleBitAggregateEccErrorsGpu", "ecc_errors>aggregate>single_bit>l1_cache",
     GpuKind::kText},
    {"PendingGom", "gpu_operation_mode>pending_gom", GpuKind::kText},
    {"AutoBoostDefault", "clock_policy>auto_boost_default", GpuKind::kText},
    {"GraphicsClockApplicationsClocksGpu", "applications_clocks>graphics_clock", GpuKind::kText},
    {"PciBusID", "pci>pci_bus_id", GpuKind::kText},
    {"PowerManagement", "power_readings>power_management", GpuKind::kText},
    {"DeviceMemoryDoubleBitAggregateEccErrorsGpu", "ecc_errors>aggregate>double_bit>device_memory",
     GpuKind::kText},
    {"BoardID", "board_id", GpuKind::kText},
    {"DeviceMemoryDoubleBitVolatileEccErrorsGpu", "ecc_errors>volatile>double_bit>device_memory",
     GpuKind::kText},
    {"SupportedGraphicsClock", "supported_clocks>supported_mem_clock>supported_graphics_clock",
     GpuKind::kTexts},
    {"PersistenceMode", "persistence_mode", GpuKind::kText},
    {"MemClock", "max_clocks>mem_clock", GpuKind::kText},
    {"GraphicsClockClocksGpu", "clocks>graphics_clock", GpuKind::kText},
    {"Used", "bar1_memory_usage>used", GpuKind::kBytes},
    {"ImgVersion", "inforom_version>img_version", GpuKind::kText},
    {"UsedFbMemoryUsageGpu", "fb_memory_usage>used", GpuKind::kBytes},
    {"TotalDoubleBitAggregateEccErrorsGpu", "ecc_errors>aggregate>double_bit>total",
     GpuKind::kText},
    {"MinorNumber", "minor_number", GpuKind::kText},
    {"ProductBrand", "product_brand", GpuKind::kText},
    {"GraphicsClockDefaultApplicationsClocksGpu", "default_applications_clocks>graphics_clock",
     GpuKind::kText},
    {"TotalFbMemoryUsageGpu", "fb_memory_usage>total", GpuKind::kBytes},
    {"RegisterFileDoubleBitVolatileEccErrorsGpu", "ecc_errors>volatile>double_bit>register_file",
     GpuKind::kText},
    {"MinPowerLimit", "power_readings>min_power_limit", GpuKind::kWatts},
    {"TxUtil", "pci>tx_util", GpuKind::kPercent},
    {"TextureMemory", "ecc_errors>volatile>single_bit>texture_memory", GpuKind::kText},
    {"RegisterFileDoubleBitAggregateEccErrorsGpu", "ecc_errors>aggregate>double_bit>register_file",
     GpuKind::kText},
    {"PerformanceState", "performance_state", GpuKind::kText},
    {"CurrentDm", "driver_model>current_dm", GpuKind::kText},
    {"PciDeviceID", "pci>pci_device_id", GpuKind::kText},
    {"AccountedProcesses", "accounted_processes", GpuKind::kText},
    {"PendingRetirement", "retired_pages>pending_retirement", GpuKind::kText},
    {"TotalDoubleBitVolatileEccErrorsGpu", "ecc_errors>volatile>double_bit>total", GpuKind::kText},
    {"UUID", "uuid", GpuKind::kText},
    {"PowerLimit", "power_readings>power_limit", GpuKind::kWatts},
    {"ClocksThrottleReasonHwSlowdown", "clocks_throttle_reasons>clocks_throttle_reason_hw_slowdown",
     GpuKind::kText},
    {"BridgeChipFw", "pci>pci_bridge_chip>bridge_chip_fw", GpuKind::kText},
    {"ReplayCounter", "pci>replay_counter", GpuKind::kText},
    {"L2CacheDoubleBitAggregateEccErrorsGpu", "ecc_errors>aggregate>double_bit>l2_cache",
     GpuKind::kText},
    {"ComputeMode", "compute_mode", GpuKind::kText},
    {"FanSpeed", "fan_speed", GpuKind::kText},
    {"Total", "bar1_memory_usage>total", GpuKind::kBytes},
    {"SmClock", "max_clocks>sm_clock", GpuKind::kText},
    {"RxUtil", "pci>rx_util", GpuKind::kPercent},
    {"GraphicsClock", "max_clocks>graphics_clock", GpuKind::kText},
    {"PwrObject", "inforom_version>pwr_object", GpuKind::kText},
    {"PciBus", "pci>pci_bus", GpuKind::kText},
    {"DecoderUtil", "utilization>decoder_util", GpuKind::kPercent},
    {"PciSubSystemID", "pci>pci_sub_system_id", GpuKind::kText},
    {"MaxLinkGen", "pci>pci_gpu_link_info>pcie_gen>max_link_gen", GpuKind::kText},
    {"BridgeChipType", "pci>pci_bridge_chip>bridge_chip_type", GpuKind::kText},
    {"SmClockClocksGpu", "clocks>sm_clock", GpuKind::kText},
    {"CurrentEcc", "ecc_mode>current_ecc", GpuKind::kText},
    {"PowerDraw", "power_readings>power_draw", GpuKind::kWatts},
    {"CurrentLinkWidth", "pci>pci_gpu_link_info>link_widths>current_link_width", GpuKind::kText},
    {"AutoBoost", "clock_policy>auto_boost", GpuKind::kText},
    {"GpuUtil", "utilization>gpu_util", GpuKind::kPercent},
    {"PciDevice", "pci>pci_device", GpuKind::kText},
    {"RegisterFile", "ecc_errors>volatile>single_bit>register_file", GpuKind::kText},
    {"L2Cache", "ecc_errors>volatile>single_bit>l2_cache", GpuKind::kText},
    {"L1CacheDoubleBitAggregateEccErrorsGpu", "ecc_errors>aggregate>double_bit>l1_cache",
     GpuKind::kText},
    {"RetiredCount", "retired_pages>multiple_single_bit_retirement>retired_count",
     GpuKind::kInteger},
    {"PendingDm", "driver_model>pending_dm", GpuKind::kText},
    {"AccountingModeBufferSize", "accounting_mode_buffer_size", GpuKind::kText},
    {"GpuTempSlowThreshold", "temperature>gpu_temp_slow_threshold", GpuKind::kDegrees},
    {"OemObject", "inforom_version>oem_object", GpuKind::kText},
    {"TextureMemorySingleBitAggregateEccErrorsGpu",
     "ecc_errors>aggregate>single_bit>texture_memory", GpuKind::kText},
    {"RegisterFileSingleBitAggregateEccErrorsGpu", "ecc_errors>aggregate>single_bit>register_file",
     GpuKind::kText},
    {"MaxLinkWidth", "pci>pci_gpu_link_info>link_widths>max_link_width", GpuKind::kText},
    {"TextureMemoryDoubleBitAggregateEccErrorsGpu",
     "ecc_errors>aggregate>double_bit>texture_memory", GpuKind::kText},
    {"ClocksThrottleReasonGpuIdle", "clocks_throttle_reasons>clocks_throttle_reason_gpu_idle",
     GpuKind::kText},
    {"MultigpuBoard", "multigpu_board", GpuKind::kText},
    {"GpuTempMaxThreshold", "temperature>gpu_temp_max_threshold", GpuKind::kDegrees},
    {"MaxPowerLimit", "power_readings>max_power_limit", GpuKind::kWatts},
    {"L2CacheDoubleBitVolatileEccErrorsGpu", "ecc_errors>volatile>double_bit>l2_cache",
     GpuKind::kText},
    {"PciDomain", "pci>pci_domain", GpuKind::kText},
    {"MemClockDefaultApplicationsClocksGpu", "default_applications_clocks>mem_clock",
     GpuKind::kText},
    {"VbiosVersion", "vbios_version", GpuKind::kText},
    {"RetiredPageAddresses", "retired_pages>multiple_single_bit_retirement>retired_page_addresses",
     GpuKind::kText},
    {"GpuTemp", "temperature>gpu_temp", GpuKind::kDegrees},
    {"AccountingMode", "accounting_mode", GpuKind::kText},
    {"L1CacheDoubleBitVolatileEccErrorsGpu", "ecc_errors>volatile>double_bit>l1_cache",
     GpuKind::kText},
    {"DeviceMemorySingleBitAggregateEccErrorsGpu", "ecc_errors>aggregate>single_bit>device_memory",
     GpuKind::kText},
    {"DisplayActive", "display_active", GpuKind::kText},
    {"DefaultPowerLimit", "power_readings>default_power_limit", GpuKind::kWatts},
    {"EncoderUtil", "utilization>encoder_util", GpuKind::kPercent},
    {"Serial", "serial", GpuKind::kText},
    {"EnforcedPowerLimit", "power_readings>enforced_power_limit", GpuKind::kWatts},
    {"RetiredPageAddressesDoubleBitRetirementRetiredPagesGpu",
     "retired_pages>double_bit_retirement>retired_page_addresses", GpuKind::kText},
    {"EccObject", "inforom_version>ecc_object", GpuKind::kText},
    {"Value", "supported_clocks>supported_mem_clock>value", GpuKind::kTexts},
    {"DisplayMode", "display_mode", GpuKind::kText},
    {"DeviceMemory", "ecc_errors>volatile>single_bit>device_memory", GpuKind::kText},
    {"PendingEcc", "ecc_mode>pending_ecc", GpuKind::kText},
    {"ClocksThrottleReasonSwPowerCap",
     "clocks_throttle_reasons>clocks_throttle_reason_sw_power_cap", GpuKind::kText},
    {"TotalSingleBitAggregateEccErrorsGpu", "ecc_errors>aggregate>single_bit>total",
     GpuKind::kText},
    {"CurrentGom", "gpu_operation_mode>current_gom", GpuKind::kText},
    {"MemoryUtil", "utilization>memory_util", GpuKind::kPercent},
}};

// A whole-text decimal with an optional sign, as the tool's numbers are written.
template <class Int>
std::optional<Int> ParseWhole(std::string_view s) {
  // std::from_chars accepts a minus but no plus, so a leading plus is removed first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  Int v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The check of end refuses trailing text, so "12 MiB" gives nullopt and not 12. A number too
  // large for Int fails through ec: 3000000000 is refused as int32_t but accepted as int64_t.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Path below the gpu element -> index in kFields, for the single fields.
const std::unordered_map<std::string_view, size_t>& SingleFieldIndex() {
  // Built on first use and never freed, so no destructor can pull it away at exit while a poller
  // thread still decodes. The keys are views of the paths in kFields.
  static const auto* index = [] {
    auto* m = new std::unordered_map<std::string_view, size_t>();
    for (size_t i = 0; i < kFields.size(); ++i) {
      // Both kinds can repeat within a GPU. Left out of the index, they fall through to the list
      // handling in Assign; in a single slot the last element would overwrite the others.
      if (kFields[i].Kind != GpuKind::kProcesses && kFields[i].Kind != GpuKind::kTexts) {
        m->emplace(kFields[i].Path, i);
      }
    }
    return m;
  }();
  return *index;
}

// These paths repeat rows of kFields and must stay spelled the same. Assign compares them with the
// current path, and ToPacks picks a list by kGraphicsClockPath.
constexpr std::string_view kProcessPath = "processes>process_info";
constexpr std::string_view kGraphicsClockPath =
    "supported_clocks>supported_mem_clock>supported_graphics_clock";
constexpr std::string_view kMemClockValuePath = "supported_clocks>supported_mem_clock>value";

// Expat callbacks fill the report. Depth 1 is the root, 2 its children (gpu among them).
class Decoder {
 public:
  // Holds a reference, so the report must outlive the decoder. A decoder serves one Run, since
  // failed_ and the path state are not reset.
  explicit Decoder(NvidiaSmi& out) : out_(out) {}

  // Returns false when no parser can be created, the text is not well-formed XML or a pid was
  // refused. The report may then be partly filled and must not be used.
  bool Run(std::string_view xml) {
    XML_Parser p = XML_ParserCreate("UTF-8");
    if (p == nullptr) return false;
    parser_ = p;
    // Expat hands this pointer to the static handlers, which cast it back to the Decoder.
    XML_SetUserData(p, this);
    XML_SetElementHandler(p, &Decoder::OnStart, &Decoder::OnEnd);
    XML_SetCharacterDataHandler(p, &Decoder::OnText);
    bool ok = true;
    // Expat takes int lengths; the last piece (an empty text included) ends the document.
    do {
      // A piece is at most 1 GiB, which fits an int. A text of 2.5 GiB goes in as 1, 1 and 0.5
      // GiB, and only for the last does n equal the size left, which marks it as final. An empty
      // text makes one final call, which fails for want of a root element.
      const size_t n = std::min<size_t>(xml.size(), 1 << 30);
      ok = XML_Parse(p, xml.data(), static_cast<int>(n), n == xml.size()) == XML_STATUS_OK;
      xml.remove_prefix(n);
    } while (ok && !xml.empty());
    // The loop ends through ok and does not return early, so the parser is freed on failure as
    // well.
    XML_ParserFree(p);
    return ok && !failed_;
  }

 private:
  static void OnStart(void* self, const XML_Char* name, const XML_Char** attrs) {
    static_cast<Decoder*>(self)->Start(name, attrs);
  }
  static void OnEnd(void* self, const XML_Char* name) { static_cast<Decoder*>(self)->End(name); }
  // Expat may deliver the text of one element in several calls, so the pieces are joined and used
  // only when the element ends.
  static void OnText(void* self, const XML_Char* s, int len) {
    static_cast<Decoder*>(self)->text_.append(s, static_cast<size_t>(len));
  }

  void Start(std::string_view name, const XML_Char** attrs) {
    ++depth_;
    // Drops what stood before this tag, so a container's indentation does not run into the child's
    // value.
    text_.clear();
    if (gpu_ != nullptr) {
      // Saves the length before the name is added, so that End can cut the path back. With rel_ at
      // "pci", opening pci_bus saves 3 and makes "pci>pci_bus"; closing it resizes to 3 again.
      rel_lengths_.push_back(rel_.size());
      if (!rel_.empty()) rel_ += '>';
      rel_ += name;
      // Opened at the start tag, so that the leaves that follow find their entry as the last one
      // in the list.
      if (rel_ == kProcessPath) gpu_->Processes.emplace_back();
      return;
    }
    if (depth_ == 2 && name == "gpu") {
      // The pointer into the vector stays valid because GPUS does not grow again until End has
      // reset gpu_.
      gpu_ = &out_.GPUS.emplace_back();
      gpu_depth_ = depth_;
      // Expat passes names and values in turn and ends the list with a null, hence the step of
      // two.
      for (size_t i = 0; attrs[i] != nullptr; i += 2) {
        if (std::string_view(attrs[i]) == "id") gpu_->Fields[0] = TrimSpace(attrs[i + 1]);
      }
    }
  }

  void End(std::string_view name) {
    // A view into text_, so text_ may be cleared only after the value has been stored.
    const std::string_view text = TrimSpace(text_);
    if (gpu_ != nullptr && depth_ > gpu_depth_) {
      // Assign needs the path with the closing element still on it, so the path is cut back
      // afterwards. Containers come through here too, and Assign ignores their paths.
      Assign(text);
      rel_.resize(rel_lengths_.back());
      rel_lengths_.pop_back();
    } else if (gpu_ != nullptr) {
      // The gpu element itself ends here. By now rel_ is empty again, ready for the next GPU.
      gpu_ = nullptr;
    } else if (depth_ == 2) {
      // Values of the whole report, which ToPacks copies into each pack. If an element repeats,
      // the last one counts.
      if (name == "timestamp") out_.Timestamp = text;
      if (name == "driver_version") out_.DriverVersion = text;
      if (name == "attached_gpus") out_.AttachedGpus = text;
    }
    text_.clear();
    --depth_;
  }

  // The element at rel_ (below the gpu element) ends with this text.
  void Assign(std::string_view text) {
    const auto& index = SingleFieldIndex();
    if (const auto it = index.find(rel_); it != index.end()) {
      gpu_->Fields[it->second] = text;
      return;
    }
    if (rel_ == kGraphicsClockPath) {
      // The clocks of all supported_mem_clock elements share one list in document order. Two such
      // elements with three graphics clocks each give six entries, with no link back to their
      // memory clock.
      gpu_->SupportedGraphicsClock.emplace_back(text);
      return;
    }
    if (rel_ == kMemClockValuePath) {
      gpu_->Value.emplace_back(text);
      return;
    }
    const std::string_view rel = rel_;
    // Lets only elements inside a process_info pass. kProcessPath has 22 characters, so
    // "processes>process_info>pid" has its separator at index 22 and its leaf from 23 on. The
    // process_info element itself is too short, and a longer sibling name fails the separator
    // check. The list must not be empty, or back() below would be undefined.
    if (gpu_->Processes.empty() || rel.size() <= kProcessPath.size() + 1 ||
        !rel.starts_with(kProcessPath) || rel[kProcessPath.size()] != '>') {
      return;
    }
    ProcessInfo& p = gpu_->Processes.back();
    const std::string_view leaf = rel.substr(kProcessPath.size() + 1);
    if (leaf == "gpu_instance_id") p.GpuInstanceId = text;
    if (leaf == "compute_instance_id") p.ComputeInstanceId = text;
    if (leaf == "type") p.ProcessType = text;
    if (leaf == "process_name") p.ProcessName = text;
    if (leaf == "used_memory") p.UsedMemory = text;
    if (leaf == "pid") {
      // An empty pid element counts as 0. Other text has to be a whole int32_t, so "N/A" and
      // "1201x" are refused.
      const auto pid = text.empty() ? std::optional<int32_t>(0) : ParseWhole<int32_t>(text);
      if (!pid) {
        // The whole report is dropped.
        failed_ = true;
        // Makes XML_Parse return an error, which ends the loop in Run; XML_FALSE means the parser
        // cannot be resumed.
        XML_StopParser(parser_, XML_FALSE);
        return;
      }
      p.Pid = *pid;
    }
  }

  NvidiaSmi& out_;
  XML_Parser parser_ = nullptr;
  int depth_ = 0;
  bool failed_ = false;
  // Null outside a gpu element. Start and End tell by it whether they are inside a GPU or among
  // the values of the whole report.
  GPU* gpu_ = nullptr;
  int gpu_depth_ = 0;
  // The path of the open element below the gpu element, joined with '>' and empty at the gpu
  // element itself.
  std::string rel_;
  // One saved length for each open element below the gpu element, so the push in Start and the pop
  // in End must stay paired.
  std::vector<size_t> rel_lengths_;
  std::string text_;
};

// Wrapping multiplication: the tool's numbers are outside input.
int64_t Scale(int64_t n, uint64_t factor) {
  // Signed overflow would be undefined, so the product is taken unsigned and converted back.
  // 8388608 TiB is 2^23 * 2^40 = 2^63 and comes out as the smallest int64_t, while -1 KiB still
  // gives -1024.
  return static_cast<int64_t>(static_cast<uint64_t>(n) * factor);
}

}  // namespace

const std::array<GpuField, kGpuFieldCount>& GpuFields() { return kFields; }

// Returns the trimmed text as reported, without conversion. An unknown key gives the static empty
// string, so the reference is valid in that case too. Keys of kind kTexts count as unknown,
// because their values are in lists and not in Fields.
const std::string& GPU::Get(std::string_view key) const {
  static const std::string empty;
  for (size_t i = 0; i < kFields.size(); ++i) {
    if (kFields[i].Key == key && kFields[i].Kind != GpuKind::kTexts) return Fields[i];
  }
  return empty;
}

// All or nothing: one refused pid or a broken tag discards the GPUs that were already filled.
std::optional<NvidiaSmi> Decode(std::string_view xml) {
  NvidiaSmi out;
  if (!Decoder(out).Run(xml)) return std::nullopt;
  return out;
}

// Expects a whole number, one blank and a unit: "8192 MiB" gives 8192 * 1048576 = 8589934592. Text
// without a blank such as "N/A", a second blank, or a fraction such as "1.5 GiB" gives 0.
int64_t ParseBytes(std::string_view text) {
  const size_t blank = text.find(' ');
  if (blank == std::string_view::npos) return 0;
  const std::string_view number = text.substr(0, blank);
  const std::string_view unit = text.substr(blank + 1);
  if (unit.find(' ') != std::string_view::npos) return 0;
  const auto n = ParseWhole<int64_t>(number);
  if (!n) return 0;
  // Case matters in these keys, as it can select the base: 2 MB is 2000000 but 2 mB is 2097152,
  // and kB is 1000 while KB is 1024.
  static const std::unordered_map<std::string_view, uint64_t> factors = {
      {"KiB", 1ULL << 10},      {"MiB", 1ULL << 20}, {"GiB", 1ULL << 30}, {"TiB", 1ULL << 40},
      {"kB", 1000ULL},          {"KB", 1ULL << 10},  {"MB", 1000000ULL},  {"GB", 1000000000ULL},
      {"TB", 1000000000000ULL}, {"mB", 1ULL << 20},  {"gB", 1ULL << 30},  {"tB", 1ULL << 40},
  };
  const auto it = factors.find(unit);
  // An unknown unit counts as single bytes, so "5 B" gives 5.
  return Scale(*n, it == factors.end() ? 1 : it->second);
}

// Removes each character of strip wherever it stands, not strip as a word, then trims and parses
// the rest: "35 %" becomes 35 and "24.93 W" becomes 24.93. If anything else is left over, as with
// "N/A", the result is 0.
float ParseFloatWithout(std::string_view text, std::string_view strip) {
  std::string kept;
  kept.reserve(text.size());
  for (const char c : text) {
    if (strip.find(c) == std::string_view::npos) kept += c;
  }
  std::string_view s = TrimSpace(kept);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return 0;
  return static_cast<float>(v);
}

// Text that is not a whole number, empty text included, gives 0.
int64_t ParseInteger(std::string_view text) { return ParseWhole<int64_t>(text).value_or(0); }

// Makes one pack for each GPU in report order, all with the same time and identity; a report
// without GPUs gives an empty vector. An element that the report lacks still leads to a Put, with
// empty text for kText and 0 for the numeric kinds, so a missing number cannot be told from a real
// 0.
std::vector<std::shared_ptr<pack::TagCountPack>> ToPacks(const NvidiaSmi& report, int64_t pcode,
                                                         int32_t oid, int64_t time) {
  std::vector<std::shared_ptr<pack::TagCountPack>> packs;
  packs.reserve(report.GPUS.size());
  for (const GPU& gpu : report.GPUS) {
    auto p = std::make_shared<pack::TagCountPack>();
    p->Pcode = pcode;
    p->Oid = oid;
    p->Time = time;
    p->Category = "server_nvidiasmi";
    p->PutTag("DriverVersion", report.DriverVersion);
    p->PutTag("AttachedGpus", report.AttachedGpus);
    p->Put("Timestamp", report.Timestamp);
    for (size_t i = 0; i < kFields.size(); ++i) {
      const GpuField& f = kFields[i];
      const std::string& text = gpu.Fields[i];
      switch (f.Kind) {
        case GpuKind::kText:
          p->Put(std::string(f.Key), text);
          break;
        case GpuKind::kBytes:
          p->Put(std::string(f.Key), ParseBytes(text));
          break;
        case GpuKind::kPercent:
          p->Put(std::string(f.Key), ParseFloatWithout(text, "%"));
          break;
        case GpuKind::kWatts:
          p->Put(std::string(f.Key), ParseFloatWithout(text, "W"));
          break;
        case GpuKind::kDegrees:
          // Takes off either letter without converting between the scales: "65 C" gives 65 and
          // "149 F" gives 149.
          p->Put(std::string(f.Key), ParseFloatWithout(text, "CF"));
          break;
        case GpuKind::kInteger:
          p->Put(std::string(f.Key), ParseInteger(text));
          break;
        case GpuKind::kProcesses:
          // The position in the report is appended to each key, so two processes give Pid0 and
          // Pid1. A number therefore does not identify the same process from one report to the
          // next. UsedMemory stays text here, unlike the kBytes rows.
          for (size_t n = 0; n < gpu.Processes.size(); ++n) {
            const ProcessInfo& pi = gpu.Processes[n];
            const std::string idx = std::to_string(n);
            p->Put("GpuInstanceId" + idx, pi.GpuInstanceId);
            p->Put("ComputeInstanceId" + idx, pi.ComputeInstanceId);
            p->Put("Pid" + idx, pi.Pid);
            p->Put("ProcessType" + idx, pi.ProcessType);
            p->Put("ProcessName" + idx, pi.ProcessName);
            p->Put("UsedMemory" + idx, pi.UsedMemory);
          }
          break;
        case GpuKind::kTexts: {
          // Any kTexts row other than the graphics clocks takes its items from Value, so a new row
          // of this kind needs its own list and a choice here. The keys are numbered as above:
          // Value0, Value1 and so on.
          const auto& items = f.Path == kGraphicsClockPath ? gpu.SupportedGraphicsClock : gpu.Value;
          for (size_t n = 0; n < items.size(); ++n) {
            p->Put(std::string(f.Key) + std::to_string(n), items[n]);
          }
          break;
        }
      }
    }
    packs.push_back(std::move(p));
  }
  return packs;
}

}  // namespace korvex::thirdparty::nvidiasmi
