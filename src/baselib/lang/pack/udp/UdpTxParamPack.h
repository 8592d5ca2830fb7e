#pragma once

#include <memory>
#include <string>
#include <vector>

#include "baselib/lang/pack/ParamPack.h"
#include "baselib/lang/pack/udp/AbstractPack.h"
#include "baselib/lang/pack/udp/udp.h"

namespace korvex::baselib::lang::pack::udp {

/// Type 30: a probe's answer to a remote-control request. Body (no header): ParamId,
/// ParamResponse, Data, three short texts.
class UdpTxParamPack final : public Record<UdpTxParamPack, TX_PARAM> {
 public:
  /// ParamPack with Time (corrected agent clock), Id and Response from the texts and an empty
  /// table; StrDatas = Data split at ", ".
  void Process() override;
  std::string ToString() const override;

  std::string ParamId;
  std::string ParamResponse;
  std::string Data;
  std::vector<std::string> StrDatas;
  std::shared_ptr<korvex::baselib::lang::pack::ParamPack> ParamPack;

 protected:
  void Body(Fields& f) override;
  // The split holds as many texts as the peer sent separators.
  void ReleaseLarge() override {
    AbstractPack::ReleaseLarge();
    std::vector<std::string>().swap(StrDatas);
  }
  bool HasHeader() const override { return false; }
};

}  // namespace korvex::baselib::lang::pack::udp
