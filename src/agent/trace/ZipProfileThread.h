#pragma once

#include "agent/data/ZipPackThread.h"

namespace korvex::agent::trace {

/// Batches profile packs and step-split packs into zip packs on send queue 2. The pack zip
/// thread's machinery, waiting profile_zip_max_wait_time ms on its queue.
using ZipProfileThread = korvex::agent::data::ZipPackThread;

/// The process's profile zip thread: the first call creates it, registers it as configuration
/// observer "ZipProfileThread" and starts its thread. Never destroyed.
ZipProfileThread& GetInstanceZipProfileThread();
/// The process's profile zip thread once made; else null, and none is made.
ZipProfileThread* GetInstanceZipProfileThreadIfMade();

}  // namespace korvex::agent::trace
