#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agent/data/data.h"
#include "baselib/lang/pack/EventPack.h"
#include "baselib/lang/pack/TagCountPack.h"
#include "net/net.h"

namespace korvex::agent::data {

/// The send entry points a service thread uses, behind one seam: the agent passes the default
/// sink, which goes through the send pipeline; tests pass a recorder and read the packs back
/// without a session or a sleep. Each method does what the function of the same name does.
class PackSink {
 public:
  virtual ~PackSink() = default;

  virtual bool SendFlush(PackPtr pack, bool flush) {
    return data::SendFlush(std::move(pack), flush);
  }
  virtual void SendProfile(PackPtr pack) { data::SendProfile(std::move(pack)); }
  virtual void SendHideFlush(PackPtr pack, bool flush) {
    data::SendHideFlush(std::move(pack), flush);
  }
  virtual void SendEvent(std::shared_ptr<korvex::baselib::lang::pack::EventPack> pack) {
    data::SendEvent(std::move(pack));
  }
  /// The ordinary send (data::Send), flushed as the pack's type asks; false when the send queue
  /// refused it.
  virtual bool Send(PackPtr pack) {
    const bool flush = pack != nullptr && IsFlushByPack(pack->GetPackType());
    return SendFlush(std::move(pack), flush);
  }
  /// data::SendTagCount: the identity tags added, then the ordinary send.
  virtual void SendTagCount(std::shared_ptr<korvex::baselib::lang::pack::TagCountPack> pack,
                            bool flush) {
    data::SendTagCount(std::move(pack), flush);
  }

  // Zip threads.
  /// An envelope its zip thread has stamped: send queue 2, flag 0, no flush.
  virtual void SendZip(PackPtr pack) {
    (void)korvex::net::SendProfile(korvex::net::NET_NORMAL, std::move(pack), false);
  }
  /// The pack zip thread's Add: batched into a zip pack, or sent alone when its queue is full.
  virtual void AddZip(PackPtr pack);

  // The text dictionary.
  virtual void SendText(uint8_t kind, std::string_view text) { data::SendText(kind, text); }
  virtual void SendHashText(uint8_t kind, int32_t hash, std::string_view text) {
    data::SendHashText(kind, hash, text);
  }
  virtual bool AddHashText(uint8_t kind, int32_t hash, std::string text) {
    return data::AddHashText(kind, hash, std::move(text));
  }
};

/// The sink that goes through the send pipeline; lives as long as the process.
inline PackSink& DefaultPackSink() {
  static PackSink sink;
  return sink;
}

}  // namespace korvex::agent::data
