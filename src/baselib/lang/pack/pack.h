#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "baselib/io/DataInputX.h"
#include "baselib/io/DataOutputX.h"
#include "baselib/lang/pack/Pack.h"

namespace korvex::baselib::lang::pack {

// Pack type codes, written big-endian as int16 in front of every pack body.
inline constexpr int16_t PACK_PARAMETER = 0x0100;
inline constexpr int16_t PACK_COUNTER_1 = 0x0201;
inline constexpr int16_t PACK_PROFILE = 0x0300;
inline constexpr int16_t PACK_BIZMON_HELP = 0x0301;
inline constexpr int16_t PACK_PROFILE_STEP_SPLIT = 0x0302;
inline constexpr int16_t PACK_ACTIVESTACK_1 = 0x0401;
inline constexpr int16_t PACK_TEXT = 0x0700;
inline constexpr int16_t PACK_HV_TEXT = 0x0701;
inline constexpr int16_t PACK_ERROR_SNAP_1 = 0x0801;
inline constexpr int16_t PACK_STAT_SERVICE = 0x0900;
inline constexpr int16_t PACK_STAT_SERVICE_1 = 0x0901;
inline constexpr int16_t PACK_STAT_GENERAL = 0x0910;
inline constexpr int16_t PACK_STAT_GENERAL_1 = 0x0911;
inline constexpr int16_t PACK_STAT_SQL = 0x0a00;
inline constexpr int16_t PACK_STAT_HTTPC = 0x0b00;
inline constexpr int16_t PACK_STAT_ERROR = 0x0c00;
inline constexpr int16_t PACK_STAT_METHOD = 0x0e00;
inline constexpr int16_t PACK_REALTIME_USER = 0x0f00;
inline constexpr int16_t PACK_REALTIME_USER_1 = 0x0f01;
inline constexpr int16_t PACK_STAT_TOP_SERVICE = 0x1000;
inline constexpr int16_t PACK_STAT_REMOTE_IP = 0x1100;
inline constexpr int16_t PACK_STAT_USER_AGENT = 0x1200;
inline constexpr int16_t PACK_STAT_USER_AGENT_1 = 0x1201;
inline constexpr int16_t PACK_EVENT = 0x1400;
inline constexpr int16_t PACK_HITMAP_1 = 0x1501;
inline constexpr int16_t HITVIEW = 0x1506;
inline constexpr int16_t PACK_EXTENSION = 0x1600;
inline constexpr int16_t PACK_SM_EXTENSION = 0x1600;
inline constexpr int16_t TAG_COUNT = 0x1601;
inline constexpr int16_t TAG_LOG = 0x1602;
inline constexpr int16_t PACK_ZEMTRA_PACK = 0x1603;
inline constexpr int16_t PACK_ZEMTRA_HELP_PACK = 0x1604;
inline constexpr int16_t PACK_COMPOSITE = 0x1700;
inline constexpr int16_t PACK_BSM_RECORD = 0x1701;
inline constexpr int16_t PACK_AP_NUT = 0x1702;
inline constexpr int16_t PACK_ADDIN_COUNT = 0x1703;
inline constexpr int16_t PACK_KUBE_MASTER_COUNT = 0x1704;
inline constexpr int16_t PACK_KUBE_MASTER_STAT = 0x1705;
inline constexpr int16_t PACK_KUBE_NODE = 0x1706;
inline constexpr int16_t PACK_WEB_CHECK_COUNT = 0x1707;
inline constexpr int16_t PACK_LOGSINK = 0x170a;
inline constexpr int16_t PACK_ZIP = 0x170b;
inline constexpr int16_t PACK_AGENT_MAPPING = 0x170c;
inline constexpr int16_t PACK_LOGSINK_ZIP = 0x170d;
inline constexpr int16_t PACK_SERVERINFO = 0x6500;

// Server-monitoring packs: defined for the collector, never built or named by the agent.
inline constexpr int16_t PACK_SM_DISK_QUATA = 0x3001;
inline constexpr int16_t PACK_SM_NET_PERF = 0x3002;
inline constexpr int16_t PACK_SM_PROC_PERF = 0x3003;
inline constexpr int16_t PACK_SM_PORT_PERF = 0x3004;
inline constexpr int16_t PACK_SM_LOG_EVENT = 0x3005;
inline constexpr int16_t PACK_SM_DOWN_CHECK = 0x3006;
inline constexpr int16_t PACK_SM_PROC_GROUP = 0x3007;
inline constexpr int16_t PACK_SM_BASE = 0x3008;
inline constexpr int16_t PACK_SM_BASE_1 = 0x3008;
inline constexpr int16_t PACK_SM_META = 0x3009;
inline constexpr int16_t PACK_SM_NUT = 0x3010;
inline constexpr int16_t PACK_SM_ATTR = 0x3011;
inline constexpr int16_t PACK_SM_PING = 0x3012;

// Event levels.
inline constexpr uint8_t FATAL = 30;
inline constexpr uint8_t WARNING = 20;
inline constexpr uint8_t INFO = 10;
inline constexpr uint8_t NONE = 0;

// Zip states of a zip envelope's records.
inline constexpr uint8_t ZIPPED = 1;
inline constexpr uint8_t UN_ZIPPED = 0;

inline constexpr int32_t HITMAP_LENGTH = 120;
inline constexpr int32_t HITMAP_VERTICAL_INDEX = 20;
inline constexpr int32_t HITMAP_HORIZONTAL_INDEX = 60;

inline constexpr int32_t STAT_REMOTEIP_TABLE_MAX_SIZE = 10000;
inline constexpr int32_t STAT_USERAGENT_TABLE_MAX_SIZE = 500;

inline constexpr int32_t VERSION = 1;

// Operating-system codes.
inline constexpr uint8_t OS_LINUX = 1;
inline constexpr uint8_t OS_WINDOW = 2;
inline constexpr uint8_t OS_OSX = 3;
inline constexpr uint8_t OS_HPUX = 4;
inline constexpr uint8_t OS_AIX = 5;
inline constexpr uint8_t OS_SUNOS = 6;
inline constexpr uint8_t OS_OPENBSD = 7;
inline constexpr uint8_t OS_FREEBSD = 8;

// Text kinds of the text dictionary (TextRec::Div). 25, 32 to 40, 43 to 50 and 58 are unnamed.
inline constexpr uint8_t TEXT_SERVICE = 1;
inline constexpr uint8_t TEXT_SQL = 2;
inline constexpr uint8_t TEXT_DB_URL = 3;
inline constexpr uint8_t TEXT_HTTPC_URL = 4;
inline constexpr uint8_t TEXT_ERROR = 5;
inline constexpr uint8_t TEXT_METHOD = 6;
inline constexpr uint8_t TEXT_STACK_ELEMENTS = 7;
inline constexpr uint8_t TEXT_REFERER = 8;
inline constexpr uint8_t TEXT_USER_AGENT = 9;
inline constexpr uint8_t TEXT_HTTPC_HOST = 10;
inline constexpr uint8_t TEXT_MESSAGE = 11;
inline constexpr uint8_t TEXT_CRUD = 12;
inline constexpr uint8_t TEXT_ONAME = 13;
inline constexpr uint8_t TEXT_COMMAND = 14;
inline constexpr uint8_t TEXT_USER_AGENT_OS = 15;
inline constexpr uint8_t TEXT_USER_AGENT_BROWSER = 16;
inline constexpr uint8_t TEXT_CITY = 17;
inline constexpr uint8_t TEXT_LOGIN = 18;
inline constexpr uint8_t TEXT_SQL_PARAM = 19;
inline constexpr uint8_t TEXT_HTTP_DOMAIN = 20;
inline constexpr uint8_t TEXT_SYS_DEVICE_ID = 21;
inline constexpr uint8_t TEXT_SYS_MOUNT_POINT = 22;
inline constexpr uint8_t TEXT_SYS_FILE_SYSTEM = 23;
inline constexpr uint8_t TEXT_SYS_NET_DESC = 24;
inline constexpr uint8_t TEXT_SYS_PROC_CMD1 = 26;
inline constexpr uint8_t TEXT_SYS_PROC_CMD2 = 27;
inline constexpr uint8_t TEXT_SYS_PROC_USER = 28;
inline constexpr uint8_t TEXT_SYS_PROC_STATE = 29;
inline constexpr uint8_t TEXT_SYS_PROC_FILENAME = 30;
inline constexpr uint8_t TEXT_SM_LOG_FILE = 31;
inline constexpr uint8_t TEXT_DB_COUNTER_NAME = 41;
inline constexpr uint8_t TEXT_DB_COUNTER_UNIT = 42;
inline constexpr uint8_t TEXT_CW_AGENT_IP = 51;
inline constexpr uint8_t TEXT_CW_MXID = 52;
inline constexpr uint8_t TEXT_MTRACE_SPEC = 53;
inline constexpr uint8_t TEXT_MTRACE_CALLER_URL = 54;
inline constexpr uint8_t ADDIN_AID_NAME = 55;
inline constexpr uint8_t ADDIN_COUNT_NAME = 56;
inline constexpr uint8_t TEXT_OKIND = 57;
inline constexpr uint8_t KUBE_COUNT_NAME = 59;
inline constexpr uint8_t CONTAINER = 60;
inline constexpr uint8_t PODNAME = 61;
inline constexpr uint8_t CONTAINER_IMAGE = 62;
inline constexpr uint8_t ONODE_NAME = 63;
inline constexpr uint8_t CONTAINER_COMMAND = 64;
inline constexpr uint8_t REPLICASETNAME = 65;
inline constexpr uint8_t NAMESPACE = 66;

/// A new empty pack for the code; null for a code without a record here.
std::unique_ptr<Pack> CreatePack(int16_t code);

/// The pack's type code as int16, then its Write. The only way a pack goes on the wire.
io::DataOutputX& WritePack(io::DataOutputX& out, Pack& pack);

/// An int16 code, then the body into a new pack of that code. An unknown code raises
/// korvex::Error before any body is read, as does a short or malformed body.
std::unique_ptr<Pack> ReadPack(io::DataInputX& in);

/// The bytes of WritePack.
std::vector<uint8_t> ToBytesPack(Pack& pack);

/// The bytes of WritePack, zero-filled up to a multiple of `blockSize` (at least 1, else
/// korvex::Error) for block encryption.
std::vector<uint8_t> ToBytesPackECB(Pack& pack, int32_t blockSize);

/// ReadPack over the bytes.
std::unique_ptr<Pack> ToPack(std::span<const uint8_t> bytes);

/// The name of the code in log lines and configured pack-name sets; "Unknown" for the rest.
std::string_view GetPackTypeString(int16_t code);

namespace detail {

// The items joined by blanks, ending in a line end: the line form of the debug texts.
std::string LineText(std::initializer_list<std::string_view> items);

}  // namespace detail

}  // namespace korvex::baselib::lang::pack
