#include "agent/data/DataText.h"

#include <algorithm>
#include <utility>

#include "agent/config/config.h"
#include "agent/data/data.h"
#include "baselib/util/dateutil/dateutil.h"
#include "net/TcpSession.h"
#include "util/logutil/logutil.h"

namespace korvex::agent::data {

namespace {
namespace pack = korvex::baselib::lang::pack;
namespace dateutil = korvex::baselib::util::dateutil;
namespace logutil = korvex::util::logutil;

// Waiting batches leave this long after the last sending while the session is connected.
constexpr int64_t SEND_INTERVAL = 5000;
// While a batch waits for the session to connect: how often the thread looks at it.
constexpr int64_t CONNECT_CHECK = 1000;
// The longest wait: the hour boundary is a time of the wall clock, which the wait's clock does not
// follow when the wall clock is set.
constexpr int64_t MAX_WAIT = 60000;
}  // namespace

DataText::Hooks DataText::DefaultHooks() {
  Hooks h;
  h.Config = [] { return korvex::agent::config::GetConfig(); };
  h.Sent = [](std::shared_ptr<pack::TextPack> p) { return Sent(std::move(p)); };
  h.Connected = [] { return korvex::net::GetTcpSession().LastConnectedTime.load() > 0; };
  return h;
}

DataText::DataText(TextCaches& caches, Hooks hooks)
    : QueueWorker(
          {.Capacity = hooks.Config()->QueueTextSize,
           .Loop = {.Stop = [this] { return hooks_.Config()->Shutdown; },
                    .Failed = logutil::GuardFailed("KX10701"),
                    .OnExit =
                        [this] {
                          logutil::Infoln("KX211-05", "Shutdown DataText");
                          caches_.Clear();
                        }}},
          [this] { return NextWait(dateutil::SystemNow()); },
          [this](std::vector<std::unique_ptr<pack::TextRec>>& taken, int64_t wait_ms) {
            process(taken, wait_ms);
          }),
      caches_(caches),
      hooks_(std::move(hooks)) {
  auto conf = hooks_.Config();
  if (conf->QueueLogEnabled) logutil::Println("KX10701-01", "textQueue=", conf->QueueTextSize);
  lastDate_ = getDate();
  textReset_ = conf->TextReset;
  bufferPack_ = std::make_shared<pack::TextPack>();
}

DataText::~DataText() {
  Stop();
  Join();
}

bool DataText::Add(pack::TextRec rec) {
  return Queue.Put(std::make_unique<pack::TextRec>(std::move(rec)));
}

int64_t DataText::NextWait(int64_t now) const {
  // The next hour of the corrected clock empties the sets; a configuration reload (text_reset) and
  // a new correction wake the thread.
  int64_t until = dateutil::ToSystemTime((lastDate_ + 1) * dateutil::MILLIS_PER_HOUR);
  if (!bufferPack_->records.empty()) {
    until = std::min(until, hooks_.Connected() ? lastSent_ + SEND_INTERVAL : now + CONNECT_CHECK);
  }
  return std::clamp<int64_t>(until - now, 0, MAX_WAIT);
}

void DataText::process(std::vector<std::unique_ptr<pack::TextRec>>& taken, int64_t wait_ms) {
  const int64_t date = getDate();
  const int32_t textReset = hooks_.Config()->TextReset;
  const bool renew = date != lastDate_ || textReset != textReset_;
  if (renew) {
    lastDate_ = date;
    textReset_ = textReset;
    reset(taken);
  }

  for (std::unique_ptr<pack::TextRec>& rec : taken) {
    // The empty batch was not looked at while the step waited: as if it had been, once a
    // CONNECT_CHECK, a first record does not leave at once after a long quiet time.
    if (wait_ms > 0 && bufferPack_->records.empty()) {
      lastSent_ = std::max(lastSent_, dateutil::SystemNow() - CONNECT_CHECK);
    }
    bufferedLength_ += static_cast<int64_t>(rec->Text.size());
    bufferPack_->AddText(std::move(*rec));
    if (bufferedLength_ >= BUFFERED_MAX) send(dateutil::SystemNow());
  }

  const int64_t now = dateutil::SystemNow();
  // By records, not text volume: a batch of empty texts must leave too.
  const bool waiting = !bufferPack_->records.empty();
  if (waiting && (renew || hooks_.Connected())) {
    if (renew || now - lastSent_ >= SEND_INTERVAL) send(now);
  } else {
    lastSent_ = now;
  }
}

void DataText::send(int64_t now) {
  lastSent_ = now;
  std::shared_ptr<pack::TextPack> batch =
      std::exchange(bufferPack_, std::make_shared<pack::TextPack>());
  bufferedLength_ = 0;
  // Sent hands the pack over; the records are read back only when it was refused.
  const bool accepted = hooks_.Sent(batch);
  if (accepted) return;
  // A refused batch never reached the collector: its texts must be offered again.
  for (const pack::TextRec& r : batch->records) caches_.Remove(r.Div, r.Hash);
}

void DataText::reset(std::vector<std::unique_ptr<pack::TextRec>>& taken) {
  logutil::Println("KX10702", " Text Map Reset");
  // Emptied before the queue is drained: a text another thread marks and queues from now on keeps
  // its mark, where one marked between the drain and the clear would lose it and go again once
  // named again.
  caches_.Clear();
  // What is held, taken and still queued leaves at once, so the collector has it for the new
  // period: marked again, it is not sent a second time.
  for (auto rec = Queue.GetNoWait(); rec; rec = Queue.GetNoWait()) taken.push_back(std::move(rec));
  for (const pack::TextRec& r : bufferPack_->records) (void)caches_.Add(r.Div, r.Hash);
  for (const auto& r : taken) (void)caches_.Add(r->Div, r->Hash);
  if (hooks_.Renewing) hooks_.Renewing();
}

int64_t DataText::getDate() { return dateutil::Now() / dateutil::MILLIS_PER_HOUR; }

}  // namespace korvex::agent::data
