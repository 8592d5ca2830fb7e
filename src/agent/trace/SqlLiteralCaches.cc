/*
 * Turns SQL statements into a type, the hash of the normalised text and the literals cut out, and
 * remembers the results. A call searches both caches under mu_, normalises without the lock on a
 * miss, sends the normalised text to the sink, and then stores the entry in the cache its outcome
 * picks. The free functions work on one process-wide instance.
 */
#include "agent/trace/SqlLiteralCaches.h"

#include <memory>
#include <utility>

#include "agent/config/config.h"
#include "baselib/lang/pack/pack.h"
#include "baselib/util/hash/hash.h"
#include "baselib/util/stringutil/stringutil.h"
#include "util/sqlutil/EscapeLiteralSQL.h"

namespace korvex::agent::trace {

namespace {

int32_t HashCode32(std::string_view s) {
  return static_cast<int32_t>(
      static_cast<uint32_t>(korvex::baselib::util::stringutil::HashCode(s)));
}

}  // namespace

SqlLiteralCaches::SqlLiteralCaches(korvex::agent::data::PackSink& sink) : sink_(sink) {}

const ParsedSql* SqlLiteralCaches::FindLocked(Cache& cache, int32_t key, std::string_view sql) {
  const auto found = cache.map.Get(key);
  if (!found.HasValue() || found.Get()->sql != sql) return nullptr;
  return &found.Get()->parsed;  // the entry lives while it stays in the map, under mu_
}

// An entry already under this key leaves first and gives back its bytes, so of two statements with
// equal hash in one cache the later replaces the earlier.
void SqlLiteralCaches::PutLocked(Cache& cache, int32_t key, std::shared_ptr<Entry> entry) {
  const size_t bytes = entry->Bytes();
  const auto old = cache.map.Remove(key);
  if (old.HasValue()) cache.bytes -= old.Get()->Bytes();
  // Makes room before the insert: with max 1001, the 1002nd entry pushes out the first. The Size()
  // > 0 test ends the loop once nothing is left to remove.
  while (cache.map.Size() > 0 &&
         (cache.map.Size() >= cache.max || cache.bytes + bytes > MAX_CACHE_BYTES)) {
    const auto first = cache.map.RemoveFirst();
    if (first.HasValue()) cache.bytes -= first.Get()->Bytes();
  }
  cache.bytes += bytes;
  (void)cache.map.Put(key, std::move(entry));
}

ParsedSql SqlLiteralCaches::EscapeLiteral(std::string_view sql, bool includeComment,
                                          korvex::baselib::lang::AppType appType) {
  const int32_t key = HashCode32(sql);
  {
    std::lock_guard lock(mu_);
    if (const ParsedSql* p = FindLocked(nonLite_, key, sql)) return *p;
    if (const ParsedSql* p = FindLocked(checked_, key, sql)) return *p;
  }

  // Scans without the lock, so a long statement does not hold up other threads. Two threads may
  // miss on the same text and both send it; the later store replaces the earlier.
  korvex::util::sqlutil::EscapeLiteralSQL scan(sql);
  scan.SetAppType(appType).SetIncludeComment(includeComment).Process();
  const std::string& normalised = scan.GetParsedSql();
  auto entry = std::make_shared<Entry>();
  entry->parsed.Type = scan.SqlType;
  entry->parsed.Sql = korvex::baselib::util::hash::HashStr(normalised);
  const bool unchanged = normalised == sql;
  if (!unchanged) entry->parsed.Param = scan.GetParameter();
  sink_.SendHashText(korvex::baselib::lang::pack::TEXT_SQL, entry->parsed.Sql, normalised);

  // Copied before the entry moves into the cache, where another thread may evict it.
  ParsedSql result = entry->parsed;
  if (sql.size() <= MAX_CACHED_SQL) {
    entry->sql = sql;
    std::lock_guard lock(mu_);
    PutLocked(unchanged ? nonLite_ : checked_, key, std::move(entry));
  }
  return result;
}

void SqlLiteralCaches::Reset() {
  std::lock_guard lock(mu_);
  for (Cache* c : {&checked_, &nonLite_}) {
    c->map.Clear();
    c->bytes = 0;
  }
}

SqlLiteralCaches& GetSqlLiteralCaches() {
  // Never deleted, so the reference stays valid even during static destruction.
  static auto* caches = new SqlLiteralCaches();
  return *caches;
}

ParsedSql EscapeLiteral(std::string_view sql) {
  const auto [comment, type] =
      korvex::agent::config::ReadConfig([](const korvex::agent::config::Config& c) {
        return std::pair{c.ProfileSqlCommentEnabled, c.AppType};
      });
  return GetSqlLiteralCaches().EscapeLiteral(sql, comment, type);
}

void resetSqlText() { GetSqlLiteralCaches().Reset(); }

}  // namespace korvex::agent::trace
