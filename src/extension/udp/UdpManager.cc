/*
 * Walks UDP datagrams into frames and sends each frame's pack where its type says: to the tracer,
 * the missing-transaction collector, the active-stack and statistics code, the pool samples or the
 * pack sink. Process does this in one go, while Prepare decodes into a DecodedBatch on one thread
 * and the batch overload of Process routes it later on another; both end in Route, under a guard
 * for each pack. Bodies are views into the datagram, so its bytes must outlive the routing.
 * ProcessTxEnd is the reduced path for overflow: it puts end packs and counts what is lost.
 */
#include "extension/udp/UdpManager.h"

#include <charconv>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/active/active.h"
#include "agent/counter/meter/meter.h"
#include "agent/trace/DBConnPool.h"
#include "agent/trace/MissingProfileCollector.h"
#include "agent/trace/TraceContextManager.h"
#include "agent/trace/trace.h"
#include "baselib/lang/pack/TagCountPack.h"
#include "baselib/lang/pack/pack.h"
#include "baselib/lang/pack/udp/FrameWalk.h"
#include "baselib/lang/pack/udp/udp.h"
#include "baselib/lang/value/MapValue.h"
#include "baselib/util/dateutil/dateutil.h"
#include "error/Error.h"
#include "util/logutil/logutil.h"

namespace korvex::extension::udp {

namespace {
namespace logutil = korvex::util::logutil;
namespace pack = korvex::baselib::lang::pack;
namespace upack = korvex::baselib::lang::pack::udp;
namespace trace = korvex::agent::trace;
namespace value = korvex::baselib::lang::value;
using korvex::agent::config::Config;

// Header (9 bytes) and the transaction id that begins every body.
constexpr size_t kMinPack = upack::UDP_PACKET_HEADER_SIZE + 8;

// A pooled pack that goes back to its pool however the routing ends; one decoded ahead goes back
// to its batch instead, which the decoding thread clears, so that the routing thread does not.
struct Pooled {
  // The destructor suppresses the implicit move and the unique_ptr rules out a copy, so a Pooled
  // can only be returned as a freshly built temporary, as Decode and the lambda in Route do.
  std::unique_ptr<upack::UdpPack> p;
  std::unique_ptr<upack::UdpPack>* home = nullptr;
  ~Pooled() {
    if (p == nullptr) return;
    // home points into the batch's frame vector, so the batch must neither grow nor be cleared
    // while one of its packs is being routed.
    if (home != nullptr) {
      *home = std::move(p);
    } else {
      upack::ClosePack(std::move(p));
    }
  }
};

std::unique_ptr<upack::UdpPack> DecodePack(const UdpData& d) {
  std::unique_ptr<upack::UdpPack> p = upack::ToPack(d.Type, d.Ver, d.Data);
  // A null pack becomes an exception here, so callers can dereference the result unchecked; the
  // guard around Route logs it, and Prepare stores it for later.
  if (p == nullptr) throw korvex::Error("no pack for type " + std::to_string(d.Type));
  return p;
}

Pooled Decode(const UdpData& d) { return Pooled{DecodePack(d)}; }

// The packs of a running transaction after its start: put to it, or parked while it is missing.
bool IsTxStep(uint8_t type) {
  // TX_START and TX_START_END are left out because Route puts them without first asking whether
  // their id is known.
  switch (type) {
    case upack::TX_DB_CONN:
    case upack::TX_SQL:
    case upack::TX_HTTPC:
    case upack::TX_ERROR:
    case upack::TX_MSG:
    case upack::TX_METHOD:
    case upack::TX_SECURE_MSG:
    case upack::TX_SQL_PARAM:
    case upack::TX_RESULT_SET:
    case upack::TX_WEB_SOCKET:
    case upack::TX_END:
      return true;
    default:
      return false;
  }
}

// The types whose packs are decoded before they are routed.
bool DecodedWhenRouted(uint8_t type) {
  // Keep this in step with the cases in Route that call decode. A type missing here is still
  // decoded, only later, on the routing thread.
  return IsTxStep(type) || type == upack::TX_START || type == upack::TX_START_END ||
         type == upack::ACTIVE_STACK_1;
}

// The short texts of a header-less body, as views into it.
class Texts {
 public:
  explicit Texts(std::span<const uint8_t> body) : body_(body) {}
  std::string_view Next() {
    // pos_ never passes the size, so the subtraction cannot wrap.
    if (body_.size() - pos_ < 2) throw korvex::Error("text length past the end of the body");
    // The length is big-endian and signed: 0x01 0x2c gives 300, while 0xff 0xff gives -1 and is
    // refused below.
    const auto len = static_cast<int16_t>((body_[pos_] << 8) | body_[pos_ + 1]);
    pos_ += 2;
    // The sign is tested first, so the cast to size_t only sees lengths of zero or more.
    if (len < 0 || static_cast<size_t>(len) > body_.size() - pos_) {
      throw korvex::Error("text of " + std::to_string(len) + " bytes, " +
                          std::to_string(body_.size() - pos_) + " left");
    }
    std::string_view s(reinterpret_cast<const char*>(body_.data() + pos_),
                       static_cast<size_t>(len));
    pos_ += static_cast<size_t>(len);
    return s;
  }

 private:
  std::span<const uint8_t> body_;
  size_t pos_ = 0;
};

// The parts of s between the separators; an empty text has none.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  if (s.empty()) return out;
  for (;;) {
    const size_t at = s.find(sep);
    // Without a further separator, at is npos and substr takes the whole rest. Empty parts are
    // kept: "a,,b" gives "a", "" and "b", and "a," gives "a" and "".
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + sep.size());
  }
}

// A whole decimal of type T; none for anything else, with the reason in err.
template <class T>
std::optional<T> Decimal(std::string_view s, std::string* err = nullptr) {
  T v{};
  const char* b = s.data();
  // from_chars accepts a leading minus but not a plus, so the plus is stepped over here.
  if (!s.empty() && s.front() == '+') b++;
  const auto r = std::from_chars(b, s.data() + s.size(), v);
  // The end pointer must reach the end of the text: "12x" parses as 12 but stops at the x, so it
  // yields none.
  if (r.ec == std::errc() && r.ptr == s.data() + s.size() && b != s.data() + s.size()) return v;
  if (err != nullptr) {
    *err = "strconv.ParseInt: parsing \"" + std::string(s) + "\": " +
           (r.ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax");
  }
  return std::nullopt;
}

// Returns 0 for text that does not parse, after logging the reason under code; callers cannot tell
// that from a real 0.
template <class T>
T DecimalLogged(std::string_view s, const char* code) {
  std::string err;
  const auto v = Decimal<T>(s, &err);
  if (!v) logutil::Println(code, err);
  return v.value_or(0);
}

void MissingLog(const Config& conf, const char* code, std::string_view text, int64_t txid,
                const std::string& tail = {}) {
  // This flag silences both forms; the debug flag below only chooses between them.
  if (!conf.ConfProfile.ProfileMissingTxidLogEnabled) return;
  if (conf.ConfProfile.DebugProfileMissingTxidEnabled) {
    logutil::Infoln(std::string("DEBUG-") + code, text, txid, tail);
  } else {
    logutil::Println(code, text, txid, tail);
  }
}

}  // namespace

struct DecodedBatch::Frame {
  UdpData d;
  std::unique_ptr<upack::UdpPack> pack;
  std::exception_ptr error;  // what decoding raised instead
  // An end pack's extra fields, made for the application type they were made with.
  std::shared_ptr<value::MapValue> end_fields;
  // Route compares this with the current AppType and drops the prepared fields if the
  // configuration changed in between.
  korvex::baselib::lang::AppType end_fields_type = 0;
};

// Defined here rather than in the header because the vector of Frame needs Frame to be complete.
DecodedBatch::DecodedBatch() = default;
DecodedBatch::~DecodedBatch() { Clear(); }

void DecodedBatch::Clear() {
  for (Frame& f : frames_) {
    // Destroying the unique_ptr would free the pack instead of pooling it, so each one still held
    // is closed by hand. Parked packs have left a null here.
    if (f.pack != nullptr) upack::ClosePack(std::move(f.pack));
    f.end_fields.reset();
  }
  frames_.clear();
  datagrams_.clear();
  // A datagram of very many packs does not leave its room to every batch after it.
  if (frames_.capacity() > kKeptFrames) std::vector<Frame>().swap(frames_);
}

void DecodedBatch::Prefetch(size_t i) const {
  // A pack's header, its figures and its texts' own fields lie in its first lines.
  constexpr size_t kLines = 4;
  // Process asks for i + 1 without a check, so being past the last datagram is normal.
  if (i >= datagrams_.size()) return;
  const Walked& w = datagrams_[i];
  for (size_t k = w.first; k < w.end; k++) {
    const auto* p = reinterpret_cast<const char*>(frames_[k].pack.get());
    // Null for types that are not decoded ahead and for packs that failed to decode.
    if (p == nullptr) continue;
    // Touches offsets 0, 64, 128 and 192. A prefetch is only a hint and does not fault, so a pack
    // shorter than that does no harm.
    for (size_t line = 0; line < kLines; line++) __builtin_prefetch(p + 64 * line, 0);
  }
}

UdpManager::UdpManager(Options options)
    : sink_(options.Sink != nullptr ? *options.Sink : korvex::agent::data::DefaultPackSink()),
      missing_(options.Missing) {}

trace::MissingProfileCollector& UdpManager::Missing() {
  if (missing_ == nullptr) missing_ = &trace::GetMissingProfileCollector();
  return *missing_;
}

void UdpManager::Process(std::span<const uint8_t> datagram, const Config& conf) {
  if (!conf.TransactionEnabled) return;
  upack::FrameWalk walk(datagram);
  upack::Frame f;
  // Lives outside the loop so that consecutive transaction packs can share one take of the
  // dispatch lock.
  trace::DispatchHold hold;
  while (walk.Next(f)) {
    const UdpData d{f.Type, f.Version, static_cast<int32_t>(f.Body.size()), f.Body, f.Txid()};
    // The guard sits inside the loop, so a pack that throws is logged and costs only itself.
    logutil::Guard(
        "KX619", "Packet Process Error ", [&] { Route(d, conf, hold); },
        logutil::GuardStack::kWith);
  }
  // Checked after the loop: the packs before the broken frame have already been routed.
  if (walk.Damaged()) LogDamage(walk.Offset(), datagram.size());
}

void UdpManager::Prepare(std::span<const uint8_t> datagram, const Config& conf,
                         DecodedBatch& batch) {
  DecodedBatch::Walked w;
  // All datagrams of a batch share one frame vector. With 3 frames already held, a datagram of 2
  // gets the range [3, 5).
  w.first = batch.frames_.size();
  if (conf.TransactionEnabled) {
    w.decoded = true;
    upack::FrameWalk walk(datagram);
    upack::Frame f;
    while (walk.Next(f)) {
      // Added before decoding, so a frame of any type, even a failing one, keeps its place in the
      // order. The reference is good only until the next emplace_back.
      DecodedBatch::Frame& out = batch.frames_.emplace_back();
      out.d = {f.Type, f.Version, static_cast<int32_t>(f.Body.size()), f.Body, f.Txid()};
      if (!DecodedWhenRouted(f.Type)) continue;
      try {
        out.pack = DecodePack(out.d);
      } catch (...) {
        // Kept, not logged: Route rethrows it when this pack's turn comes.
        out.error = std::current_exception();
        continue;
      }
      if (f.Type != upack::TX_END) continue;
      try {
        out.end_fields = trace::MakeEndFields(*out.pack, conf);
        out.end_fields_type = conf.AppType;
      } catch (...) {
        // Made when the pack is dispatched, as without this step.
      }
    }
    w.damaged = walk.Damaged();
    w.offset = walk.Offset();
  }
  w.end = batch.frames_.size();
  batch.datagrams_.push_back(w);
}

void UdpManager::Process(std::span<const uint8_t> datagram, DecodedBatch& batch, size_t i,
                         const Config& conf) {
  if (!conf.TransactionEnabled) return;
  // at() throws for an index that was never prepared, and this is outside the guards below.
  const DecodedBatch::Walked& w = batch.datagrams_.at(i);
  if (!w.decoded) {
    Process(datagram, conf);
    return;
  }
  // Routing this datagram takes far longer than fetching the next one's packs.
  batch.Prefetch(i + 1);
  trace::DispatchHold hold;
  for (size_t k = w.first; k < w.end; k++) {
    DecodedBatch::Frame& f = batch.frames_[k];
    logutil::Guard(
        "KX619", "Packet Process Error ", [&] { Route(f.d, conf, hold, &f); },
        logutil::GuardStack::kWith);
  }
  if (w.damaged) LogDamage(w.offset, datagram.size());
}

void UdpManager::LogDamage(size_t offset, size_t size) {
  // kMinPack is 9 + 8 = 17, so 16 bytes left count as a header error and 17 or more as a length
  // past the end. offset must not exceed size, as the subtraction is unsigned.
  if (size - offset < kMinPack) {
    logutil::Printf("KX612-05", "header size error ofsset=%d packsize=%d", offset, size);
  } else {
    logutil::Println("KX619", "Packet Process Error ", "pack length past the end of the datagram");
  }
}

void UdpManager::Route(const UdpData& d, const Config& conf, trace::DispatchHold& hold,
                       DecodedBatch::Frame* ahead) {
  // The pack decoded beforehand, or what its decoding raised, as if decoded now.
  const auto decode = [&](const UdpData& data) {
    if (ahead != nullptr && ahead->error != nullptr) {
      // The exchange clears the stored error, so it is raised once.
      std::rethrow_exception(std::exchange(ahead->error, nullptr));
    }
    if (ahead != nullptr && ahead->pack != nullptr) {
      // Passing the frame's own slot as home makes the destructor put the pack back there for
      // Clear.
      return Pooled{std::move(ahead->pack), &ahead->pack};
    }
    return Decode(data);
  };
  if (IsTxStep(d.Type)) {
    Pooled p = decode(d);
    // With the feature off, the id is not looked up and the step goes to the tracer whether or not
    // its transaction is running.
    if (!conf.ConfProfile.ProfileMissingTxidEnabled || trace::ContainsTxid(d.Txid)) {
      if (ahead != nullptr && ahead->end_fields != nullptr &&
          ahead->end_fields_type == conf.AppType) {
        trace::TxPut(*p.p, conf, std::move(ahead->end_fields));
      } else {
        trace::TxPut(*p.p, conf);
      }
      return;
    }
    MissingLog(conf, "KX671", "Add missing profile Txid=", d.Txid,
               ", type=" + std::to_string(d.Type));
    // Ownership moves to the collector, so p's destructor finds null and returns the pack to
    // neither pool nor batch.
    Missing().Add(d.Txid, std::move(p.p));
    return;
  }
  switch (d.Type) {
    case upack::TX_START: {
      {
        Pooled p = decode(d);
        trace::TxPut(*p.p, conf);
      }
      // Comes after the put: the transaction has to be running before its parked steps are asked
      // for, or they would find nothing to join.
      if (conf.ConfProfile.ProfileMissingTxidEnabled && Missing().ContainsTxid(d.Txid)) {
        MissingLog(conf, "KX670", "Request Missing Txid=", d.Txid);
        Missing().AddTxid(d.Txid);
      }
      return;
    }
    case upack::TX_START_END: {
      Pooled p = decode(d);
      trace::TxPut(*p.p, conf);
      return;
    }
    default:
      break;
  }
  // The answers below read running contexts under the dispatch lock themselves.
  hold.Release();
  switch (d.Type) {
    case upack::TX_PARAM:
      (void)sink_.Send(ParseParam(d.Data));
      return;
    case upack::ACTIVE_STACK_1: {
      Pooled p = decode(d);
      korvex::agent::active::SendActiveStack1(*p.p);
      return;
    }
    case upack::ACTIVE_STACK: {
      const auto [txid, stack] = ParseActiveStack(d.Data);
      korvex::agent::active::SendActiveStack(txid, stack);
      return;
    }
    case upack::ACTIVE_STATS: {
      ActiveStats stats{};
      // An answer with the wrong number of figures is skipped without a log; only a full channel
      // is reported.
      if (ParseActiveStats(d.Data, stats) && !ActiveStatsChan().TrySend(stats)) {
        logutil::Println("KX640 active stats channel full");  // dropped: never waits
      }
      return;
    }
    case upack::DBCONN_POOL:
      ParseDBConnPool(d.Data, &trace::AddDBConnPool);
      return;
    case upack::RELAY_PACK: {
      std::shared_ptr<pack::Pack> relayed = pack::ToPack(d.Data);
      if (relayed == nullptr) throw korvex::Error("relayed pack did not decode");
      if (relayed->GetPackType() == pack::TAG_COUNT) {
        // The cast relies on the type check just above.
        sink_.SendTagCount(std::static_pointer_cast<pack::TagCountPack>(std::move(relayed)), false);
      } else {
        (void)sink_.Send(std::move(relayed));
      }
      return;
    }
    default:
      return;  // reserved and unknown types: the next pack is still routed
  }
}

void UdpManager::ProcessTxEnd(std::span<const uint8_t> datagram) {
  upack::FrameWalk walk(datagram);
  upack::Frame f;
  // What the packs passed over carried: a transaction begun here is lost, as its end will find
  // nothing begun; a relayed pack does not reach the collector.
  int64_t begun = 0;
  pack::Contents relayed;
  int64_t relayed_bytes = 0;
  while (walk.Next(f)) {
    if (f.Type == upack::TX_START || f.Type == upack::TX_START_END) begun++;
    if (f.Type == upack::RELAY_PACK) {
      relayed.packs++;
      relayed_bytes += static_cast<int64_t>(f.Body.size());
    }
    if (f.Type != upack::TX_END) continue;
    logutil::Guard(
        "KX612-05", "Packet Process Error ",
        [&] {
          // Length and id are passed as 0 because decoding reads only type, version and body.
          Pooled p = Decode({f.Type, f.Version, 0, f.Body, 0});
          trace::TxPut(*p.p);
        },
        logutil::GuardStack::kWith);
  }
  if (begun > 0 || relayed.packs > 0) {
    auto& meter = korvex::agent::counter::meter::GetInstanceMeterSelf();
    meter.AddProfileDropped(begun);
    if (relayed.packs > 0) meter.AddSendDropped(relayed, relayed_bytes);
    // The figures logged are the meter's running totals, not this datagram's share.
    logutil::Println("KX612-08",
                     "Overflow queue: transactions begun and packs relayed in what it passed over "
                     "are lost, profileDropped=",
                     meter.ProfileDropped(), ",sendDropped=", meter.SendDropped());
  }
  if (!walk.Damaged()) return;
  if (datagram.size() - walk.Offset() < kMinPack) {
    logutil::Printf("KX612-04", "header size error ofsset=%d", walk.Offset());
  } else {
    logutil::Println("KX612-05", "Packet Process Error ",
                     "pack length past the end of the datagram");
  }
}

std::shared_ptr<pack::ParamPack> ParseParam(std::span<const uint8_t> body) {
  Texts t(body);
  // All three texts are read before the pack is made, so a short body throws with nothing half
  // built.
  const std::string_view id = t.Next();
  const std::string_view response = t.Next();
  const std::string_view data = t.Next();
  auto p = std::make_shared<pack::ParamPack>();
  p->Time = korvex::baselib::util::dateutil::Now();
  p->Id = DecimalLogged<int32_t>(id, "KX617");
  p->Response = DecimalLogged<int64_t>(response, "KX618");
  const std::vector<std::string_view> parts = Split(data, ", ");
  if (p->Id == 26) {
    // The id is the second part and the stack the third: "a, 5" has only two and is refused.
    if (parts.size() < 3) {
      throw korvex::Error("transaction detail of " + std::to_string(parts.size()) +
                          " parts, 3 expected");
    }
    const int64_t txid = Decimal<int64_t>(parts[1]).value_or(0);
    p->Put("detail", korvex::agent::active::GetCurrentStackDetail(txid, parts[2]));
  } else if (p->Id == 101) {
    // Put even when there are no entries, so empty data still answers with an empty map.
    auto modules = std::make_shared<value::MapValue>();
    for (std::string_view part : parts) {
      const std::vector<std::string_view> f = Split(part, " ");
      // "log v3 x" stores log as v3 and ignores the x; "net" alone throws and the whole answer is
      // dropped.
      if (f.size() < 2) throw korvex::Error("module entry without a value: " + std::string(part));
      modules->PutString(std::string(f[0]), std::string(f[1]));
    }
    p->Put("module", std::move(modules));
  }
  return p;
}

std::pair<int64_t, std::string_view> ParseActiveStack(std::span<const uint8_t> body) {
  Texts t(body);
  const std::vector<std::string_view> parts = Split(t.Next(), ", ");
  if (parts.size() < 3) {
    throw korvex::Error("active stack of " + std::to_string(parts.size()) + " parts, 3 expected");
  }
  // The stack ends at the next ", ": "x, 42, main.go:10, tail" gives 42 and "main.go:10". The view
  // is valid only as long as body.
  return {DecimalLogged<int64_t>(parts[1], "KX665"), parts[2]};
}

bool ParseActiveStats(std::span<const uint8_t> body, ActiveStats& out) {
  Texts t(body);
  const std::vector<std::string_view> parts = Split(t.Next(), ",");
  // Tested before anything is written, so out is untouched when this returns false.
  if (parts.size() != out.size()) return false;
  for (size_t i = 0; i < out.size(); i++) {
    // Parsed as 32 bits, then narrowed: 40000 becomes -25536, while "x" becomes 0.
    out[i] = static_cast<int16_t>(Decimal<int32_t>(parts[i]).value_or(0));
  }
  return true;
}

void ParseDBConnPool(std::span<const uint8_t> body,
                     const std::function<void(int32_t pid, std::string_view url, int32_t active,
                                              int32_t idle)>& add) {
  Texts t(body);
  for (std::string_view record : Split(t.Next(), ",")) {
    const std::vector<std::string_view> f = Split(record, "|");
    // Records such as "bad|x|1" are passed over silently. In a record of four fields a bad number
    // becomes 0, as 99999999999 does because it overflows 32 bits.
    if (f.size() != 4) continue;
    // The url is a view into body, so add must copy it to keep it.
    add(Decimal<int32_t>(f[0]).value_or(0), f[1], Decimal<int32_t>(f[2]).value_or(0),
        Decimal<int32_t>(f[3]).value_or(0));
  }
}

}  // namespace korvex::extension::udp
