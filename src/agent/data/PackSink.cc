#include "agent/data/PackSink.h"

#include "agent/data/ZipPackThread.h"

namespace korvex::agent::data {

void PackSink::AddZip(PackPtr pack) { GetInstanceZipPackThread().Add(std::move(pack)); }

}  // namespace korvex::agent::data
