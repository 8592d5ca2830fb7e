#include "baselib/lang/pack/open/Label.h"

#include <gtest/gtest.h>

#include "baselib/io/DataInputX.h"
#include "test/support/Hex.h"

namespace korvex::baselib::lang::pack::open {
namespace {

using korvex::test::support::Hex;
using korvex::test::support::ToHex;

// Expected ids from the CRC-32 of each text, sign-extended, XORed: "a" E8B7BE43 (negative),
// "b" 71BEEFF9, "host" CF2713FD, "web-1" BB8F8968.
TEST(LabelTest, IdIsTheXorOfTheSignExtendedNameHashes) {
  struct Case {
    const char* key;
    const char* value;
    int64_t id;
  } cases[] = {
      {"a", "b", static_cast<int64_t>(0xFFFFFFFF990951BAull)},
      {"host", "web-1", 0x74A89A95},
      {"x", "x", 0},  // equal hashes cancel
      {"", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    Label l = NewLabel(c.key, c.value);
    EXPECT_EQ(l.ID(), c.id);
  }
}

// A non-zero id is kept; a zero id is computed again on every call.
TEST(LabelTest, IdIsCachedOnceNotZero) {
  Label l = NewLabel("a", "b");
  const int64_t first = l.ID();
  l.Key = "host";
  EXPECT_EQ(l.ID(), first);

  Label same = NewLabel("x", "x");
  EXPECT_EQ(same.ID(), 0);
  same.Value = "y";
  EXPECT_NE(same.ID(), 0);
}

TEST(LabelTest, WireFormAndText) {
  io::DataOutputX out;
  NewLabel("k", "vv").Write(out);
  EXPECT_EQ(ToHex(out.ToByteArray()), ToHex(Hex("01 6B | 02 76 76")));
  io::DataInputX in(out.ToByteArray());
  Label back = Label::ReadStatic(in);
  EXPECT_EQ(back.String(), "k=vv");
}

}  // namespace
}  // namespace korvex::baselib::lang::pack::open
