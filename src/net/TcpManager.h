#pragma once

#include "lang/conf/Runnable.h"

namespace korvex::net {

/// Observer "TcpManager": applies net_send_queue1_size and net_send_queue2_size to the send
/// queue after a reload.
class TcpManager : public korvex::lang::conf::Runnable {
 public:
  void Run() override;
};

}  // namespace korvex::net
