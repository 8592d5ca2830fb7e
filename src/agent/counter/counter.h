#pragma once

#include "baselib/lang/pack/ParamPack.h"
#include "baselib/util/sync/SharedCell.h"

namespace korvex::agent::counter {

/// The agent boot information as the boot last sent it; null before. Written by the boot before
/// the control handler and the counter cycle start, read by them afterwards.
inline korvex::baselib::util::sync::SharedCell<korvex::baselib::lang::pack::ParamPack>
    CounterStaticAgentBootInfo;

/// Builds the counter tasks and starts the counter cycle; returns at once. This build has no
/// counter cycle: it logs that it is not available.
void StartCounterManager();

}  // namespace korvex::agent::counter
