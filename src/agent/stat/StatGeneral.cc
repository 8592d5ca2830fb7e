/*
 * Gathers counts, errors and times in keyed rows over a period and turns each table into one pack
 * of parallel columns. An Add method finds or makes its row inside the table's With call and adds
 * to it; Send takes the map, leaving a fresh one, lets the subclass's Fill lay out the columns,
 * then sets id and time. LongPairTable refuses new keys at its limit, while KeyedTable evicts its
 * oldest row. Values at the same index of the columns belong to one row, so a Fill must append
 * exactly one value per column for each row.
 */
#include "agent/stat/StatGeneral.h"

#include <algorithm>

#include "agent/config/config.h"
#include "baselib/lang/pack/pack.h"
#include "baselib/util/hash/hash.h"
#include "baselib/util/list/IntList.h"
#include "baselib/util/list/LongList.h"
#include "util/logutil/logutil.h"

namespace korvex::agent::stat {

namespace pack = korvex::baselib::lang::pack;
namespace list = korvex::baselib::util::list;
namespace logutil = korvex::util::logutil;
using korvex::agent::config::Config;
using korvex::baselib::lang::variable::I2;
using pack::StatGeneralPack;
using pack::detail::AddTo;

namespace {

// A column of `rows` capacity, put last into p.
template <class L>
L& Column(StatGeneralPack& p, const char* name, int64_t rows) {
  auto l = std::make_shared<L>(rows);
  // The reference is taken before the move empties l; it is usable for as long as the pack keeps
  // the column.
  L& ref = *l;
  p.Put(name, std::move(l));
  return ref;
}

// Calls each(key, row) for the rows of m in order.
template <class Map, class Each>
void Rows(Map& m, Each&& each) {
  m.Visit([](int64_t) {},
          [&](const auto& e) {
            // An entry without a value is passed over as a whole, so the columns stay in step;
            // rows is therefore a capacity, not a promised length.
            if (auto r = e.GetValue()) each(e.GetKey(), *r);
          });
}

// A failed transaction counts in Count as well as in Error, and its time is part of the sum.
void Count(TimeCount& r, int32_t elapsed, bool isErr) {
  AddTo(r.Count, 1);
  if (isErr) AddTo(r.Error, 1);
  AddTo(r.Time, static_cast<int64_t>(elapsed));
}

// The "count", "error" and "time" columns of TimeCount rows, walked in step with the keys.
struct CountColumns {
  CountColumns(StatGeneralPack& p, int64_t rows)
      : count(Column<list::IntList>(p, "count", rows)),
        error(Column<list::IntList>(p, "error", rows)),
        time(Column<list::LongList>(p, "time", rows)) {}
  void Add(const TimeCount& r) {
    count.AddInt(r.Count);
    error.AddInt(r.Error);
    time.AddLong(r.Time);
  }
  // Members are initialised in the order declared here, which is also the order in which the
  // columns enter the pack; swapping two declarations would reorder the pack.
  list::IntList& count;
  list::IntList& error;
  list::LongList& time;
};

// The columns a and b of the two key halves (a the upper half when aUpper), then the counts.
template <class Map>
void PairColumns(Map& m, int64_t rows, StatGeneralPack& p, const char* a, bool aUpper,
                 const char* b) {
  auto& first = Column<list::IntList>(p, a, rows);
  auto& second = Column<list::IntList>(p, b, rows);
  CountColumns counts(p, rows);
  Rows(m, [&](int64_t key, const TimeCount& r) {
    // For the key made by PairKey(200, 7), aUpper false puts 7 into column a and 200 into column
    // b; aUpper true does the reverse.
    first.AddInt(aUpper ? UpperHalf(key) : LowerHalf(key));
    second.AddInt(aUpper ? LowerHalf(key) : UpperHalf(key));
    counts.Add(r);
  });
}

}  // namespace

// limit_ has to be declared ahead of table_, because NewMap reads it while table_ is being
// initialised.
template <class Row>
LongPairTable<Row>::LongPairTable(std::string id, std::string guard, LimitOf limitOf)
    : id_(std::move(id)),
      guard_(std::move(guard)),
      limitOf_(limitOf),
      limit_(limitOf(*korvex::agent::config::GetConfig())),
      table_(NewMap()) {}

template <class Row>
std::unique_ptr<typename LongPairTable<Row>::Map> LongPairTable<Row>::NewMap() const {
  // A limit of 300 asks for 701, one of 5000 for 5001. The 64-bit type keeps the + 1 from
  // overflowing at the largest int32_t. The map itself gets no maximum; FindOrAdd enforces the
  // limit.
  const int64_t limit = limit_.load(std::memory_order_relaxed);
  return std::make_unique<Map>(std::max<int64_t>(700, limit) + 1, 1.0f);
}

template <class Row>
Row* LongPairTable<Row>::FindOrAdd(Map& m, int64_t key) {
  // Looked up before the limit is tested, so a full table goes on counting the keys it already
  // has.
  if (auto r = m.Get(key); r.HasValue()) return r.Get().get();
  if (AtLimit(m.Size(), limit_.load(std::memory_order_relaxed))) return nullptr;
  auto r = std::make_shared<Row>();
  // The map owns the row once it is put; the raw pointer is meant for use inside the With call
  // that asked for it.
  Row* raw = r.get();
  (void)m.Put(key, std::move(r));
  return raw;
}

template <class Row>
void LongPairTable<Row>::Send(int64_t now, PackSink& sink) {
  logutil::Guard(guard_, " Recover", [&] {
    const auto conf = korvex::agent::config::GetConfig();
    // Stored before Take, whose factory calls NewMap: the fresh map is then sized by the limit
    // that will govern it. The member is atomic because FindOrAdd may read it from another thread
    // meanwhile.
    limit_.store(limitOf_(*conf));
    auto old = table_.Take([this] { return NewMap(); });
    if (old == nullptr) return;
    std::shared_ptr<StatGeneralPack> p;
    if (conf->ConfStat.Stat1MEnabled) {
      p = std::make_shared<StatGeneralPack>(pack::PACK_STAT_GENERAL_1);
      // The start of the minute that ends at now: 120000 gives 60000.
      p->DataStartTime = now - 60000;
    } else {
      p = std::make_shared<StatGeneralPack>(pack::PACK_STAT_GENERAL);
    }
    Fill(*old, old->Size(), *p);
    p->Id = id_;
    p->Time = now;
    if (conf->ConfStat.StatZipEnabled) {
      sink.AddZip(std::move(p));
    } else {
      (void)sink.Send(std::move(p));  // a full send queue refuses it
    }
  });
}

// The member templates are defined in this source file, so a table with another row type needs its
// own line here to link.
template class LongPairTable<TimeCount>;
template class LongPairTable<StatTranxGatewayCount>;

// The lambda captures nothing and so converts to the plain function pointer LimitOf, which Send
// calls again to pick up a changed limit.
StatRemoteIPURL::StatRemoteIPURL()
    : LongPairTable("ip-url", "KX545",
                    [](const Config& c) { return c.ConfStat.StatIPURLMaxCount; }) {}

// The result of GetService is dropped: a transaction whose key is new to a full table goes
// uncounted.
void StatRemoteIPURL::Add(int32_t ip, int32_t urlhash, int32_t elapsed, bool isErr) {
  (void)GetService(ip, urlhash, [&](TimeCount& r) { Count(r, elapsed, isErr); });
}

void StatRemoteIPURL::Fill(Map& m, int64_t rows, StatGeneralPack& p) {
  PairColumns(m, rows, p, "ip", true, "url");
}

StatTranxStatus::StatTranxStatus()
    : LongPairTable("url-status", "KX545",
                    [](const Config& c) { return c.ConfStat.StatTxStatusMaxCount; }) {}

// The status forms the upper half of the key and the service the lower; an error id other than 0
// marks the transaction as failed.
void StatTranxStatus::Add(int32_t status, int32_t urlhash, int32_t elapsed, int64_t err) {
  (void)GetService(status, urlhash, [&](TimeCount& r) { Count(r, elapsed, err != 0); });
}

void StatTranxStatus::Fill(Map& m, int64_t rows, StatGeneralPack& p) {
  // False because the first column, url, comes from the lower half of the key.
  PairColumns(m, rows, p, "url", false, "status");
}

StatTranxGateway::StatTranxGateway()
    : LongPairTable("gw", "KX545",
                    [](const Config& c) { return c.ConfStat.StatTxGatewayMaxCount; }) {}

// Takes the URL first, but the key has the status in its upper half, so one URL has a row for each
// status it answered with.
void StatTranxGateway::Add(int32_t urlhash, int32_t status, int32_t elapsed, int64_t gwTime,
                           int64_t apiTime, int64_t err) {
  (void)GetService(status, urlhash, [&](StatTranxGatewayCount& r) {
    AddTo(r.Count, 1);
    // The status is part of the key, so this writes the same value at each call on a row; Fill
    // reads it from here instead of from the key.
    r.Status = status;
    AddTo(r.Time, static_cast<int64_t>(elapsed));
    AddTo(r.GWTime, gwTime);
    AddTo(r.APITime, apiTime);
    if (err != 0) AddTo(r.Error, 1);
  });
}

void StatTranxGateway::Fill(Map& m, int64_t rows, StatGeneralPack& p) {
  auto& url = Column<list::IntList>(p, "url", rows);
  auto& status = Column<list::IntList>(p, "status", rows);
  auto& count = Column<list::IntList>(p, "count", rows);
  auto& error = Column<list::IntList>(p, "error", rows);
  auto& time = Column<list::LongList>(p, "time", rows);
  auto& gw = Column<list::LongList>(p, "gw_time_sum", rows);
  auto& api = Column<list::LongList>(p, "api_time_sum", rows);
  Rows(m, [&](int64_t key, const StatTranxGatewayCount& r) {
    url.AddInt(LowerHalf(key));
    status.AddInt(r.Status);
    count.AddInt(r.Count);
    error.AddInt(r.Error);
    time.AddLong(r.Time);
    gw.AddLong(r.GWTime);
    api.AddLong(r.APITime);
  });
}

// The limit is fixed for the life of the table, and limit_ must be declared ahead of table_
// because NewMap reads it.
template <class Key>
KeyedTable<Key>::KeyedTable(std::string id, std::string guard, int32_t limit)
    : id_(std::move(id)), guard_(std::move(guard)), limit_(limit), table_(NewMap()) {}

template <class Key>
std::unique_ptr<typename KeyedTable<Key>::Map> KeyedTable<Key>::NewMap() const {
  auto m = std::make_unique<Map>(101, 0.75f);
  // The map enforces the maximum itself, unlike in LongPairTable, so Update needs no test for a
  // full table.
  m->SetMax(limit_);
  return m;
}

template <class Key>
void KeyedTable<Key>::Send(int64_t now, PackSink& sink) {
  logutil::Guard(guard_, " Recover", [&] {
    auto old = table_.Take([this] { return NewMap(); });
    if (old == nullptr) return;
    auto p = std::make_shared<StatGeneralPack>(pack::PACK_STAT_GENERAL);
    // Fill also gets the sink, so that texts the columns refer to can go out ahead of the pack.
    Fill(*old, old->Size(), *p, sink);
    p->Id = id_;
    p->Time = now;
    (void)sink.Send(std::move(p));  // a full send queue refuses it
  });
}

template class KeyedTable<I2>;
template class KeyedTable<MtraceKEY>;

StatTranxPair::StatTranxPair(std::string id, std::string column, std::string guard, int32_t limit)
    : KeyedTable(std::move(id), std::move(guard), limit), column_(std::move(column)) {}

void StatTranxPair::Add(int32_t first, int32_t urlhash, int32_t elapsed, bool isErr) {
  GetService(first, urlhash, [&](TimeCount& r) { Count(r, elapsed, isErr); });
}

void StatTranxPair::Fill(Map& m, int64_t rows, StatGeneralPack& p, PackSink&) {
  auto& first = Column<list::IntList>(p, column_.c_str(), rows);
  auto& url = Column<list::IntList>(p, "url", rows);
  CountColumns counts(p, rows);
  Rows(m, [&](const auto& key, const TimeCount& r) {
    // The cast holds because rows enter the map through Update alone, which stores a copy of the
    // table's own Key type.
    const auto& k = static_cast<const I2&>(*key);
    first.AddInt(k.V1);
    url.AddInt(k.V2);
    counts.Add(r);
  });
}

// This limit and those of the two tables below are read once, at construction; a later
// configuration change does not reach an existing table.
StatTranxDomain::StatTranxDomain()
    : StatTranxPair("dom", "domain", "KX542",
                    korvex::agent::config::GetConfig()->ConfStat.StatDomainMaxCount) {}
StatTranxLogin::StatTranxLogin()
    : StatTranxPair("login", "login", "KX543",
                    korvex::agent::config::GetConfig()->ConfStat.StatLoginMaxCount) {}
StatTranxReferer::StatTranxReferer()
    : StatTranxPair("referer", "referer", "KX545",
                    korvex::agent::config::GetConfig()->ConfStat.StatRefererMaxCount) {}

StatTranxMtCaller::StatTranxMtCaller()
    : KeyedTable("mt", "KX544", korvex::agent::config::GetConfig()->ConfStat.StatMtraceMaxCount) {}

void StatTranxMtCaller::Add(const MtraceKEY& key, int32_t elapsed, bool isErr) {
  GetService(key, [&](TimeCount& r) { Count(r, elapsed, isErr); });
}

void StatTranxMtCaller::Fill(Map& m, int64_t rows, StatGeneralPack& p, PackSink& sink) {
  const auto conf = korvex::agent::config::GetConfig();
  const std::string& text = conf->MtraceSpec;
  // Hashed once per send and repeated in each row: the spec column describes this agent, while
  // caller_spec varies with the key.
  const int32_t spec = korvex::baselib::util::hash::HashStr(text);
  if (!text.empty()) sink.SendHashText(pack::TEXT_MTRACE_SPEC, spec, text);
  auto& pcode = Column<list::LongList>(p, "caller_pcode", rows);
  // A 64-bit column although CallerOkind is an int32_t; AddLong widens the value.
  auto& okind = Column<list::LongList>(p, "caller_okind", rows);
  auto& callerSpec = Column<list::IntList>(p, "caller_spec", rows);
  auto& callerUrl = Column<list::IntList>(p, "caller_url", rows);
  auto& specs = Column<list::IntList>(p, "spec", rows);
  auto& url = Column<list::IntList>(p, "url", rows);
  CountColumns counts(p, rows);
  Rows(m, [&](const auto& key, const TimeCount& r) {
    const auto& k = static_cast<const MtraceKEY&>(*key);
    pcode.AddLong(k.CallerPcode);
    okind.AddLong(k.CallerOkind);
    callerSpec.AddInt(k.CallerSpec);
    callerUrl.AddInt(k.CallerUrl);
    specs.AddInt(spec);
    url.AddInt(k.Url);
    counts.Add(r);
  });
}

}  // namespace korvex::agent::stat
