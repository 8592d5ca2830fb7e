#include "logsink/watch/watch.h"

#include <re2/re2.h>

#include <algorithm>

#include "agent/config/config.h"
#include "agent/data/data.h"
#include "baselib/lang/pack/LogSinkPack.h"
#include "baselib/util/dateutil/dateutil.h"
#include "baselib/util/sync/SharedCell.h"
#include "logsink/zip/ZipSendProxyThread.h"

namespace korvex::logsink::watch {
namespace {

korvex::baselib::util::sync::SharedCell<AppLogSettings>& Cell() {
  // Never destroyed: watcher passes may run during exit.
  static auto* cell =
      new korvex::baselib::util::sync::SharedCell<AppLogSettings>(DefaultSettings());
  return *cell;
}

}  // namespace

std::shared_ptr<const AppLogSettings> DefaultSettings() {
  auto s = std::make_shared<AppLogSettings>();
  s->AppLogPattern = std::make_shared<const re2::RE2>(DEFAULT_APPLOG_PATTERN);
  return s;
}

std::shared_ptr<const AppLogSettings> GetSettings() { return Cell().load(); }

void SetSettings(std::shared_ptr<const AppLogSettings> settings) {
  Cell().store(std::move(settings));
}

int64_t RoomWait::Left() const {
  if (stop()) return 0;
  return std::max<int64_t>(until - korvex::baselib::util::dateutil::SystemNow(), 0);
}

PackSink EachPack(std::function<bool(PackPtr, const RoomWait&)> put) {
  return [put = std::move(put)](std::span<PackPtr> packs, const RoomWait& room) {
    size_t n = 0;
    while (n < packs.size() && put(std::move(packs[n]), room)) ++n;
    return n;
  };
}

Road DefaultRoad() {
  // The file keeps what the send queue has no room for: the pack is read again later, so that
  // its refusal is not counted as a loss.
  PackSink put = [send = EachPack([](PackPtr p, const RoomWait& room) {
                    return korvex::agent::data::Offer(std::move(p), false, room.Left(), room.stop);
                  })](std::span<PackPtr> packs, const RoomWait& room) -> size_t {
    if (korvex::agent::config::GetConfig()->ConfLogSink.LogSinkZipEnabled) {
      // The zip thread empties its queue quickly: a burst waits for room rather than ending the
      // pass at once.
      return PutPassBatch(korvex::logsink::zip::GetInstance().Queue, packs, room.Left(), room.stop);
    }
    return send(packs, room);
  };
  return Road(std::move(put), [] {
    if (auto* zip = korvex::logsink::zip::GetInstanceIfMade()) zip->Queue.Notify();
    korvex::agent::data::WakeOffers();
  });
}

size_t PutPassBatch(korvex::baselib::util::queue::RequestQueue<PackPtr>& queue,
                    std::span<PackPtr> packs, int64_t timeout, const std::function<bool()>& stop) {
  // Half full leaves the taker the other half's time to wake before the reader waits for room;
  // two batches at most, so a large queue does not hold more packs than the pool keeps.
  constexpr int64_t kMost = 2 * static_cast<int64_t>(PASS_BATCH);
  const int64_t wake_at =
      packs.size() == PASS_BATCH ? std::clamp<int64_t>(queue.GetCapacity() / 2, 1, kMost) : 1;
  return queue.PutBatchTimeoutWakeAt(packs, timeout, wake_at, stop);
}

}  // namespace korvex::logsink::watch
