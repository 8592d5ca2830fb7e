#pragma once

#include "baselib/util/sync/LoopThread.h"
#include "net/TcpSession.h"
#include "net/internal.h"

namespace korvex::net {

/// Opens the session and reopens it after any close; started by the first GetTcpSession.
class ConnectionKeeper {
 public:
  explicit ConnectionKeeper(TcpSession& session);

  void Start() { thread_.Start(); }
  void Stop() { thread_.Stop(); }
  void Join() { thread_.Join(); }
  bool Done() const { return thread_.Done(); }

 private:
  void Step(baselib::util::sync::LoopThread& self);

  TcpSession& session_;
  // On the thread: the code of the shutdown line, by where the stop found the keeper.
  const char* exit_code_ = "KX211-17";
  baselib::util::sync::LoopThread thread_;
};

}  // namespace korvex::net
