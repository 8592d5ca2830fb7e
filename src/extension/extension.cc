/*
 * Holds the process's two application sessions and sends text requests through them. GetUdpSession
 * and GetUnixSession create and start a session on first use, while the send functions and
 * ClientCount only look at the published pointers and never create one. A request sent before its
 * session exists is therefore dropped without an error. SendSession and ClientCount read the
 * configuration on each call to choose between unix and UDP.
 */
#include "extension/extension.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "agent/config/config.h"
#include "lang/conf/conf.h"

namespace korvex::extension {

namespace {
namespace config = korvex::agent::config;

// Atomic because senders read the pointers without the mutexes of the getters; null until the
// first getter call.
std::atomic<UdpSession*> udp_session{nullptr};
std::atomic<UnixSession*> unix_session{nullptr};

// The UDP session's observer: its settings are read once, so a reload changes nothing.
class UdpSessionObserver final : public korvex::lang::conf::Runnable {
 public:
  void Run() override {}
};

void AppendDecimal(std::string& out, int64_t v) {
  // The longest value, -9223372036854775808, takes 20 characters and the closing zero, so 24 bytes
  // never truncate.
  char buf[24];
  const int n = std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
  out.append(buf, static_cast<size_t>(n));
}

}  // namespace

// Command 3, request 7 and arguments 10 and 20 give "3,7,10 20 ", closing blank included; without
// arguments the text is "3,7,".
std::string RequestText(int32_t cmd, int64_t request, std::span<const int64_t> args) {
  std::string text;
  // Each argument needs at most 20 characters and a blank, hence 21. This is only a hint: a longer
  // head makes the string grow.
  text.reserve(24 + args.size() * 21);
  AppendDecimal(text, cmd);
  text += ',';
  AppendDecimal(text, request);
  text += ',';
  for (int64_t a : args) {
    AppendDecimal(text, a);
    text += ' ';
  }
  return text;
}

UdpSession& GetUdpSession() {
  static std::mutex mu;
  // Held through creation, so two first callers at once get the same session and its socket is
  // opened for one only.
  std::lock_guard lock(mu);
  if (UdpSession* s = udp_session.load()) return *s;
  const auto conf = config::GetConfig();
  auto* s = new UdpSession({.Host = conf->NetUdpHost,
                            .Port = conf->NetUdpPort,
                            .ReadBytes = conf->NetUdpReadBytes,
                            .PortInUse = [](const std::string&) {
                              // Another agent serves this host's applications.
                              std::fflush(nullptr);
                              // _Exit runs no destructors or exit handlers and need not flush
                              // stdio, hence the fflush before it.
                              std::_Exit(0);
                            }});
  korvex::lang::conf::AddConfObserver("UdpSession", std::make_shared<UdpSessionObserver>());
  udp_session.store(s);
  s->Start();
  return *s;
}

UnixSession& GetUnixSession() {
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (UnixSession* s = unix_session.load()) return *s;
  const auto conf = config::GetConfig();
  auto* s = new UnixSession({.Home = config::GetKorvexHome(),
                             .Name = conf->UnixSocket,
                             .ReadBytes = conf->NetUdpReadBytes,
                             .Group = conf->ShmGroup});
  // Published before Start, so a sender may already find the session while it is starting.
  unix_session.store(s);
  s->Start();
  return *s;
}

void SendSession(int32_t cmd, int64_t request, std::span<const int64_t> args) {
  if (config::GetConfig()->UnixSocketEnabled) {
    SendUnixSession(cmd, request, args);
  } else {
    SendUdpSession(cmd, request, args);
  }
}

void SendUdpSession(int32_t cmd, int64_t request, std::span<const int64_t> args) {
  if (UdpSession* s = udp_session.load()) s->SendAll(RequestText(cmd, request, args));
}

void SendUnixSession(int32_t cmd, int64_t request, std::span<const int64_t> args) {
  if (UnixSession* s = unix_session.load()) s->SendAll(RequestText(cmd, request, args));
}

int32_t ClientCount() {
  const DatagramSession* s = nullptr;
  if (config::GetConfig()->UnixSocketEnabled) {
    s = unix_session.load();
  } else {
    s = udp_session.load();
  }
  return s == nullptr ? 0 : static_cast<int32_t>(s->Clients().Size());
}

korvex::baselib::util::sync::Channel<ActiveStats>& ActiveStatsChan() {
  // Never destroyed: receivers and the counter task use it until the process ends.
  static auto* chan = new korvex::baselib::util::sync::Channel<ActiveStats>(100);
  return *chan;
}

}  // namespace korvex::extension
