#pragma once

#include "baselib/lang/pack/ParamPack.h"
#include "baselib/util/sync/SharedCell.h"

namespace korvex::agent::counter {

/// The agent boot information as the boot last sent it; null before. Written by the boot before
/// the control handler and the counter cycle start, read by them afterwards.
inline korvex::baselib::util::sync::SharedCell<korvex::baselib::lang::pack::ParamPack>
    CounterStaticAgentBootInfo;

/// Builds the counter tasks once from the application type and the micro mode, starts the
/// cluster client in the micro mode, and starts the counter cycle; returns at once. Called once.
void StartCounterManager();

}  // namespace korvex::agent::counter
