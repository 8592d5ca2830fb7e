#include "agent/trace/TraceContext.h"

#include <iterator>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/config/config.h"
#include "agent/secure/SecurityMaster.h"
#include "agent/trace/StepPool.h"
#include "agent/trace/trace.h"
#include "baselib/lang/value/MapValue.h"
#include "baselib/lang/value/TextValue.h"
#include "baselib/util/hexa32/hexa32.h"

namespace korvex::agent::trace {

namespace {
namespace value = korvex::baselib::lang::value;

namespace urlutil = korvex::baselib::util::urlutil;

constexpr int64_t kFewFields = 11;

int CollectingMode() {
  return korvex::agent::config::GetConfig()->ConfTrace.InternalTraceCollectingMode;
}

// Free contexts, cleared; bounded by CTX_POOL_MAX.
struct ContextPool {
  std::mutex mu;
  std::vector<std::unique_ptr<TraceContext>> free;
};

ContextPool& Pool() {
  // Never destroyed: profile workers may release contexts while the process exits.
  static auto* pool = new ContextPool();
  return *pool;
}

// The deleter of every context NewTraceContext hands out: it runs once the last holder (the
// profile worker, a reader's snapshot, the running table) has let go, so the context is cleared
// and pooled when nothing can read it any more.
struct Recycle {
  void operator()(TraceContext* raw) const noexcept {
    std::unique_ptr<TraceContext> ctx(raw);
    try {
      ctx->Clear();
    } catch (...) {
      // A context that cannot be cleared (no memory for its collector) is freed, not pooled.
      return;
    }
    ContextPool& pool = Pool();
    std::unique_lock lock(pool.mu);
    if (pool.free.size() >= CTX_POOL_MAX) return;  // freed after the lock
    try {
      pool.free.push_back(std::move(ctx));
    } catch (...) {  // no memory for the list: freed, as one past the bound is
    }
  }
};

std::mutex poid_mu;
std::string poid;  // guarded by poid_mu
}  // namespace

TraceContext::TraceContext() { Profile = NewProfileCollector(CollectingMode(), this); }

void TraceContext::Clear() { Clear(*korvex::agent::config::GetConfig()); }

void TraceContext::Clear(const korvex::agent::config::Config& conf) {
  // The texts keep their buffers (up to kKeptText bytes) for the next transaction this pooled
  // context serves: otherwise the processing thread allocates them anew for every transaction
  // and the profile worker, which clears the context, frees them.
  constexpr size_t kKeptText = 256;
  if (ServiceURL != nullptr && ServiceURL->LargestRoom() <= kKeptText) {
    spare_url_ = std::move(ServiceURL);
  }
  // A normal collector empties itself for the next transaction instead of being made again.
  std::unique_ptr<IProfileCollector> profile = std::move(Profile);
  static_cast<TraceContextFigures&>(*this) = TraceContextFigures{};
  for (std::string TraceContextFields::*text : kContextTexts) {
    std::string& t = this->*text;
    if (t.capacity() > kKeptText) {
      std::string().swap(t);
    } else {
      t.clear();
    }
  }
  ServiceURL.reset();
  RefererURL.reset();
  LastSqlStep.reset();
  Fields.reset();
  Thr.reset();
  Profile = RenewProfileCollector(conf.ConfTrace.InternalTraceCollectingMode, this,
                                  std::move(profile), conf);
}

void TraceContext::SetServiceURL(const urlutil::URL& url) {
  if (spare_url_ == nullptr) {
    ServiceURL = std::make_unique<urlutil::URL>(url);
    return;
  }
  *spare_url_ = url;  // each string assigned into the storage it has
  ServiceURL = std::move(spare_url_);
}

// The map and its texts are let go with the profile on another thread: their memory comes from
// the pools that thread gives back to.
void TraceContext::SetExtraFieldString(const std::string& key, std::string text) {
  SetExtraField(key, internal::MakePooled<value::TextValue>(std::move(text)));
}

void TraceContext::SetExtraField(const std::string& key, std::shared_ptr<value::Value> v) {
  // A handful of keys at most: the map's default table would be allocated and cleared for
  // every transaction.
  if (!Fields) Fields = NewFields();
  Fields->Put(key, std::move(v));
}

std::shared_ptr<value::MapValue> TraceContext::NewFields() {
  return internal::MakePooled<value::MapValue>(kFewFields);
}

std::shared_ptr<TraceContext> NewTraceContext() {
  std::unique_ptr<TraceContext> ctx;
  {
    ContextPool& pool = Pool();
    std::lock_guard lock(pool.mu);
    if (!pool.free.empty()) {
      ctx = std::move(pool.free.back());
      pool.free.pop_back();
    }
  }
  if (!ctx) ctx = std::make_unique<TraceContext>();
  // The control block comes from the pool the steps' memory comes from; should it fail, the
  // deleter takes the context back.
  return std::shared_ptr<TraceContext>(ctx.release(), Recycle{},
                                       internal::PoolAllocator<TraceContext>());
}

void CloseTraceContext(std::shared_ptr<TraceContext> ctx) { ctx.reset(); }

size_t PooledTraceContexts() {
  ContextPool& pool = Pool();
  std::lock_guard lock(pool.mu);
  return pool.free.size();
}

void UpdatePOID() {
  namespace hexa32 = korvex::baselib::util::hexa32;
  const auto& secu = korvex::agent::secure::GetSecurityMaster();
  const auto conf = korvex::agent::config::GetConfig();
  std::string key = hexa32::ToString32(secu.PCODE()) + "," + hexa32::ToString32(conf->OKIND) + "," +
                    hexa32::ToString32(secu.OID());
  std::lock_guard lock(poid_mu);
  poid = std::move(key);
}

std::string GetPOID() {
  std::lock_guard lock(poid_mu);
  return poid;
}

}  // namespace korvex::agent::trace
