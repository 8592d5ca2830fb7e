#pragma once

#include "net/TcpSession.h"
#include "net/internal.h"

namespace korvex::net {

/// Opens the session and reopens it after any close; started by the first GetTcpSession.
class ConnectionKeeper : public internal::Thread {
 public:
  explicit ConnectionKeeper(TcpSession& session) : session_(session) {}

 protected:
  void Run() override;

 private:
  void Shutdown(const char* code);

  TcpSession& session_;
};

}  // namespace korvex::net
