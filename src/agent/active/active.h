#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "baselib/lang/pack/udp/UdpPack.h"
#include "baselib/lang/value/MapValue.h"

namespace korvex::agent::active {

/// An application's stack text for a running transaction (pack 40): sends an active-stack pack
/// and adds an active-stack step at the tail of the transaction's profile. Nothing for a
/// transaction that is not running. The caller must not hold the dispatch lock.
void SendActiveStack(int64_t txid, std::string_view stack);
/// The same from a pack 39, whose Time stamps the pack and whose Index and Parent (when 0 or
/// more) number the step; packs of other types are ignored.
void SendActiveStack1(const korvex::baselib::lang::pack::udp::UdpPack& p);

/// The running transactions as 18 parallel lists, one row per transaction in table order.
std::shared_ptr<korvex::baselib::lang::value::MapValue> GetActiveTxList();
/// One running transaction with the stack text its application sent; empty when txid is not
/// running or its profile sequence differs. The caller must not hold the dispatch lock.
std::shared_ptr<korvex::baselib::lang::value::MapValue> GetCurrentStackDetail(
    int64_t txid, std::string_view stack);

}  // namespace korvex::agent::active
