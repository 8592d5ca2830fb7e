#include "agent/data/PackSink.h"

#include "agent/data/ZipPackThread.h"

namespace korvex::agent::data {

// Out of line: the zip thread's header names the sink.
void PackSink::AddZip(PackPtr pack) { GetInstanceZipPackThread().Add(std::move(pack)); }

}  // namespace korvex::agent::data
