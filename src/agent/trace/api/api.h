#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/stat/ErrorThrowable.h"
#include "agent/trace/TraceContext.h"
#include "baselib/lang/step/DBCStep.h"
#include "baselib/lang/step/HttpcStepX.h"
#include "baselib/lang/step/MessageStep.h"
#include "baselib/lang/step/SqlStepX.h"
#include "baselib/util/urlutil/URL.h"

namespace korvex::agent::trace::api {

// Builds transactions inside the agent without datagram packs, with the datagram road's effects:
// texts to the dictionary, meters, statistics, and the ended context on the profile queue. A null
// ctx is accepted where noted; operations are guarded and log their failure under their code.
// The caller keeps its changes to a running context safe for the threads that read it.

using Ctx = std::shared_ptr<TraceContext>;
using HttpcStep = std::shared_ptr<korvex::baselib::lang::step::HttpcStepX>;
using SqlStep = std::shared_ptr<korvex::baselib::lang::step::SqlStepX>;
using DBCStep = std::shared_ptr<korvex::baselib::lang::step::DBCStep>;
using MessageStep = std::shared_ptr<korvex::baselib::lang::step::MessageStep>;
/// An error value: null for none.
using Err = const std::exception*;
using Thr = std::optional<korvex::agent::stat::ErrorThrowable>;

inline constexpr std::string_view ERROR_MSG_TITLE = "ERROR";
int32_t ErrorMsgTitleHash();

/// Names the transaction from the context's fields and counts its arrival. Null: nothing.
void StartTx(const Ctx& ctx);
/// Takes the transaction out of the running table, meters it and queues it for the profile
/// workers; a static one ends without either. Null: nothing.
void EndTx(const Ctx& ctx);

HttpcStep StartHttpc(const Ctx& ctx, int64_t startTime, const std::string& url);
/// StartHttpc with the URL already parsed (NewURL of the call's text).
HttpcStep StartHttpc(const Ctx& ctx, int64_t startTime,
                     const korvex::baselib::util::urlutil::URL& url);
void EndHttpcStep(const Ctx& ctx, const HttpcStep& st, int32_t elapsed, int32_t status,
                  std::string_view reason, int64_t cpu, int64_t mem, int64_t stepId, Err err);
/// EndHttpcStep, then the step into the collector. Null ctx or step: nothing.
void EndHttpc(const Ctx& ctx, const HttpcStep& st, int32_t elapsed, int32_t status,
              std::string_view reason, int64_t cpu, int64_t mem, int64_t stepId, Err err);
void ProfileHttpc(const Ctx& ctx, int64_t startTime, const std::string& url, int32_t elapsed,
                  int32_t status, std::string_view reason, int64_t cpu, int64_t mem, int64_t stepId,
                  Err err);
/// The finished step, not added to the collector.
HttpcStep GetProfileHttpcStep(const Ctx& ctx, int64_t startTime, const std::string& url,
                              int32_t elapsed, int32_t status, std::string_view reason, int64_t cpu,
                              int64_t mem, int64_t stepId, Err err);
/// The same with the URL already parsed (NewURL of the call's text).
HttpcStep GetProfileHttpcStep(const Ctx& ctx, int64_t startTime,
                              const korvex::baselib::util::urlutil::URL& url, int32_t elapsed,
                              int32_t status, std::string_view reason, int64_t cpu, int64_t mem,
                              int64_t stepId, Err err);

SqlStep StartSql(const Ctx& ctx, int64_t startTime, const std::string& dbhost,
                 const std::string& sql, const std::string& sqlParam);
void EndSqlStep(const Ctx& ctx, const SqlStep& st, int32_t elapsed, int64_t cpu, int64_t mem,
                Err err);
/// The finished step, not added to the collector.
SqlStep GetProfileSqlStep(const Ctx& ctx, int64_t startTime, const std::string& dbhost,
                          const std::string& sql, const std::string& sqlParam, int32_t elapsed,
                          int64_t cpu, int64_t mem, Err err);

DBCStep StartDBC(const Ctx& ctx, int64_t startTime, const std::string& dbhost);
/// Requires a context.
void EndDBCStep(const Ctx& ctx, const DBCStep& st, int32_t elapsed, int64_t cpu, int64_t mem,
                Err err);
DBCStep GetProfileDBCStep(const Ctx& ctx, int64_t startTime, const std::string& dbhost,
                          int32_t elapsed, int64_t cpu, int64_t mem, Err err);

/// Requires a context; the step is not added to the collector.
MessageStep GetProfileMsgStep(const Ctx& ctx, int64_t startTime, const std::string& title,
                              const std::string& message, int32_t elapsed, int32_t value);

/// A heavy "ERROR" message step and the error recorded; null ctx: only counted.
void ProfileError(const Ctx& ctx, Err err);
/// Requires a context.
void ProfileErrorStep(const korvex::agent::stat::ErrorThrowable& thr, const Ctx& ctx);
/// The description of an error value; none for no error.
Thr ErrorToThr(Err err);
/// Records thr in the context; null ctx: only counted.
void UpdateErrorThr(const Ctx& ctx, const korvex::agent::stat::ErrorThrowable& thr);
/// A 4xx or 5xx status not on status_ignore is recorded as an error.
void CheckTxStatus(const Ctx& ctx);

}  // namespace korvex::agent::trace::api
