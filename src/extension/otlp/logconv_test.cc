/*
 * Tests how attribute values, ids and whole log records are turned into text and into a
 * LogSinkPack. Small builders make protobuf values of one kind each, which the tables of cases
 * then combine. The conversions of single values come first, then the pack tests, which rely on
 * them for tags and content. The last test compares serialized packs, so that a pack filled before
 * can be held against a new one.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "baselib/lang/pack/pack.h"
#include "baselib/lang/value/Value.h"
#include "extension/otlp/otlp.h"

namespace korvex::extension::otlp {
namespace {

namespace common = opentelemetry::proto::common::v1;
namespace logs = opentelemetry::proto::logs::v1;
namespace pack = korvex::baselib::lang::pack;

common::AnyValue Str(const std::string& s) {
  common::AnyValue v;
  v.set_string_value(s);
  return v;
}
common::AnyValue Int(int64_t i) {
  common::AnyValue v;
  v.set_int_value(i);
  return v;
}
common::AnyValue Dbl(double d) {
  common::AnyValue v;
  v.set_double_value(d);
  return v;
}
common::AnyValue Bytes(const std::string& b) {
  common::AnyValue v;
  v.set_bytes_value(b);
  return v;
}
common::AnyValue Bool(bool b) {
  common::AnyValue v;
  v.set_bool_value(b);
  return v;
}
// The array is created only inside the loop, so an empty list of items gives a value with no kind
// set, not an empty array.
common::AnyValue Array(std::vector<common::AnyValue> items) {
  common::AnyValue v;
  for (auto& i : items) *v.mutable_array_value()->add_values() = i;
  return v;
}
// Pairs go in as given, unsorted and with repeated keys kept, so any ordering seen in a result
// comes from the conversion. An empty list leaves the value unset here too.
common::AnyValue KvList(std::vector<std::pair<std::string, common::AnyValue>> pairs) {
  common::AnyValue v;
  for (auto& [k, x] : pairs) {
    auto* kv = v.mutable_kvlist_value()->add_values();
    kv->set_key(k);
    *kv->mutable_value() = x;
  }
  return v;
}

// Each value has two forms. As an attribute, bytes are listed as numbers and a map as "map[...]";
// as a body, bytes become Base64 and arrays and maps become JSON. An unset value is "<nil>" in the
// first and empty in the second.
TEST(LogConversionTest, TextForms) {
  struct Case {
    const char* name;
    common::AnyValue value;
    std::string attribute;
    std::string body;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The doubles stand around the limits of the plain JSON form, 1e-6 and 1e21. For
  // 1.2345678901234568e+20 the 17 digits are followed by four zeros, as exponent 20 means 21
  // digits before the point.
  const Case cases[] = {
      {"text", Str("x"), "x", "x"},
      {"integer", Int(42), "42", "42"},
      {"negative integer", Int(-7), "-7", "-7"},
      {"boolean", Bool(true), "true", "true"},
      {"double", Dbl(1.5), "1.5", "1.5"},
      {"double below 1e-6 takes the exponent without leading zeros", Dbl(1e-7), "1e-07", "1e-7"},
      {"double from 1e21 on takes the exponent", Dbl(1e21), "1e+21", "1e+21"},
      {"large double below 1e21 is plain", Dbl(123456789012345680000.0), "1.2345678901234568e+20",
       "123456789012345680000"},
      {"zero", Dbl(0), "0", "0"},
      {"small plain double", Dbl(-0.000123), "-0.000123", "-0.000123"},
      {"infinity has no JSON form", Dbl(inf), "+Inf", "json: unsupported value: +Inf"},
      {"NaN has no JSON form", Dbl(std::nan("")), "NaN", "json: unsupported value: NaN"},
      {"bytes", Bytes(std::string("\x01\x02", 2)), "[1 2]", "AQI="},
      {"array", Array({Str("a"), Int(1)}), "[a 1]", R"(["a",1])"},
      {"key-value list by key", KvList({{"b", Int(2)}, {"a", Str("x")}}), "map[a:x b:2]",
       R"({"a":"x","b":2})"},
      {"empty", common::AnyValue(), "<nil>", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BodyText(c.value), c.body);
    EXPECT_EQ(AttributeText(c.value), c.attribute);
  }
}

// A message step's description: keys in byte order, a repeated key with its last value; quotes,
// backslashes, control characters and "<", ">", "&" escaped, other bytes as they came.
TEST(LogConversionTest, AttributesJson) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, common::AnyValue>> attrs;
    std::string json;
  };
  // Up to 16 attributes are sorted by insertion on the stack, more by std::stable_sort. The long
  // case has 17, so it takes the second way, where equal keys must also keep their order for the
  // last "k3" to win.
  const Case cases[] = {
      {"none", {}, "{}"},
      {"keys in byte order, the last of a repeated one",
       {{"b", Str("1")}, {"a", Str("x")}, {"b", Str("2")}, {"B", Int(3)}},
       R"({"B":3,"a":"x","b":"2"})"},
      {"more keys than are sorted in place, the last of a repeated one",
       {{"k9", Int(9)},
        {"k8", Int(8)},
        {"k7", Int(7)},
        {"k6", Int(6)},
        {"k5", Int(5)},
        {"k4", Int(4)},
        {"k3", Int(3)},
        {"k2", Int(2)},
        {"k1", Int(1)},
        {"k0", Int(0)},
        {"kf", Int(15)},
        {"ke", Int(14)},
        {"kd", Int(13)},
        {"kc", Int(12)},
        {"kb", Int(11)},
        {"ka", Int(10)},
        {"k3", Str("again")}},
       R"({"k0":0,"k1":1,"k2":2,"k3":"again","k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,)"
       R"("ka":10,"kb":11,"kc":12,"kd":13,"ke":14,"kf":15})"},
      {"plain text in one piece",
       {{"sql", Str("select * from t where id = 42")}},
       R"({"sql":"select * from t where id = 42"})"},
      {"escapes at the ends and between runs",
       {{"k\"", Str("<a href=\"x\">&\\\n\r\t\x01\x1f\x7f\xc3\xa9")}},
       R"({"k\"":"\u003ca href=\"x\"\u003e\u0026\\\n\r\t\u0001\u001f)"
       "\x7f\xc3\xa9"
       R"("})"},
      {"every kind",
       {{"a", Array({Str("<"), Int(-1), Bool(false)})},
        {"b", Bytes(std::string("\x01\x02", 2))},
        {"d", Dbl(0.5)},
        {"e", common::AnyValue()},
        {"m", KvList({{"z", Int(1)}, {"y", KvList({{"&", Str("")}})}})}},
       R"({"a":["\u003c",-1,false],"b":"AQI=","d":0.5,"e":null,"m":{"y":{"\u0026":""},"z":1}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The attributes keep the order of the case, which decides which value of a repeated key is
    // the last.
    google::protobuf::RepeatedPtrField<common::KeyValue> attrs;
    for (const auto& [k, v] : c.attrs) {
      auto* kv = attrs.Add();
      kv->set_key(k);
      *kv->mutable_value() = v;
    }
    EXPECT_EQ(AttributesJson(attrs), c.json);
  }
}

// An id becomes two lowercase digits per byte with leading zeros kept, but one of zero bytes only
// becomes empty. The zero check reads eight bytes at a time and then the rest singly, so the ids
// of nine bytes test that rest.
TEST(LogConversionTest, HexId) {
  struct Case {
    const char* name;
    std::string id;
    std::string hex;
  };
  const Case cases[] = {
      {"all zero is empty", std::string(16, '\0'), ""},
      {"nothing", "", ""},
      {"span id", std::string(7, '\0') + "\x01", "0000000000000001"},
      {"every digit",
       std::string("\x01\x23\x45\x67\x89\xab\xcd\xef\xfe\xdc\xba\x98\x76\x54\x32\x10", 16),
       "0123456789abcdeffedcba9876543210"},
      {"a length not of four", std::string("\x0a\xf0\x9f\x00\x00\xff\x10", 7), "0af09f0000ff10"},
      {"one byte", "\x5c", "5c"},
      {"all zero past a word", std::string(9, '\0'), ""},
      {"only a byte past a word", std::string(8, '\0') + "\x01", "000000000000000001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HexId(c.id), c.hex);
    // HexIdTo must replace what the string held, also when the id gives an empty text and it
    // returns early.
    std::string kept = "a longer text kept from before";
    HexIdTo(kept, c.id);
    EXPECT_EQ(kept, c.hex);
  }
}

// The number is the last 16 of exactly 32 hex digits, read as unsigned and then taken as signed:
// sixteen "f" are 2^64 - 1, which becomes -1.
TEST(LogConversionTest, CreateMtid) {
  struct Case {
    std::string id;
    int64_t want;
  };
  // Digits of either case are read. A "g" at the end stops the reading early, and a minus sign is
  // not accepted for an unsigned number, so both give 0.
  const Case cases[] = {
      {std::string(31, '0'), 0},
      {std::string(33, '0'), 0},
      {std::string(30, '0') + "ff", 255},
      {std::string(16, '0') + std::string(16, 'f'), -1},
      {std::string(16, '0') + std::string(16, 'F'), -1},
      {std::string(16, '0') + "000000000000000g", 0},
      {std::string(16, '0') + "-00000000000000f", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(CreateMtid(c.id), c.want);
  }
}

// A record on a new pack.
std::shared_ptr<pack::LogSinkPack> NewLogPack(const logs::LogRecord& r) {
  auto p = std::make_shared<pack::LogSinkPack>();
  // With an empty room and no tags to add after, the pack holds only what the record itself gives.
  std::vector<LogTag> room;
  SetLogPack(*p, r, {}, room);
  return p;
}

// The pairs come out in the pack's own order, so comparing them checks the places of the tags as
// well as their values.
std::vector<std::pair<std::string, std::string>> Tags(const baselib::lang::pack::LogSinkPack& p) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto it = p.Tags.Keys(); it.HasMoreElements();) {
    const std::string k = it.NextString();
    out.emplace_back(k, p.Tags.GetString(k));
  }
  return out;
}

TEST(LogConversionTest, RecordBecomesLogSinkPack) {
  logs::LogRecord r;
  // Nanoseconds are divided by 1000000 and the rest is dropped: 1700000000123456789 becomes
  // 1700000000123 milliseconds.
  r.set_time_unix_nano(1700000000123456789ull);
  *r.mutable_body() = Str("x");
  auto p = NewLogPack(r);
  EXPECT_EQ(p->Category, "otel_log");
  EXPECT_EQ(p->Time, 1700000000123);
  EXPECT_EQ(p->Content, "x");
  using Tag = std::pair<std::string, std::string>;
  // The three tags are put even when the record has no file name and no ids, with empty texts.
  EXPECT_EQ(Tags(*p), (std::vector<Tag>{{"file", ""}, {"traceID", ""}, {"spanID", ""}}));

  logs::LogRecord a;
  auto* f = a.add_attributes();
  // This attribute is used twice: it stays a tag under its own name, and its value is also given
  // to "file".
  f->set_key("log.file.name");
  *f->mutable_value() = Str("/var/log/a.log");
  auto* n = a.add_attributes();
  n->set_key("n");
  *n->mutable_value() = Int(5);
  // An attribute of the same name as a tag keeps its place and takes the tag's value.
  auto* s = a.add_attributes();
  s->set_key("spanID");
  *s->mutable_value() = Str("mine");
  a.set_trace_id(
      std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\xff", 16));
  // An id of zero bytes counts as none, so its tag is empty and that empty text replaces "mine".
  a.set_span_id(std::string(8, '\0'));
  *a.mutable_body() = Int(42);
  auto q = NewLogPack(a);
  EXPECT_EQ(q->Time, 0);
  EXPECT_EQ(q->Content, "42");
  // Attributes come first in their order, then "file" and "traceID". "spanID" stays third, where
  // the attribute put it.
  EXPECT_EQ(Tags(*q), (std::vector<Tag>{{"log.file.name", "/var/log/a.log"},
                                        {"n", "5"},
                                        {"spanID", ""},
                                        {"file", "/var/log/a.log"},
                                        {"traceID", "000102030405060708090a0b0c0d0eff"}}));
}

// A pack the pool kept may come from a watched file (marked, stamped, with fields) or from another
// record: written out, it is the pack a new one would be, byte for byte.
TEST(LogConversionTest, APackUsedBeforeIsWrittenAsANewOne) {
  namespace value = korvex::baselib::lang::value;
  logs::LogRecord r;
  r.set_time_unix_nano(1700000000123456789ull);
  auto* a = r.add_attributes();
  a->set_key("host");
  *a->mutable_value() = Str("h1");
  *r.mutable_body() = Str("the body");
  // These tags go in after the record's own, so "oname" follows "spanID".
  const std::vector<LogTag> after = {{"oname", value::NewTextValue("agent-1")}};
  auto fresh = NewLogPack(r);
  // NewLogPack passes no such tags, so the expected pack gets this one by hand, at the end, where
  // SetLogPack would place it.
  fresh->Tags.Put("oname", value::NewTextValue("agent-1"));
  const auto want = pack::ToBytesPack(*fresh);

  // More attributes and other names than in r, and a body that is not a text, so that tags or
  // content left behind would change the bytes.
  logs::LogRecord other;
  for (const char* k : {"k1", "k2", "k3"}) {
    auto* kv = other.add_attributes();
    kv->set_key(k);
    *kv->mutable_value() = Str("v");
  }
  *other.mutable_body() = Int(7);
  struct Case {
    const char* name;
    std::function<void(pack::LogSinkPack&)> before;
  };
  // Each case leaves the pack in a different state before r is written into it; the new pack is
  // the control.
  const Case cases[] = {
      {"new", [](pack::LogSinkPack&) {}},
      {"a watched file's line",
       [](pack::LogSinkPack& p) {
         // The numbers differ from one another and from 0, the value SetLogPack must put back.
         p.Pcode = 7;
         p.Oid = 8;
         p.Okind = 9;
         p.Onode = 10;
         p.ReuseMark = 11;
         p.From = pack::LogSinkPack::Origin::kWatchedFile;
         p.Line = 12;
         p.Category = "app";
         // Much longer than the body of r, so a content that was not cut to its new length would
         // show.
         p.Content = std::string(3000, 'z');
         p.Tags.PutString("file", "/var/log/app.log");
         p.Fields.PutString("f", "v");
         (void)p.ResetTagHash();
       }},
      {"another record",
       [&](pack::LogSinkPack& p) {
         // A room of its own keeps this preparation apart from the one the cases share.
         std::vector<LogTag> room;
         SetLogPack(p, other, after, room);
       }},
      {"the same record",
       [&](pack::LogSinkPack& p) {
         // The names are already the same here, so the pack can keep its tag entries; a hash
         // computed earlier must still not carry over.
         std::vector<LogTag> room;
         SetLogPack(p, r, after, room);
         (void)pack::ToBytesPack(p);  // its tag hash computed
       }},
  };
  // Shared by the cases on purpose: entries left from one conversion are overwritten by the next,
  // and only those filled this time may reach the pack.
  std::vector<LogTag> room;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pack::LogSinkPack p;
    c.before(p);
    SetLogPack(p, r, after, room);
    EXPECT_EQ(pack::ToBytesPack(p), want);
    // These two are read from the pack itself, so the check holds whether or not the bytes carry
    // them.
    EXPECT_EQ(p.ReuseMark, 0u);
    EXPECT_EQ(p.From, pack::LogSinkPack::Origin::kOther);
  }
}

}  // namespace
}  // namespace korvex::extension::otlp
