#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "baselib/lang/pack/EventPack.h"
#include "baselib/lang/pack/Pack.h"
#include "baselib/lang/pack/TagCountPack.h"
#include "baselib/lang/pack/TextPack.h"

// The send pipeline: every pack for the collector enters here. An entry point stamps the
// agent's identity, picks the frame flag from encrypt_level, the send queue and the flush, and
// hands the pack to the sender; none waits for the collector, and a full queue drops the pack.
namespace korvex::agent::data {

using PackPtr = std::shared_ptr<korvex::baselib::lang::pack::Pack>;

/// True for the six types flushed at once: counter, text, general statistics, user-agent
/// statistics, event and tag count packs.
bool IsFlushByPack(int16_t code);

/// Queue 1; flag 0 / 1 / 2 for encrypt_level 1 / 2 / other; flushed by IsFlushByPack.
void Send(PackPtr pack);
/// As Send, flushed as asked; false when there was no pack or the send queue refused it.
bool SendFlush(PackPtr pack, bool flush);
/// As SendFlush, for a producer whose source keeps what the pack carries (a watched file): while
/// the send queue has no room it waits up to timeout ms (stop() ends the wait sooner), and a pack
/// still refused is neither counted nor logged, so that the producer offers it again later or
/// counts it itself. False when there was no pack or it was refused.
bool Offer(PackPtr pack, bool flush, int64_t timeout, const std::function<bool()>& stop);
/// Ends every wait of Offer at once, so that each looks at its stop.
void WakeOffers();
/// Queue 2, never flushed; flag as Send.
void SendProfile(PackPtr pack);
/// Flag 1 / 1 / 2, queue 1 / 1 / 2; flushed by IsFlushByPack.
void SendHide(PackPtr pack);
void SendHideFlush(PackPtr pack, bool flush);
/// Flag 1 / 2 / 2, queue 1 / 2 / 2.
void SendSecureFlush(PackPtr pack, bool flush);
/// A text dictionary batch: identity and time (agent clock with the correction) written into
/// the header; flag 1 / 2 / 2 on queue 1, flushed. False when the send queue refused it: the
/// dictionary then forgets the batch's hashes.
bool Sent(std::shared_ptr<korvex::baselib::lang::pack::TextPack> pack);
/// An alert: identity and time (agent clock with the correction) written into the header, and
/// a new random Uuid when it has none; flag 1 / 2 / 2 on queue 1, flushed.
void SendEvent(std::shared_ptr<korvex::baselib::lang::pack::EventPack> pack);
/// Identity, then the tags oname, okindName and onodeName; flag as Send, queue 1.
void SendTagCount(std::shared_ptr<korvex::baselib::lang::pack::TagCountPack> pack, bool flush);

/// The text dictionary (TextDictionary): SendHashText with the text's name hash.
void SendText(uint8_t kind, std::string_view text);
/// Uploads the text behind a name hash once per hash and set, batched by the uploader thread.
void SendHashText(uint8_t kind, int32_t hash, std::string_view text);
/// Offers the text to the upload queue without looking at the sets; false when the queue is full.
bool AddHashText(uint8_t kind, int32_t hash, std::string text);

}  // namespace korvex::agent::data
