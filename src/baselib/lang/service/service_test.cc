/*
 * Checks the older service records and the HTTP method tables. Each record is filled with known
 * numbers, written behind its type byte, compared with expected hex, then read through ToObject,
 * which picks the class from that byte. Writing the result once more must give the same bytes,
 * which covers the read side without comparing field by field.
 */
#include "baselib/lang/service/service.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "baselib/io/DataInputX.h"
#include "baselib/lang/service/AppService.h"
#include "baselib/lang/service/WasService.h"
#include "error/Error.h"
#include "test/support/Hex.h"

namespace korvex::baselib::lang::service {
namespace {

using korvex::test::support::Hex;
using korvex::test::support::ToHex;

// Seq 1, EndTime 2, Service 3, Elapsed 4, Error 5, CpuTime 6, SqlCount 7, SqlTime 8,
// SqlFetchCount 9, SqlFetchTime 10, Malloc 11 (after the SQL figures), HttpcCount 12,
// HttpcTime 13, Active, Steps_data_pos 14.
constexpr const char* kCommon =
    "00 00 00 00 00 00 00 01 | 01 02 | 01 03 | 01 04 | 01 05 | 01 06 | 01 07 | 01 08 | 01 09"
    " | 01 0A | 01 0B | 01 0C | 01 0D | 01 | 01 0E";

// A template, so one body fills both AppService and WasService. Mtid, Mdepth and Mcaller are set
// for both, which lets the app case prove that they do not reach its bytes.
template <class S>
void Fill(S& s) {
  s.Seq = 1;
  s.EndTime = 2;
  s.Service = 3;
  s.Elapsed = 4;
  s.Error = 5;
  s.CpuTime = 6;
  s.SqlCount = 7;
  s.SqlTime = 8;
  s.SqlFetchCount = 9;
  s.SqlFetchTime = 10;
  s.Malloc = 11;
  s.HttpcCount = 12;
  s.HttpcTime = 13;
  s.Active = true;
  s.Steps_data_pos = 14;
  s.Mtid = 15;
  s.Mdepth = 16;
  s.Mcaller = 17;
}

TEST(ServiceTest, WritesEachRecordAndReadsItBackByType) {
  const std::string was_tail =
      " | 7F 00 00 01 | 00 | 01 12 | 01 13 | 01 14 | 02 00 C8 | 01 0F | 01 10 | 01 11";
  auto app = std::make_unique<AppService>();
  auto was = std::make_unique<WasService>();
  auto was2 = std::make_unique<WasService2>();
  Fill(*app);
  // The cast gives both list elements the same pointer type; a braced list of WasService* and
  // WasService2* would not compile here.
  for (WasService* w : {was.get(), static_cast<WasService*>(was2.get())}) {
    Fill(*w);
    w->IpAddr = 0x7F000001;
    w->WClientId = 18;
    w->UserAgent = 19;
    w->Referer = 20;
    w->Status = 200;
  }
  struct Case {
    const char* name;
    Service* record;
    std::string bytes;  // type byte and body
  } cases[] = {
      {"app: the common body; Mtid and its kin stay off the wire", app.get(),
       std::string("02 | ") + kCommon},
      {"was: a reserved decimal 0 after the address", was.get(),
       std::string("01 | ") + kCommon + was_tail},
      {"was 2", was2.get(), std::string("03 | ") + kCommon + was_tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    io::DataOutputX out;
    // Write puts out the body alone, so the caller has to write the type byte first for ToObject
    // to find.
    out.WriteByte(c.record->GetServiceType());
    c.record->Write(out);
    EXPECT_EQ(ToHex(out.ToByteArray()), ToHex(Hex(c.bytes)));

    io::DataInputX in(out.ToByteArray());
    std::unique_ptr<Service> back = ToObject(in);
    EXPECT_EQ(in.Available(), 0);
    EXPECT_EQ(back->GetServiceType(), c.record->GetServiceType());
    io::DataOutputX again;
    again.WriteByte(back->GetServiceType());
    back->Write(again);
    EXPECT_EQ(ToHex(again.ToByteArray()), ToHex(out.ToByteArray()));
  }
}

// Covers two type bytes just outside 1 to 3, a body of two bytes where Seq alone needs eight, and
// an input without even a type byte.
TEST(ServiceTest, UnknownTypeOrShortBodyRaises) {
  for (const char* bytes : {"00", "04", "02 | 00 00", ""}) {
    SCOPED_TRACE(bytes);
    const auto b = Hex(bytes);
    io::DataInputX in(b);
    EXPECT_THROW(ToObject(in), korvex::Error);
  }
}

TEST(ServiceTest, WebMethodTables) {
  // The position in this list is the code less one, so the order matters: "PATCH" at index 4 is
  // code 5.
  const char* names[] = {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "HEAD", "TRACE"};
  for (uint8_t code = 1; code <= 8; ++code) {
    SCOPED_TRACE(names[code - 1]);
    EXPECT_EQ(WebMethodName(names[code - 1]), code);
    EXPECT_EQ(WebMethodValue(code), names[code - 1]);
  }
  // Names match by exact case, and 0 and 9 lie just outside the codes.
  EXPECT_EQ(WebMethodName("get"), std::nullopt);
  EXPECT_EQ(WebMethodName("CONNECT"), std::nullopt);
  EXPECT_EQ(WebMethodValue(0), std::nullopt);
  EXPECT_EQ(WebMethodValue(9), std::nullopt);
}

}  // namespace
}  // namespace korvex::baselib::lang::service
