#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "baselib/io/DataInputX.h"
#include "baselib/io/DataOutputX.h"
#include "baselib/lang/pack/udp/UdpPack.h"

// Datagram packs of the in-process probes: type codes, limits, the pools and the factory.
namespace korvex::baselib::lang::pack::udp {

// Pack type codes. 0, 3, 5, 6, 8 and 9 are reserved: no pack is built for them.
inline constexpr uint8_t TX_BLANK = 0;
inline constexpr uint8_t TX_START = 1;
inline constexpr uint8_t TX_DB_CONN = 2;
inline constexpr uint8_t TX_DB_FETCH = 3;
inline constexpr uint8_t TX_SQL = 4;
inline constexpr uint8_t TX_SQL_START = 5;
inline constexpr uint8_t TX_SQL_END = 6;
inline constexpr uint8_t TX_HTTPC = 7;
inline constexpr uint8_t TX_HTTPC_START = 8;
inline constexpr uint8_t TX_HTTPC_END = 9;
inline constexpr uint8_t TX_ERROR = 10;
inline constexpr uint8_t TX_MSG = 11;
inline constexpr uint8_t TX_METHOD = 12;
inline constexpr uint8_t TX_SECURE_MSG = 13;
inline constexpr uint8_t TX_SQL_PARAM = 14;
inline constexpr uint8_t TX_RESULT_SET = 15;
inline constexpr uint8_t TX_WEB_SOCKET = 16;
inline constexpr uint8_t TX_PARAM = 30;
inline constexpr uint8_t ACTIVE_STACK_1 = 39;
inline constexpr uint8_t ACTIVE_STACK = 40;
inline constexpr uint8_t ACTIVE_STATS = 41;
inline constexpr uint8_t DBCONN_POOL = 42;
inline constexpr uint8_t CONFIG_INFO = 230;
inline constexpr uint8_t RELAY_PACK = 244;
inline constexpr uint8_t TX_START_END = 254;
inline constexpr uint8_t TX_END = 255;

// The version a pack carries when created or cleared.
inline constexpr int32_t UDP_PACK_VERSION = 50100;

// Frame: type (1 byte), version (int32), body length (int32), then the body.
inline constexpr size_t UDP_PACKET_HEADER_TYPE_POS = 0;
inline constexpr size_t UDP_PACKET_HEADER_VER_POS = 1;
inline constexpr size_t UDP_PACKET_HEADER_LEN_POS = 5;
inline constexpr size_t UDP_PACKET_HEADER_SIZE = 9;

// Limits in bytes, or entries where named COUNT.
inline constexpr size_t UDP_PACKET_SQL_MAX_SIZE = 32768;
inline constexpr size_t PACKET_SQL_MAX_SIZE = 32768;
inline constexpr size_t PACKET_DB_MAX_SIZE = 4096;
inline constexpr size_t PACKET_HTTPC_MAX_SIZE = 32768;
inline constexpr size_t PACKET_MESSAGE_MAX_SIZE = 32768;
inline constexpr size_t PACKET_METHOD_STACK_MAX_SIZE = 32768;
inline constexpr size_t COMPILE_FILE_MAX_SIZE = 2048;
inline constexpr size_t HTTP_HOST_MAX_SIZE = 2048;
inline constexpr size_t HTTP_URI_MAX_SIZE = 2048;
inline constexpr size_t HTTP_METHOD_MAX_SIZE = 256;
inline constexpr size_t HTTP_IP_MAX_SIZE = 256;
inline constexpr size_t STEP_ERROR_MESSAGE_MAX_SIZE = 4096;
inline constexpr size_t HTTP_UA_MAX_SIZE = 2048;
inline constexpr size_t HTTP_REF_MAX_SIZE = 2048;
inline constexpr size_t HTTP_USERID_MAX_SIZE = 2048;
inline constexpr int HTTP_PARAM_MAX_COUNT = 20;
inline constexpr size_t HTTP_PARAM_KEY_MAX_SIZE = 255;
inline constexpr size_t HTTP_PARAM_VALUE_MAX_SIZE = 256;
inline constexpr int HTTP_HEADER_MAX_COUNT = 20;
inline constexpr size_t HTTP_HEADER_KEY_MAX_SIZE = 255;
inline constexpr size_t HTTP_HEADER_VALUE_MAX_SIZE = 256;
inline constexpr int SQL_PARAM_MAX_COUNT = 20;
inline constexpr size_t SQL_PARAM_VALUE_MAX_SIZE = 256;

/// The layout band of a version: 1 up to 20000, 2 up to 30000, 3 up to 40000, 4 up to 50000,
/// 5 above.
constexpr int Band(int32_t ver) {
  return ver <= 20000 ? 1 : ver <= 30000 ? 2 : ver <= 40000 ? 3 : ver <= 50000 ? 4 : 5;
}

/// A pack of the type from its pool, cleared, with `Ver` set; null for a type without a pool.
std::unique_ptr<UdpPack> CreatePack(uint8_t type, int32_t version);
/// CreatePack, then Read and Process; null (nothing read) for a type without a pool. A read that
/// fails returns the pack to its pool and raises korvex::Error. A relay pack takes every byte
/// left in the reader.
std::unique_ptr<UdpPack> ReadPack(uint8_t type, int32_t version, io::DataInputX& in);
/// ReadPack over the body bytes of one frame.
std::unique_ptr<UdpPack> ToPack(uint8_t type, int32_t version, std::span<const uint8_t> body);
/// Clears the pack and returns it to the pool of its type; null is ignored.
void ClosePack(std::unique_ptr<UdpPack> pack);

/// Appends the frame of the pack: its type, version, body length and body.
void WriteFrame(io::DataOutputX& out, UdpPack& pack);

/// One "name=first value\n" line per entry of the map, name and value cut to their byte limits
/// (never inside a UTF-8 character); an entry without values gives "name=" alone. Every entry
/// gives a line: the count is not a limit (the agent only reads the resulting text).
std::string ParseHeader(const std::map<std::string, std::vector<std::string>>& m, int max_count,
                        size_t max_key, size_t max_value);
std::string ParseParameter(const std::map<std::string, std::vector<std::string>>& m, int max_count,
                           size_t max_key, size_t max_value);

}  // namespace korvex::baselib::lang::pack::udp
