#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/data/PackSink.h"
#include "agent/trace/ParsedSql.h"
#include "baselib/lang/AppType.h"
#include "baselib/util/hmap/IntKeyLinkedMap.h"

namespace korvex::agent::trace {

/// Remembers the normalised form of each statement seen, so a statement is normalised and its
/// text offered to the text dictionary once per cache lifetime. Keyed by the statement's 31-hash,
/// but a hit counts only when the stored statement is the same text: two statements of equal
/// hash never share a result. Both caches are bounded in entries and in bytes.
class SqlLiteralCaches {
 public:
  /// Statements longer than this are normalised every time and never stored.
  static constexpr size_t MAX_CACHED_SQL = 256 * 1024;
  /// Bytes of statements and literals one cache may hold.
  static constexpr size_t MAX_CACHE_BYTES = 16 * 1024 * 1024;

  /// The normalised texts go to the sink's text dictionary.
  explicit SqlLiteralCaches(
      korvex::agent::data::PackSink& sink = korvex::agent::data::DefaultPackSink());

  ParsedSql EscapeLiteral(std::string_view sql, bool includeComment,
                          korvex::baselib::lang::AppType appType);
  /// Empties both caches: every statement is normalised, and its text offered, anew.
  void Reset();

  /// Entries of the cache of statements with literals, and of the one without.
  int64_t CheckedSize() const { return checked_.map.Size(); }
  int64_t NonLiteSize() const { return nonLite_.map.Size(); }

 private:
  struct Entry {
    std::string sql;
    ParsedSql parsed;
    size_t Bytes() const { return sql.size() + parsed.Param.size(); }
  };
  using Map = korvex::baselib::util::hmap::IntKeyLinkedMap<Entry>;
  struct Cache {
    Cache(int64_t buckets, float load, int64_t max) : map(buckets, load), max(max) {}
    Map map;
    const int64_t max;
    size_t bytes = 0;
  };

  // Under mu_.
  const ParsedSql* FindLocked(Cache& cache, int32_t key, std::string_view sql);
  void PutLocked(Cache& cache, int32_t key, std::shared_ptr<Entry> entry);

  korvex::agent::data::PackSink& sink_;
  std::mutex mu_;                     // both caches with their byte counts
  Cache checked_{10001, 1.0f, 1001};  // statements that held literals
  Cache nonLite_{1007, 1.0f, 10000};  // statements normalisation left unchanged
};

/// The process's caches, filled with the configured comment switch and application type.
ParsedSql EscapeLiteral(std::string_view sql);
/// Empties the process's caches (the hourly reset, text_reset, shutdown).
void resetSqlText();
SqlLiteralCaches& GetSqlLiteralCaches();

}  // namespace korvex::agent::trace
