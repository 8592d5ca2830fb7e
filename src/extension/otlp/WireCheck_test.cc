#include "extension/otlp/WireCheck.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/wire_format_lite.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "extension/otlp/OTLPManager.h"
#include "test/support/Fuzz.h"
#include "test/support/Hex.h"

namespace korvex::extension::otlp {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using korvex::test::support::Hex;

// The oracle: the generated parser, as gRPC's handlers use it.
template <class Req>
bool ParserTakes(const std::vector<uint8_t>& b) {
  google::protobuf::LogSilencer quiet;  // it logs every text that is not UTF-8
  Req r;
  return r.ParseFromArray(b.data(), static_cast<int>(b.size()));
}

template <class Req>
bool CheckTakes(const std::vector<uint8_t>& b) {
  static const WireCheck check(*Req::descriptor());
  return check.Parses(b);
}

// A length-delimited field: its tag byte, the length in one byte, the payload.
std::vector<uint8_t> Len(uint8_t tag, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> out{tag, static_cast<uint8_t>(payload.size())};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// A log record's fields inside a logs request: resource_logs (1) { scope_logs (2) {
// log_records (2) { fields } } }.
std::vector<uint8_t> InRecord(const std::vector<uint8_t>& fields) {
  return Len(0x0A, Len(0x12, Len(0x12, fields)));
}

// A histogram point's fields inside a metrics request: resource_metrics (1) { scope_metrics (2)
// { metrics (2) { histogram (9) { data_points (1) { fields } } } } }.
std::vector<uint8_t> InHistogramPoint(const std::vector<uint8_t>& fields) {
  return Len(0x0A, Len(0x12, Len(0x12, Len(0x4A, Len(0x0A, fields)))));
}

// An exponential histogram point's positive buckets (8) inside a metrics request.
std::vector<uint8_t> InBuckets(const std::vector<uint8_t>& fields) {
  return Len(0x0A, Len(0x12, Len(0x12, Len(0x52, Len(0x0A, Len(0x42, fields))))));
}

TEST(WireCheckTest, TakesWhatTheParserTakesRuleByRule) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool logs;  // a logs request, else a metrics request
    bool parses;
  };
  const Case cases[] = {
      {"empty", {}, true, true},
      {"an empty message", Hex("0A 00"), true, true},
      {"cut short", Hex("0A 05 01"), true, false},
      {"a 0 tag", Hex("00"), true, false},
      {"an end-group tag at the top", Hex("0C"), true, false},
      {"field number 0", Hex("01 0000000000000000"), true, false},
      {"wire type 6", Hex("0E"), true, false},
      {"wire type 7", Hex("0F"), true, false},
      {"an unknown varint", Hex("78 01"), true, true},
      {"a 10-byte varint", Hex("78 FFFFFFFFFFFFFFFFFF 7F"), true, true},
      {"an 11-byte varint", Hex("78 FFFFFFFFFFFFFFFFFFFF 01"), true, false},
      {"an unknown fixed64", Hex("79 0102030405060708"), true, true},
      {"a fixed64 cut short", Hex("79 01020304050607"), true, false},
      {"an unknown fixed32", Hex("7D 01020304"), true, true},
      {"a fixed32 cut short", Hex("7D 010203"), true, false},
      {"an unknown length", Hex("7A 02 4142"), true, true},
      {"an unknown length past the end", Hex("7A 03 4142"), true, false},
      {"a 5-byte tag", Hex("F8FFFFFF0F 00"), true, true},
      {"a 6-byte tag", Hex("F8FFFFFF8F00 00"), true, false},
      // The fifth byte's bits past 32 are dropped: field 1 as a varint, kept as unknown.
      {"a tag past 32 bits", Hex("8880808010 01"), true, true},
      {"a known field with another wire type", Hex("08 05"), true, true},
      {"a 5-byte length", Hex("0A 8080808000"), true, true},
      {"a length of 2 GiB", Hex("0A 8080808008"), true, false},
      // Unlike a tag's, a length's fifth byte is not cut to 32 bits.
      {"a length past 32 bits", Hex("0A 8080808010"), true, false},
      {"a 6-byte length", Hex("0A 808080808000"), true, false},
      {"a 0 tag inside a message", Hex("0A 01 00"), true, false},
      {"an end-group tag inside a message", Hex("0A 01 0C"), true, false},
      {"a field past its message's end", Hex("0A 02 1A 05 6162636465"), true, false},
      {"a group", Hex("7B 7801 7C"), true, true},
      {"groups inside groups", Hex("7B 73 74 7C"), true, true},
      {"a group ended by another number", Hex("7B 74"), true, false},
      {"a group not ended", Hex("7B 7801"), true, false},
      {"a group ended by its message", Hex("0A 02 7B 7C 0A 01 7B"), true, false},
      {"a 0 tag inside a group", Hex("7B 00 7C"), true, false},
      // Texts: schema_url (3) of a resource_logs.
      {"a text", Hex("0A 04 1A 02 C3A9"), true, true},
      {"a text not UTF-8", Hex("0A 03 1A 01 FF"), true, false},
      {"an overlong form", Hex("0A 04 1A 02 C080"), true, false},
      {"a surrogate", Hex("0A 05 1A 03 EDA080"), true, false},
      {"the last code point", Hex("0A 06 1A 04 F48FBFBF"), true, true},
      {"past the last code point", Hex("0A 06 1A 04 F4908080"), true, false},
      {"a character cut short", Hex("0A 04 1A 02 E282"), true, false},
      {"a text as unknown, with another wire type", Hex("0A 02 18 7F"), true, true},
      // Bytes are not checked: a record's trace_id (9).
      {"bytes not UTF-8", InRecord(Hex("4A 01 FF")), true, true},
      {"a record's fixed64", InRecord(Hex("09 0102030405060708")), true, true},
      {"a record's fixed32", InRecord(Hex("45 01020304")), true, true},
      {"a record's enum", InRecord(Hex("10 FFFFFFFFFFFFFFFFFF01")), true, true},
      {"a record's enum of 11 bytes", InRecord(Hex("10 FFFFFFFFFFFFFFFFFFFF01")), true, false},
      {"a record's body as an array", InRecord(Len(0x2A, Len(0x2A, Len(0x0A, Hex("08 01"))))), true,
       true},
      // Packed numbers: a histogram point's bucket_counts (6, fixed64) and an exponential
      // histogram's bucket_counts (2, varints).
      {"packed fixed64", InHistogramPoint(Hex("32 08 0102030405060708")), false, true},
      {"packed fixed64, empty", InHistogramPoint(Hex("32 00")), false, true},
      {"packed fixed64, not whole", InHistogramPoint(Hex("32 07 01020304050607")), false, false},
      {"fixed64 one at a time", InHistogramPoint(Hex("31 0102030405060708")), false, true},
      {"packed doubles, not whole", InHistogramPoint(Hex("3A 04 01020304")), false, false},
      {"packed varints", InBuckets(Hex("12 03 01 8101")), false, true},
      {"packed varints, the last cut", InBuckets(Hex("12 02 01 81")), false, false},
      {"varints one at a time", InBuckets(Hex("10 01 10 8101")), false, true},
      {"a packed number kept as unknown: count (4)", InHistogramPoint(Hex("22 01 81")), false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool parser =
        c.logs ? ParserTakes<LogRequest>(c.bytes) : ParserTakes<MetricRequest>(c.bytes);
    const bool check =
        c.logs ? CheckTakes<LogRequest>(c.bytes) : CheckTakes<MetricRequest>(c.bytes);
    EXPECT_EQ(parser, c.parses);
    EXPECT_EQ(check, c.parses);
  }
}

// Messages and groups inside each other as deep as the parser's recursion limit, and one more.
TEST(WireCheckTest, TakesNestingAsDeepAsTheParser) {
  const int limit = google::protobuf::io::CodedInputStream::GetDefaultRecursionLimit();
  for (const int depth : {limit, limit + 1}) {
    SCOPED_TRACE(depth);
    // Groups at the top: each inside the last.
    std::vector<uint8_t> groups(static_cast<size_t>(depth), 0x7B);
    groups.insert(groups.end(), static_cast<size_t>(depth), 0x7C);
    // Values in arrays in values, in a record's body: resource_logs, scope_logs, log_records,
    // the body, then an array and a value for every two levels more.
    LogRequest r;
    auto* v = r.add_resource_logs()->add_scope_logs()->add_log_records()->mutable_body();
    int levels = 4;
    for (; levels + 2 <= depth; levels += 2) v = v->mutable_array_value()->add_values();
    if (levels < depth) v->mutable_array_value();
    const std::string bytes = r.SerializeAsString();
    const std::vector<uint8_t> values(bytes.begin(), bytes.end());
    for (const auto& b : {groups, values}) {
      EXPECT_EQ(ParserTakes<LogRequest>(b), depth == limit);
      EXPECT_EQ(CheckTakes<LogRequest>(b), depth == limit);
    }
  }
}

// Wire bytes of messages of a type: fields of the type with their own wire type or another,
// unknown fields and groups, varints padded to their most bytes, packed numbers. With faults, now
// and then what the parser refuses: texts that are not UTF-8, lengths off by one, packed numbers
// cut short, groups not ended or ended by another number, field number 0, wire types 4, 6 and 7,
// varints past their most bytes.
class Writer {
 public:
  Writer(std::mt19937_64& rng, bool faults) : rng_(rng), faults_(faults) {}

  void Message(std::vector<uint8_t>& out, const Descriptor& d, int depth) {
    const size_t n = rng_() % (depth > 2 ? 8 : 3);
    for (size_t i = 0; i < n; i++) {
      if (rng_() % 10 == 0 || d.field_count() == 0) {
        Unknown(out, 3);
        continue;
      }
      const FieldDescriptor& f = *d.field(static_cast<int>(rng_() % d.field_count()));
      const uint32_t wire = std::vector<uint32_t>{0, 1, 2, 5}[rng_() % 4];
      if (rng_() % 12 == 0 && !Own(f, wire)) {
        // The field's number with another wire type, kept as unknown.
        Tag(out, static_cast<uint32_t>(f.number()), wire);
        if (wire == 0 || wire == 2) Varint(out, 4, wire == 2 ? 5 : 10);  // a value or a length
        const size_t bytes = wire == 1 ? 8 : wire == 0 ? 0 : 4;
        for (size_t k = 0; k < bytes; k++) out.push_back(0x41);
        continue;
      }
      Field(out, f, depth);
    }
  }

 private:
  // Whether the parser takes the field's number with this wire type as the field.
  static bool Own(const FieldDescriptor& f, uint32_t wire) {
    if (wire == 2)
      return f.is_packable() || f.cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE ||
             f.cpp_type() == FieldDescriptor::CPPTYPE_STRING;
    return google::protobuf::internal::WireFormatLite::WireTypeForFieldType(
               static_cast<google::protobuf::internal::WireFormatLite::FieldType>(f.type())) ==
           wire;
  }

  bool Fault(int odds) { return faults_ && rng_() % static_cast<uint64_t>(odds) == 0; }

  // v in at most `most` bytes, now and then padded up to them; with a fault, past them.
  void Varint(std::vector<uint8_t>& out, uint64_t v, size_t most = 10) {
    size_t bytes = 1;
    for (uint64_t rest = v >> 7; rest != 0; rest >>= 7) bytes++;
    if (rng_() % 16 == 0 && bytes < most) bytes += rng_() % (most - bytes + 1);
    if (Fault(64)) bytes = std::max(bytes, most + 1);
    for (size_t i = 0; i + 1 < bytes; i++, v >>= 7) out.push_back(static_cast<uint8_t>(v | 0x80));
    out.push_back(static_cast<uint8_t>(v));
  }

  void Tag(std::vector<uint8_t>& out, uint32_t number, uint32_t wire) {
    Varint(out, uint64_t{number} << 3 | wire, 5);
  }

  void Length(std::vector<uint8_t>& out, const std::vector<uint8_t>& payload) {
    uint64_t n = payload.size();
    if (Fault(40)) n = rng_() % 2 == 0 ? n + 1 : n - 1;
    Varint(out, n, 5);
    out.insert(out.end(), payload.begin(), payload.end());
  }

  std::vector<uint8_t> Text() {
    static const char* const kPieces[] = {
        "a", "order ", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF"};
    static const uint8_t kBad[] = {0x80, 0xBF, 0xC0, 0xC1, 0xE0, 0xED, 0xF4, 0xF5, 0xFF};
    std::vector<uint8_t> out;
    const size_t n = rng_() % 6;
    for (size_t i = 0; i < n; i++) {
      if (Fault(12)) {
        out.push_back(kBad[rng_() % std::size(kBad)]);
        continue;
      }
      const std::string p = kPieces[rng_() % std::size(kPieces)];
      out.insert(out.end(), p.begin(), p.end());
    }
    return out;
  }

  void Unknown(std::vector<uint8_t>& out, int depth) {
    const uint32_t number = Fault(32) ? 0 : 20 + static_cast<uint32_t>(rng_() % 20);
    const uint32_t wire = Fault(16) ? static_cast<uint32_t>(rng_() % 8)
                                    : std::vector<uint32_t>{0, 1, 2, 3, 5}[rng_() % 5];
    Tag(out, number, wire);
    switch (wire) {
      case 0:
        Varint(out, rng_());
        break;
      case 1:
        for (int i = 0; i < 8; i++) out.push_back(static_cast<uint8_t>(rng_()));
        break;
      case 2:
        Length(out, Text());
        break;
      case 3: {
        const int n = depth > 0 ? static_cast<int>(rng_() % 3) : 0;
        for (int i = 0; i < n; i++) Unknown(out, depth - 1);
        if (!Fault(12)) Tag(out, Fault(12) ? number + 1 : number, 4);
        break;
      }
      case 5:
        for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(rng_()));
        break;
      default:
        break;
    }
  }

  void Field(std::vector<uint8_t>& out, const FieldDescriptor& f, int depth) {
    const auto number = static_cast<uint32_t>(f.number());
    std::vector<uint8_t> payload;
    switch (f.cpp_type()) {
      case FieldDescriptor::CPPTYPE_MESSAGE:
        if (depth > 0) Message(payload, *f.message_type(), depth - 1);
        Tag(out, number, 2);
        Length(out, payload);
        return;
      case FieldDescriptor::CPPTYPE_STRING:
        Tag(out, number, 2);
        Length(out, Text());
        return;
      default:
        break;
    }
    size_t width = 0;  // a varint
    switch (f.type()) {
      case FieldDescriptor::TYPE_DOUBLE:
      case FieldDescriptor::TYPE_FIXED64:
      case FieldDescriptor::TYPE_SFIXED64:
        width = 8;
        break;
      case FieldDescriptor::TYPE_FLOAT:
      case FieldDescriptor::TYPE_FIXED32:
      case FieldDescriptor::TYPE_SFIXED32:
        width = 4;
        break;
      default:
        break;
    }
    if (f.is_repeated() && rng_() % 2 == 0) {
      const size_t n = rng_() % 4;
      for (size_t i = 0; i < n; i++) {
        if (width == 0) {
          Varint(payload, rng_() >> (rng_() % 64));
        } else {
          for (size_t k = 0; k < width; k++) payload.push_back(static_cast<uint8_t>(rng_()));
        }
      }
      if (!payload.empty() && Fault(8)) payload.pop_back();
      Tag(out, number, 2);
      Length(out, payload);
      return;
    }
    Tag(out, number, width == 0 ? 0 : width == 8 ? 1 : 5);
    if (width == 0) {
      Varint(out, rng_() >> (rng_() % 64));
    } else {
      for (size_t k = 0; k < width; k++) out.push_back(static_cast<uint8_t>(rng_()));
    }
  }

  std::mt19937_64& rng_;
  const bool faults_;
};

// Random requests, half of them changed at random bytes, each answered by the check as by the
// parser; what they answered is counted.
template <class Req>
void Compare(std::mt19937_64& rng, const std::chrono::steady_clock::time_point deadline, int& taken,
             int& refused) {
  static const uint8_t kSpecial[] = {0x00, 0x04, 0x07, 0x0A, 0x0B, 0x0C, 0x7F, 0x80, 0xFF};
  for (int i = 0; i < 2000 || std::chrono::steady_clock::now() < deadline; i++) {
    std::vector<uint8_t> b;
    Writer(rng, rng() % 2 == 0).Message(b, *Req::descriptor(), 8);
    if (rng() % 2 == 0) b = korvex::test::support::Mutate(std::move(b), rng, kSpecial);
    const bool parser = ParserTakes<Req>(b);
    ASSERT_EQ(CheckTakes<Req>(b), parser) << korvex::test::support::ToHex(b);
    (parser ? taken : refused)++;
  }
}

TEST(WireCheckTest, TakesWhatTheParserTakesFromRandomBytes) {
  const auto share = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(korvex::test::support::FuzzSeconds() / 3));
  std::mt19937_64 rng(20261217);
  int taken = 0, refused = 0;
  Compare<TraceRequest>(rng, std::chrono::steady_clock::now() + share, taken, refused);
  Compare<MetricRequest>(rng, std::chrono::steady_clock::now() + share, taken, refused);
  Compare<LogRequest>(rng, std::chrono::steady_clock::now() + share, taken, refused);
  // Both answers came often enough to mean something.
  EXPECT_GT(taken, 1000);
  EXPECT_GT(refused, 1000);
}

}  // namespace
}  // namespace korvex::extension::otlp
