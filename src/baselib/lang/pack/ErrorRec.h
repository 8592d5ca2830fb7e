#pragma once

#include <cstdint>

#include "baselib/io/DataInputX.h"
#include "baselib/io/DataOutputX.h"

namespace korvex::baselib::lang::pack {

/// One error class in one service in a statistics period.
/// Wire form: int32 ClassHash, int32 Service, int64 SnapSeq, decimal Msg, decimal Count.
struct ErrorRec {
  /// ClassHash in the high 32 bits, Service as unsigned in the low.
  int64_t GetKey() const;
  void SetClassAndTxUrl(int32_t classHash, int32_t service) {
    ClassHash = classHash;
    Service = service;
  }
  /// Adds Count; nothing else changes.
  void Merge(const ErrorRec& other);
  void Write(io::DataOutputX& out) const;
  ErrorRec& Read(io::DataInputX& in);

  int32_t ClassHash = 0;
  int32_t Service = 0;
  int64_t SnapSeq = 0;
  int32_t Msg = 0;
  int32_t Count = 0;
};

}  // namespace korvex::baselib::lang::pack
