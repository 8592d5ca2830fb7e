#include "agent/data/data.h"

#include "agent/config/config.h"
#include "agent/secure/SecurityMaster.h"
#include "agent/secure/secure.h"
#include "baselib/lang/pack/pack.h"
#include "baselib/util/dateutil/dateutil.h"
#include "net/net.h"

namespace korvex::agent::data {
namespace {

namespace pack = korvex::baselib::lang::pack;
namespace net = korvex::net;

// The flag and queue columns of one entry point, indexed by encrypt_level 1, 2, other.
struct Rule {
  uint8_t flag[3];
  int queue[3];
};
constexpr Rule kPlain{{0, 1, 2}, {1, 1, 1}};
constexpr Rule kProfile{{0, 1, 2}, {2, 2, 2}};
constexpr Rule kHide{{1, 1, 2}, {1, 1, 2}};
constexpr Rule kSecure{{1, 2, 2}, {1, 2, 2}};
constexpr Rule kStamped{{1, 2, 2}, {1, 1, 1}};

int Column(int32_t encrypt_level) { return encrypt_level == 1 ? 0 : encrypt_level == 2 ? 1 : 2; }

// False when the send queue refused the pack. The pack is passed by reference down to its
// writing: the caller's copy is the one dropped, and no step moves the pointer again.
bool Hand(const PackPtr& p, const Rule& rule, int32_t encrypt_level, bool flush) {
  const int c = Column(encrypt_level);
  if (rule.queue[c] == 1) return net::Send(rule.flag[c], p, flush);
  return net::SendProfile(rule.flag[c], p, flush);
}

// Stamps the agent's identity on the pack: the encrypt level read with it.
int32_t Stamp(korvex::baselib::lang::pack::Pack& p) {
  // Three fields copied out of the snapshot, without a count taken on it for each pack.
  struct Fields {
    int32_t okind, onode, level;
  };
  const Fields f = config::ReadConfig([](const config::Config& c) {
    return Fields{c.OKIND, c.ONODE, c.EncryptLevel};
  });
  secure::StampIdentity(p, f.okind, f.onode);
  return f.level;
}

// False when there was no pack or the send queue refused it.
bool StampAndHand(const PackPtr& p, const Rule& rule, bool flush) {
  if (!p) return false;
  return Hand(p, rule, Stamp(*p), flush);
}

}  // namespace

bool IsFlushByPack(int16_t code) {
  switch (code) {
    case pack::PACK_COUNTER_1:
    case pack::PACK_TEXT:
    case pack::PACK_STAT_GENERAL:
    case pack::PACK_STAT_USER_AGENT:
    case pack::PACK_EVENT:
    case pack::TAG_COUNT:
      return true;
    default:
      return false;
  }
}

void Send(PackPtr p) {
  if (!p) return;
  const bool flush = IsFlushByPack(p->GetPackType());
  (void)StampAndHand(p, kPlain, flush);
}

bool SendFlush(PackPtr p, bool flush) { return StampAndHand(p, kPlain, flush); }

bool Offer(PackPtr p, bool flush, int64_t timeout, const std::function<bool()>& stop) {
  if (!p) return false;
  const int32_t level = Stamp(*p);
  return net::Offer(kPlain.flag[Column(level)], p, flush, timeout, stop);
}

void WakeOffers() {
  if (net::TcpQueue* q = net::GetTcpQueue()) q->Notify();
}

void SendProfile(PackPtr p) { (void)StampAndHand(p, kProfile, false); }

void SendHide(PackPtr p) {
  if (!p) return;
  const bool flush = IsFlushByPack(p->GetPackType());
  (void)StampAndHand(p, kHide, flush);
}

void SendHideFlush(PackPtr p, bool flush) { (void)StampAndHand(p, kHide, flush); }

void SendSecureFlush(PackPtr p, bool flush) { (void)StampAndHand(p, kSecure, flush); }

bool Sent(std::shared_ptr<pack::TextPack> p) {
  if (!p) return false;
  auto conf = config::GetConfig();
  secure::StampIdentity(*p, *conf);
  p->SetTime(korvex::baselib::util::dateutil::Now());
  return Hand(std::move(p), kStamped, conf->EncryptLevel, true);
}

void SendEvent(std::shared_ptr<pack::EventPack> p) {
  if (!p) return;
  auto conf = config::GetConfig();
  secure::StampIdentity(*p, *conf);
  p->SetTime(korvex::baselib::util::dateutil::Now());
  p->SetUuid();
  (void)Hand(std::move(p), kStamped, conf->EncryptLevel, true);
}

void SendTagCount(std::shared_ptr<pack::TagCountPack> p, bool flush) {
  if (!p) return;
  auto conf = config::GetConfig();
  secure::StampIdentity(*p, *conf);
  p->PutTag("oname", secure::GetSecurityMaster().ONAME());
  p->PutTag("okindName", conf->OKIND_NAME);
  p->PutTag("onodeName", conf->ONODE_NAME);
  (void)Hand(std::move(p), kPlain, conf->EncryptLevel, flush);
}

}  // namespace korvex::agent::data
