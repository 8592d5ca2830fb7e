#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "baselib/io/DataInputX.h"
#include "baselib/io/DataOutputX.h"
#include "baselib/lang/pack/udp/AbstractPack.h"
#include "baselib/lang/pack/udp/CallerFields.h"
#include "test/support/Hex.h"

// Shared by the datagram pack tests: a header with distinct values and its wire forms.
namespace korvex::baselib::lang::pack::udp::udptest {

// Txid 7, Time 0x100, Elapsed 10, Cpu 3, Mem 4: always on the wire.
inline constexpr char kHead36[] =
    "00 00 00 00 00 00 00 07 | 00 00 00 00 00 00 01 00 | 00 00 00 0A |"
    "00 00 00 00 00 00 00 03 | 00 00 00 00 00 00 00 04 |";
inline constexpr char kPid[] = "00 00 00 05 |";
inline constexpr char kTid[] = "00 00 00 00 00 00 00 06 |";
inline constexpr char kIndexParent[] = "00 00 00 01 | 00 00 00 00 |";

// The header of bands 2 to 5: 48 bytes.
inline std::string Head48() { return std::string(kHead36) + kPid + kTid; }

// The header written for a version.
inline std::string HeadFor(int32_t ver) {
  if (ver > 20000) return Head48();
  std::string h = kHead36;
  if (ver >= 10101) h += kPid;
  if (ver >= 10104) h += kTid;
  if (ver >= 10109) h += kIndexParent;
  return h;
}

inline void FillHeader(AbstractPack& p) {
  p.Txid = 7;
  p.Time = 0x100;
  p.Elapsed = 10;
  p.Cpu = 3;
  p.Mem = 4;
  p.Pid = 5;
  p.ThreadId = 6;
  p.Index = 1;
  p.Parent = 0;
}

// Caller fields of the end and start-end packs: Mtid 1, Mdepth 2, McallerTxid 3; McallerPcode 4,
// McallerSpec s, McallerUrl -5, McallerPoidKey k; Status 200; McallerStepId 9, XTraceId x;
// PeakMem and the counts 10 to 16.
inline constexpr char kCallerIds[] = "00 01 31 | 00 01 32 | 00 01 33 |";
inline constexpr char kCallerNames[] = "00 01 34 | 00 01 73 | 00 02 2D 35 | 00 01 6B |";
inline constexpr char kStatus[] = "00 03 32 30 30 |";
inline constexpr char kStepTrace[] = "00 01 39 | 00 01 78 |";
inline constexpr char kCounters[] =
    "00 02 31 30 | 00 02 31 31 | 00 02 31 32 | 00 02 31 33 | 00 02 31 34 | 00 02 31 35 |"
    "00 02 31 36 |";

inline void FillCaller(CallerFields& p) {
  p.Mtid = 1;
  p.Mdepth = 2;
  p.McallerTxid = 3;
  p.McallerPcode = 4;
  p.McallerSpec = "s";
  p.McallerUrl = "-5";
  p.McallerPoidKey = "k";
  p.Status = 200;
  p.McallerStepId = 9;
  p.XTraceId = "x";
  p.PeakMem = 10;
  p.ElapsedUserCPUTime = 11;
  p.ElapsedSystemCPUTime = 12;
  p.EFuncCount = 13;
  p.ProfEFuncCount = 14;
  p.IFuncCount = 15;
  p.ProfIFuncCount = 16;
}

inline std::vector<uint8_t> Written(UdpPack& p) {
  io::DataOutputX out;
  p.Write(out);
  return out.ToByteArray();
}

inline void ReadFrom(UdpPack& p, const std::vector<uint8_t>& body) {
  io::DataInputX in(body);
  p.Read(in);
}

// A 16-bit-length text of the given bytes, as hex.
inline std::string TextHex(const std::string& s) {
  std::string hex = korvex::test::support::ToHex(
      {static_cast<uint8_t>(s.size() >> 8), static_cast<uint8_t>(s.size())});
  for (unsigned char c : s) hex += " " + korvex::test::support::ToHex(&c, 1);
  return hex + " | ";
}

}  // namespace korvex::baselib::lang::pack::udp::udptest
