/*
 * Keeps the agent's one live connection to the collector. An attempt retires the previous writer,
 * dials, may ask the collector for a name, exchanges keys, and then publishes socket, writer and
 * seal together under handle_mu_. Senders work through a Run, which snapshots those three and
 * holds the writer, while Read takes frames from the same snapshot. A generation number moves on
 * at open and close, so that a Run can tell its connection is gone. After a loss the writer is
 * retired and watched in draining_ until its packs are acknowledged, handed back to the send queue
 * or counted as lost.
 */
#include "net/TcpSession.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <iterator>
#include <thread>

#include "agent/config/config.h"
#include "agent/counter/meter/meter.h"
#include "agent/secure/SecurityMaster.h"
#include "agent/secure/SecuritySession.h"
#include "baselib/io/io.h"
#include "baselib/lang/pack/pack.h"
#include "baselib/util/dateutil/dateutil.h"
#include "baselib/util/envutil/envutil.h"
#include "baselib/util/iputil/iputil.h"
#include "baselib/util/stringutil/stringutil.h"
#include "error/Error.h"
#include "net/internal.h"
#include "net/net.h"
#include "util/logutil/logutil.h"
#include "util/oidutil/oidutil.h"

namespace korvex::net {
namespace {

namespace config = korvex::agent::config;
namespace secure = korvex::agent::secure;
namespace io = korvex::baselib::io;
namespace pack = korvex::baselib::lang::pack;
namespace dateutil = korvex::baselib::util::dateutil;
namespace envutil = korvex::baselib::util::envutil;
namespace logutil = korvex::util::logutil;

std::string StackHere() { return korvex::Error("").Stack(); }

// Only korvex::Error carries a stack; other exceptions give an empty text, so the log line ends
// after the message.
std::string StackOf(const std::exception& e) {
  if (const auto* ke = dynamic_cast<const korvex::Error*>(&e)) return ke->Stack();
  return "";
}

// The address part of "address:port", cut at ":" with empty parts dropped.
std::string LocalIpText(const std::string& addr) {
  size_t b = 0;
  while (b < addr.size()) {
    size_t e = addr.find(':', b);
    if (e == std::string::npos) e = addr.size();
    if (e > b) return addr.substr(b, e - b);
    b = e + 1;
  }
  return "";
}

int32_t IpInt(const std::string& ip) {
  auto b = korvex::baselib::util::iputil::ToBytes(ip);
  return io::ToInt(b, 0);
}

// Reads the header fields of one collector frame; returns its project code and object id.
struct FrameHead {
  uint8_t src, flag;
  int64_t pcode;
  int32_t oid, key;
};
// The reads follow the order of the fields on the wire, so these statements must not be reordered.
// The payload with its length is left in the stream for the caller to read next.
FrameHead ReadHead(io::DataInputX& in) {
  FrameHead h{};
  h.src = in.ReadByte();
  h.flag = in.ReadByte();
  h.pcode = in.ReadLong();
  h.oid = in.ReadInt();
  h.key = in.ReadInt();
  return h;
}

// What a lost connection hands on: what goes again, and what is lost, counted at once with what
// a closed queue did not take.
void HandOn(BufWriter::Handed& handed) {
  // GiveBack tells how many elements from the front the queue took. With five in back and kept =
  // 3, the elements at 3 and 4 move to lost, and the count is made with those two and the 3 that
  // were kept.
  const auto kept = static_cast<int64_t>(internal::GiveBack(handed.back));
  std::move(handed.back.begin() + kept, handed.back.end(), std::back_inserter(handed.lost));
  internal::CountLost(handed.lost, kept);
}

void CountFlush(const config::Config& conf, int64_t n) {
  if (conf.MeterSelfEnabled)
    korvex::agent::counter::meter::GetInstanceMeterSelf().AddMeterSelfPacket(n);
}

}  // namespace

// Starting from the configured value keeps the first open from seeing a change and clearing the
// name variables; only a later reload with another value does that.
TcpSession::TcpSession() : KorvexNameReset(config::GetConfig()->KorvexNameReset) {}

// The generation is read under the lock that guards the pointers, so the two belong together;
// relaxed order is enough there. The returned shared pointers keep socket and writer alive after
// the session has let go of them.
TcpSession::Link TcpSession::Snapshot(uint64_t& generation) const {
  std::lock_guard lock(handle_mu_);
  generation = generation_.load(std::memory_order_relaxed);
  if (!client_) return {};
  return {client_, wr_, wr_seal_};
}

bool TcpSession::isOpen() const {
  std::lock_guard lock(handle_mu_);
  return client_ != nullptr;
}

void TcpSession::Close() { CloseIf(nullptr); }

// A caller that failed on its own connection passes that socket, so a late failure cannot close
// the connection opened since. With nullptr whatever is open is closed. wr_ is left in place on
// purpose: it still holds unacknowledged packs, which RetireWriter collects.
void TcpSession::CloseIf(const Socket* expected) {
  std::shared_ptr<Socket> c;
  {
    std::lock_guard lock(handle_mu_);
    if (expected != nullptr && client_.get() != expected) return;
    c = std::move(client_);
    client_.reset();
    // Moves on only when a connection really ended, and before the socket is shut down. The
    // release pairs with the acquire in Run::Current.
    if (c) generation_.fetch_add(1, std::memory_order_release);
    LastConnectedTime = 0;
  }
  state_cv_.notify_all();
  if (!c) return;
  logutil::Infoln("KX181", " Close TCP connection");
  // Wakes this connection's reader and writers; the peer may still read what the socket took.
  // The descriptor closes with the last holder.
  c->Shutdown();
}

// The flag and opening_ change under one lock, shared with Attempting: either the attempt sees the
// flag, or this call sees the attempt's socket and shuts it down. Nothing here clears the flag
// again, so later attempts end as well.
void TcpSession::EndAttempts() {
  std::lock_guard lock(handle_mu_);
  attempts_ended_ = true;
  if (opening_) opening_->Shutdown();
}

// The socket is registered before the flag is reported, so that EndAttempts can reach it from now
// on; false tells the dial to give up.
bool TcpSession::Attempting(const std::shared_ptr<Socket>& sock) {
  std::lock_guard lock(handle_mu_);
  opening_ = sock;
  return !attempts_ended_;
}

// The writer is detached under the lock but reset after it is released, so handle_mu_ is not held
// while the writer works.
void TcpSession::ResetWriter() {
  std::shared_ptr<BufWriter> wr;
  {
    std::lock_guard lock(handle_mu_);
    wr = std::move(wr_);
    wr_.reset();
  }
  if (wr) wr->Reset();
}

// Does nothing while a connection is open or when no writer is left. Taking wr_ out under the lock
// means that only one caller gets to retire it here. The hold on the writer must come after
// handle_mu_ is released: a failing Run takes handle_mu_ while it holds the writer, and the
// opposite order could deadlock.
void TcpSession::RetireWriter() {
  std::shared_ptr<BufWriter> wr;
  {
    std::lock_guard lock(handle_mu_);
    if (client_ != nullptr || wr_ == nullptr) return;
    wr = std::move(wr_);
    wr_.reset();
  }
  // Waits for a sender still writing through it; its writes fail at once on the shut socket.
  BufWriter::Held held(*wr);
  Retire(held, wr);
}

// The caller holds the writer. What the writer gives up now is handed on at once; if frames are
// still open, the writer joins draining_ with the present time, from which DrainRetired measures
// how long to wait.
void TcpSession::Retire(BufWriter::Held& held, const std::shared_ptr<BufWriter>& wr) {
  BufWriter::Handed handed = held.Retire();
  if (!handed.done) {
    std::lock_guard lock(handle_mu_);
    draining_.push_back({wr, dateutil::SystemNow()});
  }
  if (config::GetConfig()->ConfFailover.DebugTcpFailoverEnabled) {
    logutil::Infoln("KX174-D-01", "Open retry queue sz=", handed.back.size());
  }
  HandOn(handed);
}

// True while at least one retired writer still has to be watched, so the caller knows to look
// again.
bool TcpSession::CheckDraining() {
  BufWriter::Handed handed = DrainRetired(0, false);
  HandOn(handed);
  return !handed.done;
}

void TcpSession::HandOnEnded() {
  BufWriter::Handed handed = DrainRetired(0, true);
  HandOn(handed);
}

// Asks the retired writers what became of their frames and gathers the answers without handing
// them on; that is left to the caller. The writers are drained from a copy of the list, outside
// handle_mu_. give_up_at is an absolute time, and 0 means there is none.
BufWriter::Handed TcpSession::DrainRetired(int64_t give_up_at, bool ended_closed) {
  std::vector<Draining> all;
  {
    std::lock_guard lock(handle_mu_);
    all = draining_;
  }
  BufWriter::Handed out;
  out.done = true;
  if (all.empty()) return out;
  const int64_t now = dateutil::SystemNow();
  const int64_t limit = config::GetConfig()->TcpSoTimeout;
  std::vector<const BufWriter*> done;
  for (const Draining& d : all) {
    // Whichever limit comes first counts. A writer retired at 1000 with a TcpSoTimeout of 60000 is
    // given up at 61000, but already at 5000 when give_up_at is 5000.
    const bool give_up = now - d.since >= limit || (give_up_at != 0 && now >= give_up_at);
    BufWriter::Handed handed = d.wr->Drain(now, give_up, ended_closed);
    std::move(handed.back.begin(), handed.back.end(), std::back_inserter(out.back));
    std::move(handed.lost.begin(), handed.lost.end(), std::back_inserter(out.lost));
    if (handed.done) done.push_back(d.wr.get());
  }
  std::lock_guard lock(handle_mu_);
  // Removal goes by the writer's identity, since the list may have grown while the lock was free;
  // a writer retired meanwhile stays in it.
  std::erase_if(draining_, [&](const Draining& d) {
    return std::find(done.begin(), done.end(), d.wr.get()) != done.end();
  });
  // Taken from the list as it is now, so such a newcomer also keeps the result from being done.
  out.done = draining_.empty();
  return out;
}

// Ends the session at a stop: flushes, closes, retires the writer and then polls until the retired
// writers are done. What turns out unacknowledged in the polling is returned, not queued again,
// and by is the absolute time at which waiting ends; with 0 only TcpSoTimeout limits it.
std::vector<BufWriter::Element> TcpSession::Finish(int64_t by) {
  {
    // The block matters: the Run must let go of the writer before RetireWriter takes its own hold
    // on it.
    Run run(*this, config::GetConfig(), by);
    if (run.Current()) (void)run.Flush(dateutil::SystemNow());
  }
  // The end of our stream follows what the socket took: the collector reads to it.
  Close();
  RetireWriter();
  std::vector<BufWriter::Element> left;
  for (;;) {
    BufWriter::Handed handed = DrainRetired(by, false);
    std::move(handed.back.begin(), handed.back.end(), std::back_inserter(left));
    std::move(handed.lost.begin(), handed.lost.end(), std::back_inserter(left));
    if (handed.done) return left;
    // No acknowledgement is announced: the peers are looked at every few milliseconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// One configuration serves the whole Run, so a reload cannot change its settings halfway. Without
// a connection held_ stays empty, and sends and flushes return false. by, when not 0, caps the
// write deadlines.
TcpSession::Run::Run(TcpSession& session, std::shared_ptr<const config::Config> conf, int64_t by)
    : s_(session), conf_(std::move(conf)), by_(by) {
  link_ = s_.Snapshot(generation_);
  if (!link_.client || !link_.wr) return;
  // The send lock before the writer's, as every writer of frames takes them.
  if (conf_->NetWriteLockEnabled) send_lock_ = std::unique_lock(internal::SendLock());
  // Waiting for this hold may outlast the connection; callers learn that from Current, which
  // compares the generation taken with the snapshot.
  held_.emplace(*link_.wr);
  // What was acknowledged since the last flush goes back to the pool before the next packs are
  // made: a flush may be a batch of packs away.
  held_->TrimAcked();
}

bool TcpSession::Run::Current() const {
  return link_.client && s_.generation_.load(std::memory_order_acquire) == generation_;
}

// An ordinary write error is dealt with inside SendOn, which retires the writer and closes. Only
// an exception gets past the Guard to CloseIf below; the writer then stays in wr_ until
// RetireWriter collects it.
bool TcpSession::Run::Send(uint8_t flag, std::span<const uint8_t> payload, bool flush,
                           int64_t now) {
  bool sent = false;
  if (logutil::Guard("KX176", " Send Recover ", [&] {
        sent = SendOn(flag, payload, payload.size(), nullptr, flush, nullptr, now);
      })) {
    return sent;
  }
  s_.CloseIf(link_.client.get());
  return false;
}

// The payload is produced during the write, after the header with its length is built, so size has
// to match what make yields. The element goes along so that the writer can keep it until its frame
// is acknowledged.
bool TcpSession::Run::Send(BufWriter::Element& e, size_t size, const BufWriter::Make& make,
                           int64_t now) {
  bool sent = false;
  if (logutil::Guard("KX176", " Send Recover ",
                     [&] { sent = SendOn(e->flag, {}, size, &make, e->flush, &e, now); })) {
    return sent;
  }
  s_.CloseIf(link_.client.get());
  return false;
}

bool TcpSession::Run::Flush(int64_t now) {
  bool flushed = false;
  if (logutil::Guard("KX176", " Send Recover ", [&] { flushed = held_ && FlushOn(now); })) {
    return flushed;
  }
  s_.CloseIf(link_.client.get());
  return false;
}

// With now = 10000 and a timeout of 5000 the deadline is 15000; if by_ is 12000, it is 12000. A
// by_ of 0 sets no cap.
int64_t TcpSession::Run::WriteDeadline(int64_t now) const {
  const int64_t at = now + conf_->TcpSoSendTimeout;
  return by_ != 0 ? std::min(at, by_) : at;
}

bool TcpSession::Run::SendOn(uint8_t flag, std::span<const uint8_t> payload, size_t size,
                             const BufWriter::Make* make, bool flush, BufWriter::Element* e,
                             int64_t now) {
  const config::Config& conf = *conf_;
  // The header carries the length as int32_t, so a longer payload would wrap. The exception
  // reaches the Guard in Send, which closes the connection.
  if (size > static_cast<size_t>(INT32_MAX)) throw korvex::Error("payload too long");
  if (!held_) {
    logutil::Println("KX176-01", " this.client is nil ");
    return false;
  }
  // Identity and keys come from the seal of the snapshot, not from the current security state,
  // which a later handshake may have replaced.
  const auto header = FrameHeader(flag, link_.seal.pcode, link_.seal.oid,
                                  link_.seal.keys->TRANSFER_KEY, static_cast<int32_t>(size));
  // A deadline is a point in time, not a duration, so it has to be set anew for every frame and
  // flush.
  link_.client->SetWriteDeadline(WriteDeadline(now));
  std::string err;
  if (!(make != nullptr ? held_->WriteMade(header, size, *make, e, &err)
                        : held_->Write(header, payload, e, &err))) {
    if (conf.NetWriteLockEnabled) {
      logutil::Println("KX179-0201", " Write Lock Error", err, ",stack=", StackHere());
    } else {
      logutil::Println("KX179-02", " Write Error", err, ",stack=", StackHere());
    }
    Failed();
    return false;
  }
  // Without flush, true means only that the writer took the frame, not that it has left the
  // buffer.
  return !flush || FlushOn(now);
}

bool TcpSession::Run::FlushOn(int64_t now) {
  const config::Config& conf = *conf_;
  link_.client->SetWriteDeadline(WriteDeadline(now));
  std::string err;
  const int64_t n = held_->Flush(&err);
  if (n < 0) {
    logutil::Println("KX179-03", " Flush Error", err, ",stack=", StackHere());
    // What the writer took goes on with it.
    Failed();
    return false;
  }
  CountFlush(conf, n);
  if (conf.DebugTcpSendEnabled || conf.ConfFailover.DebugTcpFailoverEnabled) {
    // The packs kept for a reconnect are those the collector has not acknowledged yet.
    logutil::Infoln("KX174-D-03", "flush=", n, ", retry queue reset sz=", held_->Unacknowledged());
  }
  return true;
}

void TcpSession::Run::Failed() {
  // Before this connection closes: what the writer holds goes on to the next one, or is watched
  // while its collector may still read it.
  s_.Retire(*held_, link_.wr);
  s_.CloseIf(link_.client.get());
}

void TcpSession::WaitForConnection() {
  if (WaitOpen(internal::Stopping)) return;
  // The writer stays: the stop sends or counts what it holds.
  logutil::Infoln("KX211-17-03", "Shutdown net.TcpSession WaitForConnection");
}

// A negative ms waits without a limit. The result is the state of the connection, so false covers
// both a timeout and a stop. stop runs with handle_mu_ held and must not call methods here that
// take it; whoever makes it true has to call Notify.
bool TcpSession::WaitOpen(const std::function<bool()>& stop, int64_t ms) {
  std::unique_lock lock(handle_mu_);
  const auto open = [&] { return client_ != nullptr || stop(); };
  if (ms < 0) {
    state_cv_.wait(lock, open);
  } else {
    state_cv_.wait_for(lock, std::chrono::milliseconds(ms), open);
  }
  return client_ != nullptr;
}

// The counterpart of WaitOpen: true means the connection is still open, whether the time ran out
// or stop ended the wait. A negative ms counts as 0 here and only checks the state.
bool TcpSession::WaitWhileOpen(int64_t ms, const std::function<bool()>& stop) {
  std::unique_lock lock(handle_mu_);
  state_cv_.wait_for(lock, std::chrono::milliseconds(ms < 0 ? 0 : ms),
                     [&] { return client_ == nullptr || stop(); });
  return client_ != nullptr;
}

// A waiter that has just found stop false still holds the mutex until it sleeps. Passing through
// the lock once puts the notification after that moment; otherwise it could fall in between and be
// missed.
void TcpSession::Notify() {
  { std::lock_guard lock(handle_mu_); }
  state_cv_.notify_all();
}

// An empty return has several causes: no connection, a frame for another project code or object
// id, or a failed read. Only the last closes the connection. The socket comes from a snapshot, so
// a close by another thread cannot free it during the read.
TcpReturn TcpSession::Read() {
  uint64_t generation = 0;
  const Link link = Snapshot(generation);
  if (!link.client) return {};
  TcpReturn out;
  const auto read_frame = [&] {
    auto conf = config::GetConfig();
    if (conf->TcpSoTimeout > 0) {
      link.client->SetReadDeadline(dateutil::SystemNow() + conf->TcpSoTimeout);
    } else {
      link.client->SetReadDeadline(0);
    }
    auto in = io::NewDataInputNet(*link.client, READ_MAX);
    const FrameHead h = ReadHead(in);
    if (conf->DebugTcpReadEnabled) {
      logutil::Infoln("KX182-02", "Tcp Receive ", h.src, ", ", h.flag, ", ", h.pcode, ", ", h.oid,
                      ", ", h.key);
    }
    // The payload is read before the identity is compared, so that a frame passed over still
    // leaves the stream at the start of the next one.
    auto data = in.ReadIntBytesLimit(READ_MAX);
    auto& sm = secure::GetSecurityMaster();
    if (h.pcode != sm.PCODE() || h.oid != sm.OID()) return;
    out = TcpReturn{h.flag, std::move(data), h.key};
  };
  const bool read = logutil::Guard(
      "KX183 Read Recover ", "",
      [&] {
        try {
          read_frame();
        } catch (...) {
          // A read this side's own close cut short is no failure: the connection is closed.
          if (link.client->IsShutDown()) return;
          throw;
        }
      },
      logutil::GuardStack::kAfterLineFeed);
  // The Guard reports failure only for an exception that left the lambda, so a read cut short by
  // our own close does not come here.
  if (!read) CloseIf(link.client.get());
  return out;
}

// SessionLock lets one attempt run at a time. Returns true also when a connection is already open,
// and false after a failure, with nothing left half open.
bool TcpSession::open() {
  std::lock_guard lock(internal::SessionLock());
  std::shared_ptr<Socket> opened;
  try {
    // Before the handshake replaces the keys its frames were protected with.
    RetireWriter();
    return openLocked(opened);
  } catch (const std::exception& e) {
    bool ended = false;
    {
      std::lock_guard lock(handle_mu_);
      opening_.reset();
      ended = attempts_ended_;
    }
    // An attempt the stop cut short is no failure: the keeper's shutdown line tells its end.
    if (!ended) logutil::Println("KX172", e.what(), StackOf(e));
    // Until openLocked publishes the socket as client_, Close cannot reach it, so it is shut down
    // here directly.
    if (opened) opened->Shutdown();
    Close();
    return false;
  }
}

// The caller holds SessionLock. sock is an output so that open can shut the socket down when a
// later step throws. The order is fixed: the name settles the identity, the key request carries
// it, and the seal records it with the new keys.
bool TcpSession::openLocked(std::shared_ptr<Socket>& sock) {
  if (isOpen()) return true;
  {
    std::lock_guard lock(handle_mu_);
    if (attempts_ended_) return false;
  }
  auto& sm = secure::GetSecurityMaster();
  if (sm.PCODE() == 0) {
    Close();
    return false;
  }
  // The callback captures this, so the session must outlive its use.
  config::SetDebugCloseTcpFunc([this] { Close(); });
  auto conf = config::GetConfig();
  const auto& hosts = conf->KorvexHost;
  if (hosts.empty()) {
    logutil::Println("KX173-01", "korvex.server.host is not set. value is ", hosts);
    Close();
    return false;
  }
  // Each attempt moves on to the next host: with three hosts, 2 becomes 3 and wraps to 0. The same
  // test brings the index back in range after a reload has shortened the list.
  dest_ = dest_ + 1;
  if (dest_ >= static_cast<int>(hosts.size())) dest_ = 0;

  std::string err;
  bool given_up = false;
  sock = Socket::Dial(hosts[dest_], conf->KorvexPort, conf->TcpConnectionTimeout, &err,
                      [&](const std::shared_ptr<Socket>& s) {
                        given_up = !Attempting(s);
                        return !given_up;
                      });
  if (!sock) {
    {
      std::lock_guard lock(handle_mu_);
      opening_.reset();
      given_up = given_up || attempts_ended_;
    }
    if (!given_up) {
      logutil::Println("KX173", "Connection error, collector not reached: ", err);
    }
    Close();
    return false;
  }
  const std::string local_ip = LocalIpText(sock->LocalAddr());

  // The collector is asked for a name only if none is set in the environment and the reset value
  // differs from the one last handled. That value is taken over even when the exchange failed, so
  // a reconnect does not ask again until the setting changes.
  if (conf->AutoOnameEnabled &&
      korvex::baselib::util::stringutil::Trim(envutil::Get("korvex.oname"), " \t\r\n").empty() &&
      conf->AutoOnameReset != AutoOnameReset) {
    sock->SetDeadline(dateutil::SystemNow() + conf->AutoOnameSoTimeout);
    prepareAutoOnameByServer(*sock, local_ip);
    AutoOnameReset = conf->AutoOnameReset;
  }
  // Has to come before DecideAgentOnameOid, so that the identity is decided without the old
  // variables.
  if (conf->KorvexNameReset != KorvexNameReset) {
    envutil::Unset("korvex.name");
    envutil::Unset("korvex.oname");
    envutil::Unset("korvex.oid");
    KorvexNameReset = conf->KorvexNameReset;
  }
  sm.DecideAgentOnameOid(local_ip);

  // Replaces the deadline of the name exchange and covers both the key request and its reply; 0
  // means no deadline.
  sock->SetDeadline(conf->TcpSoTimeout > 0 ? dateutil::SystemNow() + conf->TcpSoTimeout : 0);
  // The request goes straight to the connection; a failed write shows in the reply read.
  (void)sock->WriteAll(keyReset());
  secure::UpdateNetCypherKey(readKeyReset(*sock));

  auto wr = std::make_shared<BufWriter>(sock, conf->NetWriteBufferSize);
  // The frames of this connection carry the keys and the identity of this handshake.
  const Seal seal{secure::GetSecuritySession(), conf->CypherLevel, sm.PCODE(), sm.OID()};
  {
    std::lock_guard lock(handle_mu_);
    opening_.reset();
    // Checked under the lock that publishes the connection, so an attempt ended during the
    // handshake cannot become the open one. open catches the exception, shuts the socket down and,
    // as the flag is set, logs nothing.
    if (attempts_ended_) throw korvex::Error("connection attempt ended");
    LastConnectedTime = dateutil::SystemNow();
    // These fields and the generation change in one locked step, so Snapshot sees the old
    // connection or the new one, not a mixture.
    wr_ = wr;
    wr_seal_ = seal;
    client_ = sock;
    generation_.fetch_add(1, std::memory_order_release);
  }
  state_cv_.notify_all();
  logutil::Infoln("KX171", "PCODE=", sm.PCODE(), " OID=", sm.OID(), " ONAME=", sm.ONAME());
  logutil::Infoln("KX174", "Net TCP: Connect to ", sock->RemoteAddr());
  return true;
}

void TcpSession::prepareAutoOnameByServer(Socket& conn, const std::string& local_ip) {
  // Any failure ends the exchange: the handshake goes on without a given name.
  try {
    auto conf = config::GetConfig();
    auto& sm = secure::GetSecurityMaster();
    std::string pattern = conf->AutoOnamePrefix.empty() ? "agent" : conf->AutoOnamePrefix;
    // Only a pattern with a brace is expanded, with the local address and host name; other text
    // goes out as it stands.
    if (pattern.find('{') != std::string::npos) {
      korvex::util::oidutil::SetIp(local_ip);
      korvex::util::oidutil::SetParam("hostname",
                                      korvex::baselib::util::iputil::HostName().value_or(""));
      pattern = korvex::util::oidutil::MakeOname(pattern);
    }
    // Read once for both directions: the reply is decrypted exactly when the request was
    // encrypted, and the null check made there also covers the use of cipher for the reply.
    const int32_t level = conf->CypherLevel;
    auto cipher = sm.Cypher();
    io::DataOutputX out;
    out.WriteText(pattern).WriteInt(IpInt(local_ip));
    std::vector<uint8_t> payload = out.TakeByteArray();
    if (level > 0) {
      if (!cipher) throw korvex::Error("no master cipher");
      payload = cipher->Encrypt(payload);
    }
    std::string err;
    // The object id is sent as 0 because it is decided only after this exchange.
    if (!conn.WriteAll(
            Frame(NET_PREPARE_AGENT, sm.PCODE(), 0, level == 128 ? 0x01100000 : 0, payload),
            &err)) {
      return;
    }
    auto in = io::NewDataInputNet(conn, READ_MAX);
    (void)ReadHead(in);
    auto data = in.ReadIntBytesLimit(READ_MAX);
    if (level > 0) data = cipher->Decrypt(data);
    auto din = io::NewDataInputX(data);
    const std::string name = din.ReadText();
    envutil::Set("korvex.oname", name);
    envutil::Set("korvex.autoname", "true");
    logutil::Infoln("TcpPre", "AUTO ONAME : ", name);
  } catch (const std::exception& e) {
    logutil::Println("KX172-01", "AUTO ONAME Error ", e.what());
  }
}

// Builds the key request; the caller sends it. If anything inside throws, the Guard takes the
// exception and the frame comes back empty.
std::vector<uint8_t> TcpSession::keyReset() {
  std::vector<uint8_t> frame;
  (void)logutil::Guard("KX175", "Recover ", [&] {
    auto& sm = secure::GetSecurityMaster();
    // Waiting in slices of a second lets a stop be noticed while the identity is not ready yet.
    while (!sm.WaitForInitFor(1.0)) {
      if (internal::Stopping()) throw korvex::Error("shutdown");
    }
    const int32_t level = config::GetConfig()->CypherLevel;
    io::DataOutputX out;
    out.WriteText(KEY_RESET_GREETING).WriteText(sm.ONAME()).WriteInt(sm.IP());
    std::vector<uint8_t> payload = out.TakeByteArray();
    if (level > 0) {
      auto cipher = sm.Cypher();
      if (!cipher) throw korvex::Error("no master cipher");
      payload = cipher->Encrypt(payload);
    }
    frame = Frame(KeyResetFlag(level), sm.PCODE(), sm.OID(), KeyResetWord(level), payload);
  });
  return frame;
}

// Returns the payload as received. A reply for another identity gives an empty result, while a
// failed read is rethrown with the license key message and ends the attempt in open.
std::vector<uint8_t> TcpSession::readKeyReset(Socket& conn) {
  try {
    auto in = io::NewDataInputNet(conn, KEY_RESET_READ_MAX);
    const FrameHead h = ReadHead(in);
    auto data = in.ReadIntBytesLimit(KEY_RESET_READ_MAX);
    auto& sm = secure::GetSecurityMaster();
    if (h.pcode != sm.PCODE() || h.oid != sm.OID()) return {};
    return data;
  } catch (const std::exception& e) {
    throw korvex::Error(std::string("invalid license key error. ") + e.what() + "\n");
  }
}

}  // namespace korvex::net
