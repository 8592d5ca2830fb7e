/*
 * Turns stack text sent by applications into active-stack packs and profile steps, and builds
 * snapshots of running transactions. Both senders end in one helper, which finds the context,
 * updates it and its profile under the dispatch lock, then hashes the stack and sends the pack
 * after the lock is released. The two queries only read contexts: one walks the running table into
 * parallel lists, the other copies a single context under the lock and adds the stack lines from
 * its argument.
 */
#include "agent/active/active.h"

#include <mutex>
#include <utility>

#include "agent/config/config.h"
#include "agent/trace/TraceContext.h"
#include "agent/trace/TraceContextManager.h"
#include "agent/trace/trace.h"
#include "baselib/lang/AppType.h"
#include "baselib/lang/pack/ActiveStackPack.h"
#include "baselib/lang/pack/udp/UdpActiveStackPack1.h"
#include "baselib/lang/step/ActiveStackStep.h"
#include "baselib/lang/step/step.h"
#include "baselib/util/dateutil/dateutil.h"
#include "baselib/util/keygen/keygen.h"

namespace korvex::agent::active {

namespace trace = korvex::agent::trace;
namespace lang = korvex::baselib::lang;
namespace value = korvex::baselib::lang::value;
namespace dateutil = korvex::baselib::util::dateutil;

namespace {

// Where a stack answer stands in its transaction: the pack's time, and the elapsed time of the
// transaction then (computed once the context is known).
struct StackAt {
  int64_t PackTime;
  int64_t Clock;  // agent clock (uncorrected) the elapsed time is measured at
  int32_t Index = -1;
  int32_t Parent = -1;
};

void Send(int64_t txid, std::string_view stack, const StackAt& at) {
  const std::shared_ptr<trace::TraceContext> ctx = trace::GetContext(txid);
  // The shared pointer keeps the context alive even if the transaction ends before the lock below
  // is taken.
  if (!ctx) return;
  const auto conf = korvex::agent::config::GetConfig();
  const bool php = lang::IsPhpType(conf->AppType);
  // A zero or negative setting becomes 0 here, because casting a negative number to size_t would
  // give a huge depth.
  const size_t depth = conf->TraceActiveCallstackDepth > 0
                           ? static_cast<size_t>(conf->TraceActiveCallstackDepth)
                           : 0;
  auto p = std::make_shared<lang::pack::ActiveStackPack>();
  p->Time = at.PackTime;
  p->Seq = korvex::baselib::util::keygen::Next();
  auto st = std::make_shared<lang::step::ActiveStackStep>();
  // The step carries the pack's Seq, which ties the profile entry to the pack holding the hashes.
  st->Seq = p->Seq;
  st->HasCallstack = true;
  {
    // The dispatcher changes the same context and its profile under this lock.
    std::lock_guard lock(trace::TraceContextManager::CtxLock());
    p->ProfileSeq = ctx->ProfileSeq;
    p->Service = ctx->ServiceHash;
    // Both times must come from the same clock: a stack taken at 1250 in a transaction started at
    // 1000 gives 250, which is also the step's StartTime.
    p->Elapsed = static_cast<int32_t>(at.Clock - ctx->StartTime);
    ctx->ProfileActive++;
    st->StartTime = p->Elapsed;
    // Index 0 is a real position; only a negative one, the default, leaves the step unnumbered and
    // without the flag.
    if (at.Index >= 0) {
      st->Index = at.Index;
      st->Parent = at.Parent;
      st->SetTrue(lang::step::FLAG_ALREADY_SET_INDEX);
    }
    // The step is filled in before it is added, since others can reach it through the profile once
    // the lock is released. Without a profile the pack is still sent.
    if (ctx->Profile) ctx->Profile->AddTail(st);
  }
  p->CallStack = trace::StackHashes(stack, depth, php);
  // XOR ignores the order of the lines, and equal lines cancel in pairs, so a stack of two
  // identical lines hashes to 0.
  for (const int32_t h : p->CallStack) p->CallStackHash ^= h;
  (void)trace::TraceSink().Send(std::move(p));
}

}  // namespace

void SendActiveStack(int64_t txid, std::string_view stack) {
  // Read before the lock is requested, so time spent waiting for it does not count as elapsed
  // time.
  const int64_t clock = dateutil::SystemNow();
  Send(txid, stack, StackAt{.PackTime = dateutil::Now(), .Clock = clock});
}

void SendActiveStack1(const lang::pack::udp::UdpPack& p) {
  const auto* s = dynamic_cast<const lang::pack::udp::UdpActiveStackPack1*>(&p);
  if (s == nullptr) return;
  // The pack's own Time serves as both stamp and clock, so elapsed time reflects when the stack
  // was taken, not when it arrived.
  Send(s->Txid, s->Stack,
       StackAt{.PackTime = s->Time, .Clock = s->Time, .Index = s->Index, .Parent = s->Parent});
}

std::shared_ptr<value::MapValue> GetActiveTxList() {
  auto out = value::NewMapValue();
  auto time = out->NewList("time");
  auto txHash = out->NewList("tx_hash");
  auto txName = out->NewList("tx_name");
  auto profile = out->NewList("profile");
  auto ip = out->NewList("ip");
  auto userid = out->NewList("userid");
  auto wclientId = out->NewList("wclientId");
  auto elapsed = out->NewList("elapsed");
  auto cputime = out->NewList("cputime");
  auto malloc = out->NewList("malloc");
  auto sqlCount = out->NewList("sqlCount");
  auto sqlTime = out->NewList("sqlTime");
  auto httpcCount = out->NewList("httpcCount");
  auto httpcTime = out->NewList("httpcTime");
  auto threadId = out->NewList("threadId");
  auto actDbc = out->NewList("act_dbc");
  auto actSql = out->NewList("act_sql");
  auto actHttpc = out->NewList("act_httpc");
  // Read once, so every row has the same time and the elapsed values are comparable.
  const int64_t now = dateutil::SystemNow();
  // Each call must add exactly one value to every list; a skipped add would shift the later rows
  // of that column against the others.
  trace::GetTraceContextManager().ReadRunning([&](const trace::TraceContext& c) {
    time->AddLong(now);
    txHash->AddLong(c.ServiceHash);
    txName->AddString(c.ServiceName);
    profile->AddLong(c.ProfileSeq);
    ip->AddLong(c.RemoteIp);
    userid->AddLong(c.WClientId);
    wclientId->AddLong(c.WClientId);
    elapsed->AddLong(now - c.StartTime);
    const int64_t cpu = c.EndCpu - c.StartCpu;
    // A negative difference is reported as 0: start 50 and end 10 give 0, not -40. The malloc
    // difference below is not clamped.
    cputime->AddLong(cpu < 0 ? 0 : cpu);
    malloc->AddLong(c.EndMalloc - c.StartMalloc);
    sqlCount->AddLong(c.SqlCount);
    sqlTime->AddLong(c.SqlTime);
    httpcCount->AddLong(c.HttpcCount);
    httpcTime->AddLong(c.HttpcTime);
    threadId->AddLong(c.ThreadId);
    actDbc->AddLong(c.ActiveDbc);
    actSql->AddLong(c.ActiveSqlhash);
    actHttpc->AddLong(c.ActiveHttpcHash);
  });
  return out;
}

std::shared_ptr<value::MapValue> GetCurrentStackDetail(int64_t txid, std::string_view stack) {
  auto m = value::NewMapValue();
  const std::shared_ptr<trace::TraceContext> ctx = trace::GetContext(txid);
  if (!ctx) return m;
  const int64_t now = dateutil::SystemNow();
  {
    std::lock_guard lock(trace::TraceContextManager::CtxLock());
    const trace::TraceContext& c = *ctx;
    // Compared under the lock, because the context found by id may carry another profile sequence;
    // the map is still empty at this point.
    if (c.ProfileSeq != txid) return m;
    m->PutLong("time", now);
    m->PutLong("tx_hash", c.ServiceHash);
    m->PutString("tx_name", c.ServiceName);
    m->PutLong("profile", c.ProfileSeq);
    m->PutLong("ip", c.RemoteIp);
    m->PutLong("userid", c.WClientId);
    m->PutLong("wclientId", c.WClientId);
    m->PutLong("elapsed", now - c.StartTime);
    m->PutLong("cputime", c.EndCpu - c.StartCpu);
    m->PutLong("malloc", c.EndMalloc - c.StartMalloc);
    m->PutLong("sqlCount", c.SqlCount);
    m->PutLong("sqlTime", c.SqlTime);
    m->PutLong("fetchCount", c.FetchCount);
    m->PutLong("fetchTime", c.FetchTime);
    m->PutLong("httpcCount", c.HttpcCount);
    m->PutLong("httpcTime", c.HttpcTime);
    m->PutLong("threadId", c.ThreadId);
    m->PutLong("threadStat", 0);
    if (!c.HttpHost.empty()) m->PutString("httpHost", c.HttpHost);
    if (!c.HttpContentType.empty()) m->PutString("httpContentType", c.HttpContentType);
    if (!c.HttpcUrl.empty()) m->PutString("httpURL", c.HttpcUrl);
    // The connection is reported only together with an active SQL hash, so a nonzero ActiveDbc
    // alone adds no key.
    if (c.ActiveSqlhash != 0) {
      m->PutLong("act_dbc", c.ActiveDbc);
      m->PutLong("act_sql", c.ActiveSqlhash);
    }
    if (c.ActiveHttpcHash != 0) m->PutLong("act_httpc", c.ActiveHttpcHash);
    m->PutString("method", c.HttpMethod);
    if (c.Mtid != 0) {
      m->PutLong("mtid", c.Mtid);
      m->PutLong("mdepth", c.Mdepth);
      m->PutLong("mcaller", c.McallerTxid);
      m->PutLong("mcaller_pcode", c.McallerPcode);
    }
  }
  // Text without a newline adds no callstack key at all.
  if (stack.find('\n') != std::string_view::npos) {
    auto lines = m->NewList("callstack");
    for (size_t pos = 0;;) {
      const size_t nl = stack.find('\n', pos);
      // On the last line nl is npos and the length is oversized, which substr cuts to the end of
      // the text. Blank lines are kept: "a\n\nb" gives "a", "" and "b".
      lines->AddString(std::string(stack.substr(pos, nl - pos)));
      if (nl == std::string_view::npos) break;
      pos = nl + 1;
    }
  }
  return m;
}

}  // namespace korvex::agent::active
