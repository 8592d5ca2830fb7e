/*
 * Builds report text by joining strings: Gpu makes one small gpu element, Report wraps gpu
 * elements in the root with its header fields, and TwoGpuReport passes two fuller literals through
 * Report. Nothing is escaped or checked, so callers can plant bad values, and arguments must
 * already be valid XML where a valid report is wanted.
 */
#pragma once

// Test-only: nvidia-smi reports written by hand after the tool's XML layout.

#include <string>

namespace korvex::thirdparty::nvidiasmi::testdata {

/// A gpu element with the given id and process list body.
inline std::string Gpu(const std::string& id, const std::string& processes,
                       const std::string& extra = "") {
  // The processes argument lands inside a single process_info, so it takes that element's
  // children, such as "<pid>5</pid>". Anything in extra follows the process list, still within the
  // gpu element.
  return "<gpu id=\"" + id + "\">\n<product_name>Tesla T4</product_name>\n<processes>\n" +
         "<process_info>\n" + processes + "\n</process_info>\n</processes>\n" + extra + "</gpu>\n";
}

/// The report around the gpu elements, one element a line as the tool prints it.
inline std::string Report(const std::string& gpus, const std::string& count = "1") {
  // The count is written as given and not derived from the gpu elements, so a caller with more
  // than one GPU has to pass it. The tests compare the timestamp and driver version literally.
  return "<nvidia_smi_log>\n<timestamp>Mon Dec 14 02:00:00 2026</timestamp>\n"
         "<driver_version>535.104.05</driver_version>\n<cuda_version>12.2</cuda_version>\n"
         "<attached_gpus>" +
         count + "</attached_gpus>\n" + gpus + "</nvidia_smi_log>\n";
}

/// Two GPUs: the first with two processes and the value kinds, the second plainer.
inline std::string TwoGpuReport() {
  // Each kind of value appears with a readable text, and N/A stands in for both a text (fan_speed)
  // and a byte count (the used of bar1_memory_usage). The memory clocks hold two and one graphics
  // clocks, so that numbering restarted for each would be noticed. Many elements are left out on
  // purpose of the missing-element checks.
  const std::string first = R"(<gpu id="00000000:00:04.0">
  <product_name>Tesla T4</product_name>
  <product_brand>NVIDIA</product_brand>
  <display_mode>Enabled</display_mode>
  <serial></serial>
  <pci>
    <pci_bus>00</pci_bus>
    <pci_bus_id>00000000:00:04.0</pci_bus_id>
    <pci_gpu_link_info>
      <pcie_gen>
        <max_link_gen>3</max_link_gen>
        <current_link_gen>3</current_link_gen>
      </pcie_gen>
    </pci_gpu_link_info>
    <tx_util>120 KB/s</tx_util>
    <rx_util>0 %</rx_util>
  </pci>
  <fan_speed>N/A</fan_speed>
  <fb_memory_usage>
    <total>15360 MiB</total>
    <used>1234 MiB</used>
    <free>14126 MiB</free>
  </fb_memory_usage>
  <bar1_memory_usage>
    <total>256 MiB</total>
    <used>N/A</used>
    <free>254 MiB</free>
  </bar1_memory_usage>
  <utilization>
    <gpu_util>35 %</gpu_util>
    <memory_util>12 %</memory_util>
  </utilization>
  <retired_pages>
    <multiple_single_bit_retirement>
      <retired_count>3</retired_count>
    </multiple_single_bit_retirement>
  </retired_pages>
  <temperature>
    <gpu_temp>45 C</gpu_temp>
  </temperature>
  <power_readings>
    <power_draw>70.25 W</power_draw>
    <power_limit>70.00 W</power_limit>
  </power_readings>
  <supported_clocks>
    <supported_mem_clock>
      <value>5001 MHz</value>
      <supported_graphics_clock>1590 MHz</supported_graphics_clock>
      <supported_graphics_clock>1575 MHz</supported_graphics_clock>
    </supported_mem_clock>
    <supported_mem_clock>
      <value>405 MHz</value>
      <supported_graphics_clock>300 MHz</supported_graphics_clock>
    </supported_mem_clock>
  </supported_clocks>
  <processes>
    <process_info>
      <gpu_instance_id>N/A</gpu_instance_id>
      <compute_instance_id>N/A</compute_instance_id>
      <pid>1201</pid>
      <type>C</type>
      <process_name>/usr/bin/trainer</process_name>
      <used_memory>300 MiB</used_memory>
    </process_info>
    <process_info>
      <gpu_instance_id>N/A</gpu_instance_id>
      <compute_instance_id>N/A</compute_instance_id>
      <pid>1202</pid>
      <type>C</type>
      <process_name>/usr/bin/python3</process_name>
      <used_memory>900 MiB</used_memory>
    </process_info>
  </processes>
</gpu>
)";
  // The process list is present but holds only white space, which must give no process entries.
  const std::string second = R"(<gpu id="00000000:00:05.0">
  <product_name>Tesla V100</product_name>
  <processes>
  </processes>
</gpu>
)";
  // The order matters: the tests expect the Tesla T4 at index 0 and the Tesla V100 at index 1.
  return Report(first + second, "2");
}

}  // namespace korvex::thirdparty::nvidiasmi::testdata
