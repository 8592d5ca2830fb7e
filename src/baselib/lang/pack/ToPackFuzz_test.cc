// Arbitrary bytes, random and mutated from valid packs, fed to ToPack for every type code: no
// crash, no leak, no exception other than korvex::Error, and no allocation beyond the input's size
// class. Runs for KX_FUZZ_SECONDS seconds (default 3).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <typeinfo>
#include <vector>

#include "baselib/lang/PKIND.h"
#include "baselib/lang/POID.h"
#include "baselib/lang/pack/ActiveStackPack.h"
#include "baselib/lang/pack/CompositePack.h"
#include "baselib/lang/pack/CounterPack1.h"
#include "baselib/lang/pack/ErrorSnapPack1.h"
#include "baselib/lang/pack/EventPack.h"
#include "baselib/lang/pack/ExtensionPack.h"
#include "baselib/lang/pack/HitMapPack1.h"
#include "baselib/lang/pack/LogSinkPack.h"
#include "baselib/lang/pack/LogSinkZipPack.h"
#include "baselib/lang/pack/ParamPack.h"
#include "baselib/lang/pack/ProfilePack.h"
#include "baselib/lang/pack/ProfileStepSplitPack.h"
#include "baselib/lang/pack/RealtimeUserPack.h"
#include "baselib/lang/pack/ServerInfoPack.h"
#include "baselib/lang/pack/StatErrorPack.h"
#include "baselib/lang/pack/StatGeneralPack.h"
#include "baselib/lang/pack/StatHttpcPack.h"
#include "baselib/lang/pack/StatRemoteIpPack.h"
#include "baselib/lang/pack/StatServicePack.h"
#include "baselib/lang/pack/StatSqlPack.h"
#include "baselib/lang/pack/StatUserAgentPack.h"
#include "baselib/lang/pack/TagCountPack.h"
#include "baselib/lang/pack/TagLogPack.h"
#include "baselib/lang/pack/TextPack.h"
#include "baselib/lang/pack/ZemtraHelpPack.h"
#include "baselib/lang/pack/ZemtraPack.h"
#include "baselib/lang/pack/ZipPack.h"
#include "baselib/lang/pack/pack.h"
#include "baselib/lang/step/DBCStep.h"
#include "baselib/lang/step/HttpcStepX.h"
#include "baselib/lang/step/step_testing.h"
#include "baselib/lang/value/IntValue.h"
#include "baselib/lang/value/ListValue.h"
#include "baselib/lang/value/value.h"
#include "baselib/util/hmap/LongKeyLinkedMap.h"
#include "baselib/util/list/DoubleList.h"
#include "baselib/util/list/IntList.h"
#include "baselib/util/list/StringList.h"
#include "error/Error.h"
#include "test/support/CountingNew.h"
#include "test/support/Fuzz.h"

namespace korvex::baselib::lang::pack {
namespace {

namespace step = korvex::baselib::lang::step;

using korvex::test::support::FuzzSeconds;
using korvex::test::support::g_largest_allocation;
using korvex::test::support::g_live_allocations;
using korvex::test::support::SizeClassLimit;

// Every code of the table, built or not.
const int16_t kCodes[] = {
    PACK_PARAMETER,
    PACK_COUNTER_1,
    PACK_PROFILE,
    PACK_BIZMON_HELP,
    PACK_PROFILE_STEP_SPLIT,
    PACK_ACTIVESTACK_1,
    PACK_TEXT,
    PACK_HV_TEXT,
    PACK_ERROR_SNAP_1,
    PACK_STAT_SERVICE,
    PACK_STAT_SERVICE_1,
    PACK_STAT_GENERAL,
    PACK_STAT_GENERAL_1,
    PACK_STAT_SQL,
    PACK_STAT_HTTPC,
    PACK_STAT_ERROR,
    PACK_STAT_METHOD,
    PACK_REALTIME_USER,
    PACK_REALTIME_USER_1,
    PACK_STAT_TOP_SERVICE,
    PACK_STAT_REMOTE_IP,
    PACK_STAT_USER_AGENT,
    PACK_STAT_USER_AGENT_1,
    PACK_EVENT,
    PACK_HITMAP_1,
    HITVIEW,
    PACK_EXTENSION,
    TAG_COUNT,
    TAG_LOG,
    PACK_ZEMTRA_PACK,
    PACK_ZEMTRA_HELP_PACK,
    PACK_COMPOSITE,
    PACK_BSM_RECORD,
    PACK_AP_NUT,
    PACK_ADDIN_COUNT,
    PACK_KUBE_MASTER_COUNT,
    PACK_KUBE_MASTER_STAT,
    PACK_KUBE_NODE,
    PACK_WEB_CHECK_COUNT,
    PACK_LOGSINK,
    PACK_ZIP,
    PACK_AGENT_MAPPING,
    PACK_LOGSINK_ZIP,
    PACK_SERVERINFO,
    PACK_SM_DISK_QUATA,
    PACK_SM_PING,
};

// Fills the header fields of a seed. Okind is 7 in one pass of Seeds and 0 in the other, so
// mutation starts from headers with and without it; Oid is negative to put a sign into the bytes.
void Identity(AbstractPack& p, bool long_form) {
  p.Pcode = 300;
  p.Oid = -5;
  p.Okind = long_form ? 7 : 0;
  p.Time = 1700000000000;
}

// Valid packs of every record, written by our own writers, to mutate.
std::vector<std::vector<uint8_t>> Seeds() {
  std::vector<std::vector<uint8_t>> seeds;
  for (bool long_form : {false, true}) {
    ParamPack param;
    Identity(param, long_form);
    param.Id = 5;
    param.Request = 77;
    param.PutString("name", "value");
    param.PutLong("n", -123456);
    // A map inside the parameters holds a list in turn, so the mutated bytes also reach the nested
    // reading of values, where a changed count or type byte shifts what the inner levels read.
    auto inner = value::NewMapValue();
    inner->PutLong("x", 1);
    auto list = inner->NewList("l");
    list->Add(value::NewIntValue(4));
    list->Add(value::NewTextValue("t"));
    param.Put("map", inner);
    seeds.push_back(ToBytesPack(param));

    TextPack text;
    Identity(text, long_form);
    text.AddText({TEXT_SQL, 123, "select 1"});
    // Empty text makes the shortest possible record, 6 bytes, next to one with real text.
    text.AddText({TEXT_SERVICE, -1, ""});
    seeds.push_back(ToBytesPack(text));

    auto count = NewTagCountPack();
    Identity(*count, long_form);
    count->Category = "db_pool_detail";
    count->PutTag("host", "h");
    count->Put("active", 3);
    count->Put("ratio", 0.5);
    seeds.push_back(ToBytesPack(*count));

    auto log = NewTagLogPack();
    Identity(*log, long_form);
    log->PutTagLong("pid", 1);
    log->Put("msg", "m");
    seeds.push_back(ToBytesPack(*log));

    auto sink = NewLogSinkPack();
    Identity(*sink, long_form);
    sink->Category = "app.log";
    sink->Tags.PutString("file", "app.log");
    sink->Content = "a line";
    sink->Line = 1024;
    sink->Fields.PutString("level", "info");
    seeds.push_back(ToBytesPack(*sink));

    // This list serves two envelopes: the ZipPack right below and the LogSinkZipPack further down,
    // so it has to stay filled until both are built. The last record is a text pack, which means
    // the envelopes hold more than one pack type.
    std::vector<std::unique_ptr<Pack>> packs;
    for (int i = 0; i < 4; i++) {
      auto s = NewLogSinkPack();
      s->Content = "record " + std::to_string(i);
      packs.push_back(std::move(s));
    }
    packs.push_back(std::make_unique<TextPack>());
    ZipPack zip;
    Identity(zip, long_form);
    zip.SetRecords(packs);
    seeds.push_back(ToBytesPack(zip));
    // The envelope was written once before this call and is written again after it, giving a seed
    // from each side of the compression with the same records. Exercise tells the two forms apart
    // by Status.
    zip.Compress(0);
    seeds.push_back(ToBytesPack(zip));

    auto counter = NewCounterPack1();
    Identity(*counter, long_form);
    // These parts of the counter sit behind pointers, so they are created here to get their blocks
    // into the seed. Several maps get one entry, so that an entry's own layout is there to mutate;
    // DbNumIdle is left empty to cover a map without entries.
    counter->Netstat = std::make_unique<NETSTAT>();
    counter->Websocket = std::make_unique<WEBSOCKET>();
    counter->DbNumActive = std::make_unique<hmap::IntIntMap>();
    counter->DbNumIdle = std::make_unique<hmap::IntIntMap>();
    counter->DbNumActive->Put(1, 2);
    counter->Extra = value::NewIntMapValue();
    counter->Extra->Put(3, value::NewIntValue(4));
    counter->TxcallerOidMeter = std::make_unique<TxMeterMap>();
    counter->TxcallerOidMeter->Put(5, std::make_shared<TxMeter>());
    counter->SqlMeter = std::make_unique<SqlMeterMap>();
    counter->SqlMeter->Put(6, std::make_shared<SqlMeter>());
    counter->HttpcMeter = std::make_unique<HttpcMeterMap>();
    counter->HttpcMeter->Put(7, std::make_shared<HttpcMeter>());
    counter->TxcallerGroupMeter = std::make_unique<TxMeterKeyMap>();
    counter->TxcallerGroupMeter->Put(NewPKIND(300, 8), std::make_shared<TxMeter>());
    counter->TxcallerPOidMeter = std::make_unique<TxMeterKeyMap>();
    counter->TxcallerPOidMeter->Put(NewPOID(300, 9), std::make_shared<TxMeter>());
    counter->TxcallerUnknown = std::make_unique<TxMeter>();
    seeds.push_back(ToBytesPack(*counter));

    StatSqlPack sql;
    Identity(sql, long_form);
    auto sqlrec = std::make_shared<SqlRec>();
    sqlrec->SetDbcSql(1, 2);
    sqlrec->Service = 3;
    // One record has its keys set and the other keeps its defaults; the error records below follow
    // the same pattern.
    sql.SetRecordsList({sqlrec, std::make_shared<SqlRec>()});
    seeds.push_back(ToBytesPack(sql));

    StatHttpcPack httpc_stat;
    Identity(httpc_stat, long_form);
    auto httpcrec = std::make_shared<HttpcRec>();
    httpcrec->SetUrlHostPort(1, 2, 80);
    httpc_stat.SetRecordsList({httpcrec});
    seeds.push_back(ToBytesPack(httpc_stat));

    StatErrorPack error;
    Identity(error, long_form);
    const ErrorRec errors[] = {{1, 2, 3, 4, 5}, {}};
    error.SetRecordsArray(errors);
    seeds.push_back(ToBytesPack(error));

    StatServicePack service;
    Identity(service, long_form);
    hmap::LongKeyLinkedMap<ServiceRec> services;
    (void)services.Put(1, std::make_shared<ServiceRec>());
    auto service_values = services.Values();
    service.SetRecords(1, service_values);
    seeds.push_back(ToBytesPack(service));

    StatGeneralPack general;
    Identity(general, long_form);
    // Exercise later sorts by ip and then by url, so these two names must stay the same in both
    // places for an unchanged seed to reach the sort with both columns present.
    general.Id = "remote_ip_url";
    auto ips = std::make_shared<list::IntList>();
    ips->AddInt(1);
    ips->AddInt(-1);
    general.Put("ip", ips);
    auto urls = std::make_shared<list::StringList>();
    urls->AddString("/a");
    urls->AddString("/b");
    general.Put("url", urls);
    auto times = std::make_shared<list::DoubleList>();
    times->AddDouble(0.5);
    times->AddDouble(-2);
    general.Put("time", times);
    seeds.push_back(ToBytesPack(general));

    StatRemoteIpPack ip;
    Identity(ip, long_form);
    (void)ip.IpTable.AddNoOver(0x7F000001, 3);
    (void)ip.IpTable.AddNoOver(-1, 1);
    seeds.push_back(ToBytesPack(ip));

    StatUserAgentPack agents;
    Identity(agents, long_form);
    (void)agents.UserAgents.AddNoOver(5, 1);
    seeds.push_back(ToBytesPack(agents));

    LogSinkZipPack sinkzip;
    Identity(sinkzip, long_form);
    // A temporary ZipPack encodes the five packs and its bytes are handed over. Since SetRecords
    // gets bytes and not packs here, RecordCount is set by hand on the next line. The second
    // argument switches between 0 and 100000 with the pass.
    sinkzip.SetRecords(ZipPack().SetRecords(packs).Records, long_form ? 0 : 100000);
    sinkzip.RecordCount = static_cast<int64_t>(packs.size());
    seeds.push_back(ToBytesPack(sinkzip));

    // These two steps are encoded three times, into the profile, the split and the error snap pack
    // below, so the list must stay intact until the last of them.
    std::vector<std::unique_ptr<step::Step>> steps;
    steps.push_back(std::make_unique<step::DBCStep>());
    auto httpc = std::make_unique<step::HttpcStepX>();
    httpc->Version = step::HTTPC_STEP_DEFAULT_VERSION;
    httpc->Stack = {1, 2};
    httpc->Driver = "d";
    steps.push_back(std::move(httpc));
    ProfilePack profile;
    Identity(profile, long_form);
    profile.Transaction.Txid = 7;
    profile.Transaction.Mtid = 8;
    profile.Transaction.McallerPcode = 9;
    profile.Transaction.Fields = value::NewMapValue();
    profile.Transaction.Fields->PutString("f", "v");
    profile.Transaction.TxName = "tx";
    profile.SetProfile(steps);
    seeds.push_back(ToBytesPack(profile));
    // ToBytesPack puts the type bytes 03 02 in front, by which Exercise recognises this pack and
    // reads it directly.
    ProfileStepSplitPack split;
    Identity(split, long_form);
    split.Txid = 7;
    split.Inx = 1;
    split.SetProfile(steps);
    seeds.push_back(ToBytesPack(split));

    HitMapPack1 hitmap;
    Identity(hitmap, long_form);
    hitmap.Add(300, true);
    seeds.push_back(ToBytesPack(hitmap));
    ActiveStackPack stack;
    Identity(stack, long_form);
    stack.CallStack = {1, 2, 3};
    stack.Elapsed = 5;
    seeds.push_back(ToBytesPack(stack));
    ErrorSnapPack1 snap;
    Identity(snap, long_form);
    snap.SetProfile(steps);
    const int32_t frames[] = {7, 8};
    snap.SetStack(frames);
    seeds.push_back(ToBytesPack(snap));
    RealtimeUserPack users;
    Identity(users, long_form);
    users.Logbits = {0, 0, 0, 4, 0, 0, 0, 1, 1, 2, 3, 4};
    seeds.push_back(ToBytesPack(users));
    auto ext = NewExtensionPack();
    Identity(*ext, long_form);
    (void)ext->Header.Put("h", 1);
    ext->Value->PutString(3, "v");
    seeds.push_back(ToBytesPack(*ext));
    auto info = NewServerInfoPack();
    info->ServerName = "s";
    info->Attr->PutLong("a", 1);
    seeds.push_back(ToBytesPack(*info));
    CompositePack composite;
    Identity(composite, long_form);
    composite.Packs.push_back(std::make_unique<TextPack>());
    auto event = std::make_unique<EventPack>();
    event->Title = "t";
    composite.Packs.push_back(std::move(event));
    // A composite inside a composite makes decoding recurse even for an unchanged seed.
    auto nested = std::make_unique<CompositePack>();
    nested->Packs.push_back(std::make_unique<HitMapPack1>());
    composite.Packs.push_back(std::move(nested));
    seeds.push_back(ToBytesPack(composite));

    // Plain and compressed blocks of each open-metric pack.
    for (int n : {1, 6}) {
      std::vector<open::Zemtra> samples;
      std::vector<open::ZemtraHelp> helps;
      for (int i = 0; i < n; i++) {
        samples.push_back(open::NewZemtraWithLabel("metric_" + std::to_string(i), 1700000000000,
                                                   0.5 * i, {{"host", "h"}, {"le", "1.00"}}));
        helps.emplace_back().Put("help", "text").Put("type", "gauge").Metric = "metric";
      }
      ZemtraPack zemtra;
      Identity(zemtra, long_form);
      zemtra.SetRecords(std::move(samples));
      seeds.push_back(ToBytesPack(zemtra));
      ZemtraHelpPack help;
      Identity(help, long_form);
      help.SetRecords(std::move(helps));
      seeds.push_back(ToBytesPack(help));
    }
  }
  return seeds;
}

// The seed comes in as a copy and is changed in place, so the list of seeds stays as built and
// each input starts from a valid pack, not from an earlier mutation.
std::vector<uint8_t> Mutate(std::vector<uint8_t> b, std::mt19937_64& rng) {
  static const uint8_t kSpecial[] = {0x00, 0x01, 0x05, 0x08, 0x09, 0x14, 0x32,
                                     0x46, 0x50, 0x7F, 0x80, 0xFE, 0xFF};
  return korvex::test::support::Mutate(std::move(b), rng, kSpecial);
}

std::vector<uint8_t> Random(std::mt19937_64& rng) {
  // One input in eight gets an arbitrary 16-bit code, which may lie outside the table; the others
  // draw from it. The code goes in high byte first, so 0x0302 becomes 03 02, and 0 to 63 random
  // bytes follow.
  const int16_t code =
      rng() % 8 == 0 ? static_cast<int16_t>(rng()) : kCodes[rng() % std::size(kCodes)];
  std::vector<uint8_t> b(2 + rng() % 64);
  b[0] = static_cast<uint8_t>(static_cast<uint16_t>(code) >> 8);
  b[1] = static_cast<uint8_t>(code);
  for (size_t i = 2; i < b.size(); i++) b[i] = static_cast<uint8_t>(rng());
  return b;
}

// The records of a compressed envelope or block, gunzipped, decoded and written again.
void Unzipped(Pack& p) {
  // The types are told apart before the casts, and what is left at the end is taken to be a
  // LogSinkZipPack. Exercise passes on just the four types handled here; another type would be
  // cast to the wrong class.
  if (p.GetPackType() == PACK_ZEMTRA_PACK) {
    auto& z = static_cast<ZemtraPack&>(p);
    for (const auto& r : z.GetRecords()) (void)r.String();
    (void)ToBytesPack(z);
    return;
  }
  if (p.GetPackType() == PACK_ZEMTRA_HELP_PACK) {
    auto& z = static_cast<ZemtraHelpPack&>(p);
    for (const auto& r : z.GetRecords()) (void)r.ToString();
    (void)ToBytesPack(z);
    return;
  }
  if (p.GetPackType() == PACK_ZIP) {
    for (auto& r : static_cast<ZipPack&>(p).GetRecords()) (void)ToBytesPack(*r);
    return;
  }
  // Here GetRecords gets a place for an error text, while Exercise calls it without one on plain
  // envelopes, so both ways of calling are run.
  std::string err;
  for (auto& r : static_cast<LogSinkZipPack&>(p).GetRecords(&err)) (void)ToBytesPack(*r);
}

// Decodes, walks envelopes and writes the result again, as a receiver and a resend would.
// The compressed form of an envelope may expand up to the gunzip limit; it runs outside the
// size-class measure and `*unzip` receives it.
void Exercise(const std::vector<uint8_t>& input, std::unique_ptr<Pack>* unzip) {
  // The factory does not build the split pack; its reader is driven directly.
  if (input.size() >= 2 && input[0] == 0x03 && input[1] == 0x02) {
    ProfileStepSplitPack split;
    // Read expects to start at the header, so the two type bytes are skipped first.
    io::DataInputX in(std::span<const uint8_t>(input).subspan(2));
    split.Read(in);
    (void)step::steptest::ReadSteps(split.Steps);
    (void)ToBytesPack(split);
    return;
  }
  // Undecodable input throws korvex::Error from here, and the caller accepts that as a correct
  // outcome.
  std::unique_ptr<Pack> p = ToPack(input);
  // The step blocks the collector reads, decoded as it would.
  if (p->GetPackType() == PACK_PROFILE) {
    (void)step::steptest::ReadSteps(static_cast<ProfilePack&>(*p).Steps);
  } else if (p->GetPackType() == PACK_ERROR_SNAP_1) {
    (void)step::steptest::ReadSteps(static_cast<ErrorSnapPack1&>(*p).Profile);
  }
  // A block with zip 1 leaves with its records still packed: p is moved to the caller, which
  // unpacks it after taking the allocation peak. A plain block is decoded here, inside the
  // measure. Both end in a return, since p is empty after the move and Unzipped already rewrites a
  // plain one.
  if (p->GetPackType() == PACK_ZEMTRA_PACK || p->GetPackType() == PACK_ZEMTRA_HELP_PACK) {
    if (p->GetPackType() == PACK_ZEMTRA_PACK ? static_cast<ZemtraPack&>(*p).zip == 1
                                             : static_cast<ZemtraHelpPack&>(*p).zip == 1) {
      *unzip = std::move(p);
      return;
    }
    Unzipped(*p);
    return;
  }
  // Blocks that are decoded only on demand.
  switch (p->GetPackType()) {
    case PACK_STAT_SQL:
      (void)static_cast<StatSqlPack&>(*p).GetRecords();
      break;
    case PACK_STAT_HTTPC:
      (void)static_cast<StatHttpcPack&>(*p).GetRecords();
      break;
    case PACK_STAT_ERROR:
      (void)static_cast<StatErrorPack&>(*p).GetRecords();
      break;
    case PACK_STAT_GENERAL:
      // Sorts by two columns that mutation may have renamed, retyped or left with unequal lengths.
      static_cast<StatGeneralPack&>(*p).SortAnyList("ip", true, "url", false);
      break;
    default:
      break;
  }
  if (p->GetPackType() == PACK_ZIP || p->GetPackType() == PACK_LOGSINK_ZIP) {
    // Both zip types share the base ZipEnvelope, so one cast reads Status for either. A plain
    // envelope goes on: its records are decoded and written one by one, and then the envelope
    // itself is written.
    if (static_cast<ZipEnvelope&>(*p).Status == ZIPPED) {
      *unzip = std::move(p);
      return;
    }
    if (p->GetPackType() == PACK_ZIP) {
      for (auto& r : static_cast<ZipPack&>(*p).GetRecords()) (void)ToBytesPack(*r);
    } else {
      for (auto& r : static_cast<LogSinkZipPack&>(*p).GetRecords()) (void)ToBytesPack(*r);
    }
  }
  (void)ToBytesPack(*p);
}

TEST(ToPackFuzzTest, ArbitraryBytesRaiseOnlyTheReadError) {
  const double seconds = FuzzSeconds();
  // The untouched seeds must decode without an exception, else the mutations would start from
  // bytes that the reader already rejects. This pass also gets one-time allocations in the code it
  // touches done before live allocations are compared.
  const std::vector<std::vector<uint8_t>> seeds = Seeds();
  for (const auto& s : seeds) {
    std::unique_ptr<Pack> unzip;
    ASSERT_NO_THROW(Exercise(s, &unzip));
    if (unzip != nullptr) {
      ASSERT_NO_THROW(Unzipped(*unzip));
    }
  }
  (void)value::NULL_VALUE();  // created once, kept for the process

  // A fixed start makes the sequence of inputs repeat from run to run as long as the seeds are
  // unchanged; the time limit decides how far it gets.
  std::mt19937_64 rng(20261213);
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::microseconds(static_cast<int64_t>(seconds * 1e6));
  int64_t runs = 0;
  int64_t decoded = 0;
  int failures = 0;
  // The clock is read once per 256 inputs, so a batch is started even with 0 seconds. Five
  // failures end both loops.
  do {
    for (int i = 0; i < 256 && failures < 5; i++, runs++) {
      const std::vector<uint8_t> input =
          rng() % 4 == 0 ? Random(rng) : Mutate(seeds[rng() % seeds.size()], rng);
      std::unique_ptr<Pack> unzip;
      // Taken after input is built, so its storage is in this number and again in the later one
      // and cancels out. The peak is cleared at the same point and thus covers the decoding and
      // not the making of the input.
      const int64_t live = g_live_allocations.load();
      g_largest_allocation = 0;
      try {
        Exercise(input, &unzip);
        // Reached when nothing was thrown; a compressed envelope counts even if its records fail
        // to unpack afterwards.
        decoded++;
      } catch (const korvex::Error&) {
      } catch (const std::exception& e) {
        ADD_FAILURE() << typeid(e).name() << ": " << e.what() << " input size " << input.size();
        failures++;
      }
      // Read before Unzipped runs, because inflating a small input may rightly ask for far more
      // than its size class.
      const size_t largest = g_largest_allocation.load();
      if (unzip != nullptr) {
        try {
          Unzipped(*unzip);
        } catch (const korvex::Error&) {
        } catch (const std::exception& e) {
          ADD_FAILURE() << typeid(e).name() << ": " << e.what() << " in compressed records";
          failures++;
        }
        // The moved pack has to go before the live count is read, otherwise its own memory would
        // show up as left behind. Exceptions caught above are already freed by then.
        unzip.reset();
      }
      // Taken before any failure report allocates.
      const int64_t left = g_live_allocations.load() - live;
      if (largest > SizeClassLimit(input.size())) {
        ADD_FAILURE() << "allocated " << largest << " bytes for an input of " << input.size();
        failures++;
      }
      // An exact balance is required, also for input that threw halfway: partly built packs must
      // have been released while unwinding.
      if (left != 0) {
        ADD_FAILURE() << "allocations left behind: " << left;
        failures++;
      }
    }
  } while (failures < 5 && std::chrono::steady_clock::now() < deadline);
  // Decoded against total shows how much of the input gets past the readers; a low share would
  // mean that the mutations mostly exercise early refusals.
  std::printf("%lld inputs, %lld decoded in %.0f s\n", static_cast<long long>(runs),
              static_cast<long long>(decoded), seconds);
}

}  // namespace
}  // namespace korvex::baselib::lang::pack
