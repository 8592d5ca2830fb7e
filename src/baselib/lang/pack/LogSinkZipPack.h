#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "baselib/lang/pack/LogSinkPack.h"
#include "baselib/lang/pack/ZipEnvelope.h"
#include "baselib/lang/pack/pack.h"

namespace korvex::baselib::lang::pack {

/// Type 0x170d: an envelope of log-sink packs; built and read by the agent, never sent.
class LogSinkZipPack final : public ZipEnvelope {
 public:
  int16_t GetPackType() const override { return PACK_LOGSINK_ZIP; }

  /// Stores record bytes, gzip-compressed from `minSize` bytes on. A gzip stream given to an
  /// envelope already compressed is kept as it is; any other bytes are taken as plain records.
  /// RecordCount is the caller's.
  void SetRecords(std::vector<uint8_t> bytes, int64_t minSize);
  /// The log-sink packs of Records with the envelope's identity; other packs are read and left
  /// out. A stream that cannot be gunzipped gives no packs and the cause in `*err`; a short
  /// record or an unknown code raises korvex::Error.
  std::vector<std::unique_ptr<LogSinkPack>> GetRecords(std::string* err = nullptr) const;
  std::string ToString() const { return EnvelopeText("LogSinkZipPack "); }
};

}  // namespace korvex::baselib::lang::pack
