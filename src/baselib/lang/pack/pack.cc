/*
 * Ties type codes to pack classes, so that bytes can be turned back into the right kind of pack.
 * WritePack puts the two-byte code before the body; ReadPack takes it off, has CreatePack build an
 * empty pack and lets that pack read the rest. ToBytesPack, ToBytesPackECB and ToPack do the same
 * for a single pack in a buffer of its own. A new type needs a case in CreatePack before it can be
 * read, and one in GetPackTypeString to be named.
 */
#include "baselib/lang/pack/pack.h"

#include <string>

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
#include "error/Error.h"

namespace korvex::baselib::lang::pack {

namespace {
// Most packs fit, so writing one seldom moves its buffer.
constexpr size_t INITIAL_CAPACITY = 512;
}  // namespace

// The count for a class that does not override it: a profile is one transaction and no pack,
// anything else is one pack.
Contents Pack::Carries() const {
  return GetPackType() == PACK_PROFILE ? Contents{.transactions = 1} : Contents{.packs = 1};
}

// Gives an empty pack that the caller owns and fills with Read. An unknown code gives null and
// does not raise; ReadPack makes an Error of it.
std::unique_ptr<Pack> CreatePack(int16_t code) {
  switch (code) {
    case PACK_PARAMETER:
      return std::make_unique<ParamPack>();
    case PACK_TEXT:
      return std::make_unique<TextPack>();
    case TAG_COUNT:
      return NewTagCountPack();
    case TAG_LOG:
      return NewTagLogPack();
    case PACK_LOGSINK:
      return NewLogSinkPack();
    case PACK_ZIP:
      return std::make_unique<ZipPack>();
    case PACK_LOGSINK_ZIP:
      return std::make_unique<LogSinkZipPack>();
    case PACK_EVENT:
      return std::make_unique<EventPack>();
    case PACK_ZEMTRA_PACK:
      return NewZemtraPack();
    case PACK_ZEMTRA_HELP_PACK:
      return NewZemtraHelpPack();
    case PACK_COUNTER_1:
      return NewCounterPack1();
    case PACK_STAT_SERVICE:
      return std::make_unique<StatServicePack>();
    case PACK_STAT_GENERAL:
      // The one case that hands its code on to the function that builds the pack.
      return NewStatGeneralPackType(PACK_STAT_GENERAL);
    case PACK_STAT_SQL:
      return std::make_unique<StatSqlPack>();
    case PACK_STAT_HTTPC:
      return std::make_unique<StatHttpcPack>();
    case PACK_STAT_ERROR:
      return std::make_unique<StatErrorPack>();
    case PACK_STAT_REMOTE_IP:
      return std::make_unique<StatRemoteIpPack>();
    case PACK_STAT_USER_AGENT:
      return std::make_unique<StatUserAgentPack>();
    case PACK_PROFILE:
      return std::make_unique<ProfilePack>();
    case PACK_ACTIVESTACK_1:
      return std::make_unique<ActiveStackPack>();
    case PACK_ERROR_SNAP_1:
      return std::make_unique<ErrorSnapPack1>();
    case PACK_REALTIME_USER:
      return std::make_unique<RealtimeUserPack>();
    case PACK_HITMAP_1:
      return std::make_unique<HitMapPack1>();
    case PACK_EXTENSION:
      return NewExtensionPack();
    case PACK_COMPOSITE:
      return std::make_unique<CompositePack>();
    case PACK_SERVERINFO:
      return NewServerInfoPack();
    default:
      return nullptr;
  }
}

// The code must be the one under which CreatePack builds the same class, or the reader would parse
// the body with another class's Read. The code goes out high byte first: 0x170b becomes 17 0B.
io::DataOutputX& WritePack(io::DataOutputX& out, Pack& pack) {
  out.WriteShort(pack.GetPackType());
  pack.Write(out);
  return out;
}

std::unique_ptr<Pack> ReadPack(io::DataInputX& in) {
  const int16_t code = in.ReadShort();
  std::unique_ptr<Pack> pack = CreatePack(code);
  // No length stands before a body, so an unknown pack cannot be skipped: the start of the next
  // one is not known. The message shows the code in decimal, 770 for the bytes 03 02.
  if (pack == nullptr) throw Error("unknown pack type " + std::to_string(code));
  // Leaves `in` just behind this pack, which lets ReadRecords call ReadPack again for the next
  // one.
  pack->Read(in);
  return pack;
}

std::vector<uint8_t> ToBytesPack(Pack& pack) {
  io::DataOutputX out;
  out.Reserve(INITIAL_CAPACITY);
  return WritePack(out, pack).TakeByteArray();
}

// The bytes of ToBytesPack, filled up with zeros to a multiple of blockSize. The number of zeros
// is not recorded; ToPack can still read the result, as it stops after the body and ignores what
// follows.
std::vector<uint8_t> ToBytesPackECB(Pack& pack, int32_t blockSize) {
  // Checked before anything is written; a block size of 0 would divide by zero in the remainder
  // below.
  if (blockSize < 1) throw Error("block size must be at least 1: " + std::to_string(blockSize));
  io::DataOutputX out;
  out.Reserve(INITIAL_CAPACITY);
  WritePack(out, pack);
  const auto block = static_cast<int64_t>(blockSize);
  if (const int64_t r = out.Size() % block; r != 0) {
    std::vector<uint8_t> bytes = out.TakeByteArray();
    // For 45 bytes and a block of 16, r is 13 and 3 zeros bring the size to 48. A size that is
    // already a multiple gets no padding.
    bytes.resize(bytes.size() + static_cast<size_t>(block - r), 0);
    return bytes;
  }
  return out.TakeByteArray();
}

std::unique_ptr<Pack> ToPack(std::span<const uint8_t> bytes) {
  io::DataInputX in(bytes);
  return ReadPack(in);
}

// The views point at string literals, so they stay valid for the whole run.
std::string_view GetPackTypeString(int16_t code) {
  switch (code) {
    case PACK_PARAMETER:
      return "ParamPack";
    case PACK_COUNTER_1:
      return "CounterPack1";
    case PACK_PROFILE:
      return "ProfilePack";
    case PACK_ACTIVESTACK_1:
      return "ActiveStackPack";
    case PACK_TEXT:
      return "TextPack";
    case PACK_ERROR_SNAP_1:
      return "ErrorSnapPack1";
    case PACK_STAT_SERVICE:
      return "StatServicePack";
    case PACK_STAT_GENERAL:
      return "StatGeneralPack";
    case PACK_STAT_SQL:
      return "StatSqlPack";
    case PACK_STAT_HTTPC:
      return "StatHttpcPack";
    case PACK_STAT_ERROR:
      return "StatErrorPack";
    case PACK_REALTIME_USER:
      return "RealtimeUserPack";
    case PACK_STAT_REMOTE_IP:
      return "StatRemoteIpPack";
    case PACK_STAT_USER_AGENT:
      return "StatUserAgentPack";
    case PACK_EVENT:
      return "EventPack";
    case PACK_HITMAP_1:
      return "HitMapPack1";
    case PACK_EXTENSION:
      return "ExtensionPack";
    case TAG_COUNT:
      return "TagCountPack";
    case PACK_ZEMTRA_PACK:
      return "ZemtraPack";
    case PACK_ZEMTRA_HELP_PACK:
      return "ZemtraHelpPack";
    case PACK_COMPOSITE:
      return "CompositePack";
    // Has a name but no case in CreatePack, so ReadPack raises on this code.
    case PACK_ADDIN_COUNT:
      return "AddinCountPack";
    case PACK_LOGSINK:
      return "LogSinkPack";
    case PACK_ZIP:
      return "ZipPack";
    // The collector knows the log-sink envelope by this spelling.
    case PACK_LOGSINK_ZIP:
      return "LogsinkZipPack";
    // TAG_LOG and PACK_SERVERINFO are built but deliberately unnamed.
    default:
      return "Unknown";
  }
}

namespace detail {

// Joins the items with single spaces and ends the line. Blanks inside an item are kept, so the "
// records=" that EnvelopeText passes has two spaces before it.
std::string LineText(std::initializer_list<std::string_view> items) {
  std::string s;
  bool first = true;
  for (std::string_view item : items) {
    // A flag, not a test for an empty `s`, so an empty first item is still followed by its space.
    if (!first) s += ' ';
    first = false;
    s += item;
  }
  s += '\n';
  return s;
}

}  // namespace detail

}  // namespace korvex::baselib::lang::pack
