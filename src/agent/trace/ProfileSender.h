#pragma once

#include <memory>

#include "agent/config/Config.h"
#include "agent/data/PackSink.h"
#include "agent/trace/IProfileCollector.h"
#include "agent/trace/TraceContext.h"
#include "baselib/lang/pack/ProfilePack.h"

namespace korvex::agent::trace {

/// The profile pack of an ended context: the transaction record filled, Time its end time, no
/// steps yet. Makes the context's Fields when it has none.
std::shared_ptr<korvex::baselib::lang::pack::ProfilePack> MakeProfilePack(TraceContext& c);
/// As MakeProfilePack, with the configuration snapshot the caller holds for its batch.
std::shared_ptr<korvex::baselib::lang::pack::ProfilePack> MakeProfilePack(
    TraceContext& c, const korvex::agent::config::Config& conf);

/// Feeds the statistics tables with the ended transaction, decides whether its profile is sent,
/// and sends it: to the profile zip thread with profile_zip_enabled, otherwise through the sink.
/// True when the profile was sent.
bool SendProfile(TraceContext& c, std::shared_ptr<korvex::baselib::lang::pack::ProfilePack> p,
                 korvex::agent::data::PackSink& sink);
/// As SendProfile, with the configuration snapshot the caller holds for its batch.
bool SendProfile(TraceContext& c, std::shared_ptr<korvex::baselib::lang::pack::ProfilePack> p,
                 korvex::agent::data::PackSink& sink, const korvex::agent::config::Config& conf);

/// The profile as the zip thread gets it: p's record and the steps written out now, on the thread
/// that made them, behind p's header fields, which stay settable. It writes the bytes that p with
/// the steps as its step block writes.
std::shared_ptr<korvex::baselib::lang::pack::Pack> WriteProfile(
    const korvex::baselib::lang::pack::ProfilePack& p, const StepList& steps);

/// One worker step: waits up to wait ms (on the clock behind SystemNow()) for ended contexts and
/// processes those there, up to 64, in queue order. False when none came.
bool ProcessProfileQueue(int64_t waitMs, korvex::agent::data::PackSink& sink);

}  // namespace korvex::agent::trace
