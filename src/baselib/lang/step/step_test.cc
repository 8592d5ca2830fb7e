/*
 * Checks the wire form of the step kinds against hand-written hex, in both directions. Cases
 * builds filled steps with the bytes they must give, and Written serialises a step with its type
 * code in front. For the way back, ForCode picks an empty record by that code and Read fills it
 * from the rest. The same table drives the round trip, the truncation test and the step block
 * test, so a new row is covered by the first two without further code.
 */
#include "baselib/lang/step/step.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "baselib/io/DataInputX.h"
#include "baselib/lang/step/ActiveStackStep.h"
#include "baselib/lang/step/DBCStep.h"
#include "baselib/lang/step/HttpcStepX.h"
#include "baselib/lang/step/MessageStep.h"
#include "baselib/lang/step/MethodStepX.h"
#include "baselib/lang/step/ResultSetStep.h"
#include "baselib/lang/step/SecureMsgStep.h"
#include "baselib/lang/step/SocketStep.h"
#include "baselib/lang/step/SqlStepX.h"
#include "baselib/lang/step/step_testing.h"
#include "error/Error.h"
#include "test/support/Hex.h"

namespace korvex::baselib::lang::step {
namespace {

using korvex::test::support::Hex;
using korvex::test::support::ToHex;
using steptest::ForCode;

std::vector<uint8_t> Written(const Step& s) {
  io::DataOutputX out;
  return WriteStep(out, s).TakeByteArray();
}

// Hands the concrete type to `fill`, so that a row can set fields the Step interface does not
// show, then returns the step as its base. S must be named by the caller, because it cannot be
// deduced from a lambda through std::function.
template <class S>
std::unique_ptr<Step> Make(std::function<void(S&)> fill) {
  auto s = std::make_unique<S>();
  fill(*s);
  return s;
}

struct Case {
  const char* name;
  std::unique_ptr<Step> step;
  // Not owned: it points to a literal or into the static texts of Cases, so the http call rows
  // hold only until Cases is called again.
  const char* bytes;  // type code, head, body
  int32_t elapsed;
};

std::vector<Case> Cases() {
  std::vector<Case> c;
  // A decimal is a byte count followed by that many bytes, and 0 is a lone 00. Parent 0 gives 00,
  // index 1 gives 01 01, and start time 300 is 0x012C, hence 02 01 2C. Hash -1 fits one signed
  // byte: 01 FF.
  c.push_back({"dbc", Make<DBCStep>([](DBCStep& s) {
                 s.Index = 1;
                 s.StartTime = 300;
                 s.Hash = -1;
               }),
               "08 | 00 01 01 02 01 2C | 01 FF 00 00", 0});
  c.push_back({"result set", Make<ResultSetStep>([](ResultSetStep& s) {
                 // Parent and index differ here, which pins their order in the head: parent first.
                 s.Parent = 1;
                 s.Index = 2;
                 s.Dbc = 5;
                 s.SqlHash = 256;
                 s.Elapsed = 7;
               }),
               "03 | 01 01 01 02 00 | 01 05 | 02 01 00 | 01 07 | 00", 7});
  c.push_back({"socket", Make<SocketStep>([](SocketStep& s) {
                 s.IpAddr = {127, 0, 0, 1};
                 s.Port = 8080;
                 s.Elapsed = 3;
                 s.Error = -1;
               }),
               "05 | 00 00 00 | 04 7F 00 00 01 | 02 1F 90 | 01 03 | 01 FF", 3});
  c.push_back({"active stack", Make<ActiveStackStep>([](ActiveStackStep& s) {
                 // Seq takes a fixed eight bytes, unlike the decimals around it in other kinds.
                 s.Seq = 2;
                 s.HasCallstack = true;
               }),
               "06 | 00 00 00 | 00 00 00 00 00 00 00 02 | 01", 0});
  c.push_back({"message", Make<MessageStep>([](MessageStep& s) {
                 s.Hash = 1;
                 s.Time = 2;
                 s.Value = 3;
                 s.Desc = "d";
               }),
               "07 | 00 00 00 | 01 01 | 01 02 | 01 03 | 01 64", 0});
  c.push_back({"secure message: its own option byte, not the common one",
               Make<SecureMsgStep>([](SecureMsgStep& s) {
                 s.Opt = 2;
                 s.Crc = 0xAB;
                 s.Value = {1, 2};
                 // This sets bit 1 in the hidden AbstractStep::Opt. The option byte on the wire
                 // stays 02; it would be 03 if both names meant one field.
                 s.SetTrue(SINGLE_LINE_DISPLAY);
               }),
               "0F | 00 00 00 | 00 | 02 | AB | 02 01 02", 0});
  c.push_back({"method, exception without component: version 0, no texts",
               Make<MethodStepX>([](MethodStepX& s) {
                 s.Hash = 10;
                 s.Elapsed = 4;
                 // The text is absent from the expected bytes, so the step read back cannot hold
                 // it. The round trip still passes because it compares bytes and not fields.
                 s.Exception = "e";
               }),
               "11 | 00 00 00 | 00 | 01 0A | 01 04 | 00 | 00 | 00 00", 4});
  c.push_back({"method with component: version 1", Make<MethodStepX>([](MethodStepX& s) {
                 s.Component = "c";
                 // An int array is a two-byte count and four bytes per element, so -1 takes FF FF
                 // FF FF here and not the short decimal form.
                 s.Stack = {1, -1};
               }),
               "11 | 00 00 00 | 01 | 00 | 00 | 00 | 00 | 00 02 00 00 00 01 FF FF FF FF"
               " | 01 63 | 00",
               0});
  c.push_back({"sql", Make<SqlStepX>([](SqlStepX& s) {
                 // 1 + 48 = 49, which is the 31 in the expected bytes.
                 s.Xtype = SQL_XTYPE_PREPARED + SQL_XTYPE_METHOD_QUERY;
                 s.Hash = 9;
                 s.Elapsed = 1;
                 s.Dbc = 2;
                 s.P1 = {0xAA};
                 s.Pcrc = 3;
                 // 70000 is 0x011170 and needs three bytes: 03 01 11 70.
                 s.StartMem = 70000;
               }),
               "12 | 00 00 00 | 00 | 01 09 | 01 01 | 00 | 31 | 01 02 | 01 AA | 00 | 03 | 00"
               " | 03 01 11 70 | 00 00",
               1});
  const char* httpc_base =
      "13 | 00 00 00 | %02X | 01 04 | 01 06 | 00 | 00 | 00 | 00 | 00 | 00 | 00 00";
  // Step id, driver and param are filled for every version, so the rows for 0, 1 and 3 also show
  // that these values are left out there.
  auto httpc = [&](uint8_t version) {
    return Make<HttpcStepX>([version](HttpcStepX& s) {
      s.Version = version;
      s.Url = 4;
      s.Elapsed = 6;
      s.StepId = 5;
      s.Driver = "d";
      s.Param = "p";
    });
  };
  // Static because the cases keep c_str() pointers after this function returns. The pointers are
  // taken only once all four texts are in place, as a growing vector may move its strings.
  // Clearing first makes the size start at 0 again on a repeated call.
  static std::vector<std::string> texts;
  texts.clear();
  // The tails stand in version order: the size of `texts` before each push, 0 to 3, is the version
  // byte printed into the base.
  for (const char* tail : {"", " | 00", " | 01 05 | 01 64 | 00 | 01 70", ""}) {
    char head[128];
    std::snprintf(head, sizeof head, httpc_base, static_cast<unsigned>(texts.size()));
    texts.push_back(std::string(head) + tail);
  }
  c.push_back({"http call version 0 ends after the stack", httpc(0), texts[0].c_str(), 6});
  c.push_back({"http call version 1 adds one decimal 0", httpc(1), texts[1].c_str(), 6});
  c.push_back({"http call version 2 adds the step id and texts", httpc(2), texts[2].c_str(), 6});
  c.push_back({"http call version 3 ends after the stack", httpc(3), texts[3].c_str(), 6});
  return c;
}

TEST(StepTest, WritesEachKindAndReadsItBack) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const auto bytes = Written(*c.step);
    EXPECT_EQ(ToHex(bytes), ToHex(Hex(c.bytes)));
    EXPECT_EQ(c.step->GetElapsed(), c.elapsed);

    io::DataInputX in(bytes);
    // Taking the type code here leaves the reader at the head, where Read has to start.
    auto back = ForCode(in.ReadByte());
    ASSERT_NE(back, nullptr);
    back->Read(in);
    // Steps in a block have no length or separator, so a Read that took one byte too few or too
    // many would shift every step after it.
    EXPECT_EQ(in.Available(), 0);
    // Writing the copy again compares all the fields that reach the wire without knowing the
    // concrete type.
    EXPECT_EQ(ToHex(Written(*back)), ToHex(bytes));
    EXPECT_EQ(back->GetIndex(), c.step->GetIndex());
    EXPECT_EQ(back->GetParent(), c.step->GetParent());
    EXPECT_EQ(back->GetStartTime(), c.step->GetStartTime());
  }
}

// The reader fills a short tail of one number with zero bytes, so the cut leaves out at least
// the last byte of one field and the whole of the next.
TEST(StepTest, BodiesThatEndEarlyRaise) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const auto bytes = Written(*c.step);
    // The cut drops the type code and keeps n - 1 body bytes. For the 11 bytes of the dbc row n
    // runs from 1 to 9, giving bodies of 0 to 8 bytes out of 10.
    for (size_t n = 1; n + 1 < bytes.size(); ++n) {
      SCOPED_TRACE(n);
      const std::vector<uint8_t> cut(bytes.begin() + 1, bytes.begin() + static_cast<long>(n));
      io::DataInputX in(cut);
      auto s = ForCode(bytes[0]);
      EXPECT_THROW(s->Read(in), korvex::Error);
    }
  }
}

// These bodies are written by hand and begin at the head, without a type code, because Read is
// called on a record of known type.
TEST(StepTest, ReadingVersionsAndFlags) {
  // Any method version byte other than 0 is read as version 1.
  const auto method = Hex("00 00 00 | 07 | 00 | 00 | 00 | 00 | 00 00 | 01 63 | 01 65");
  io::DataInputX in(method);
  MethodStepX m;
  m.Read(in);
  EXPECT_EQ(m.Component, "c");
  EXPECT_EQ(m.Exception, "e");
  EXPECT_TRUE(m.Stack.empty());

  // The one decimal of an http call version 1 is read and dropped, whatever it holds.
  const auto httpc = Hex("00 00 00 | 01 | 00 | 00 | 00 | 00 | 00 | 00 | 00 | 00 | 00 00 | 01 09");
  io::DataInputX in2(httpc);
  HttpcStepX h;
  h.Read(in2);
  EXPECT_EQ(h.Version, 1);
  EXPECT_EQ(h.StepId, 0);
  EXPECT_EQ(in2.Available(), 0);

  // Only the byte 1 is a call stack.
  const auto stack = Hex("00 00 00 | 00 00 00 00 00 00 00 01 | 02");
  io::DataInputX in3(stack);
  ActiveStackStep a;
  a.Read(in3);
  EXPECT_FALSE(a.HasCallstack);
}

// Drop and the common Opt stay in the agent.
TEST(StepTest, DropAndOptNeverReachTheWire) {
  // `a` keeps its defaults and `b` differs only in Drop and Opt, so equal bytes show that neither
  // is written.
  DBCStep a;
  DBCStep b;
  b.SetDrop(true);
  b.SetTrue(FLAG_ALREADY_SET_INDEX);
  EXPECT_TRUE(b.GetDrop());
  EXPECT_TRUE(b.IsTrue(FLAG_ALREADY_SET_INDEX));
  EXPECT_FALSE(b.IsTrue(SINGLE_LINE_DISPLAY));
  EXPECT_FALSE(a.IsTrue(FLAG_ALREADY_SET_INDEX));
  EXPECT_EQ(ToHex(Written(a)), ToHex(Written(b)));
}

TEST(StepTest, StepBlockIsTheStepsBackToBack) {
  std::vector<Case> cases = Cases();
  std::vector<std::unique_ptr<Step>> three;
  std::string want;
  // The indexes depend on the order of the rows in Cases: dbc, method without component, and http
  // call version 0.
  for (int i : {0, 6, 9}) {
    want += std::string(cases[i].bytes) + " ";
    // The move leaves a null step in the row, while its `bytes` stay usable.
    three.push_back(std::move(cases[i].step));
  }
  EXPECT_EQ(ToHex(ToBytesStep(three)), ToHex(Hex(want)));
  EXPECT_TRUE(ToBytesStep(std::vector<std::unique_ptr<Step>>{}).empty());
}

}  // namespace
}  // namespace korvex::baselib::lang::step
