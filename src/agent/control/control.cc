#include "agent/control/control.h"

#include <memory>
#include <mutex>

#include "agent/config/config.h"
#include "agent/control/ControlHandler.h"
#include "lang/conf/conf.h"

namespace korvex::agent::control {

namespace {

struct Module {
  std::mutex mu;
  bool start = false;                       // guarded by mu
  std::shared_ptr<ControlHandler> handler;  // guarded by mu
};

// Never destroyed: the thread may still run while the process exits.
Module& M() {
  static Module* m = new Module;
  return *m;
}

}  // namespace

void InitControlHandler() {
  if (agent::config::GetConfig()->Shutdown) return;
  Module& m = M();
  std::lock_guard lock(m.mu);
  if (m.start) return;
  m.start = true;
  m.handler = std::make_shared<ControlHandler>();
  korvex::lang::conf::AddConfObserver("ControlHandler", m.handler);
  m.handler->Start();
}

void ResetForTest() {
  Module& m = M();
  std::shared_ptr<ControlHandler> handler;
  {
    std::lock_guard lock(m.mu);
    handler = std::move(m.handler);
    m.start = false;
  }
  if (handler) {
    handler->Cancel();
    handler->Join();
  }
}

}  // namespace korvex::agent::control
