#include "extension/fowarder/TcpFowarder.h"

#include "util/logutil/logutil.h"

namespace korvex::extension::fowarder {

std::optional<std::string> TcpFowarder::Listen(int32_t port) {
  korvex::util::logutil::Infoln("KX009-09", "The TCP forwarder is not available in this build",
                                ", port ", port, " stays closed");
  return "the TCP forwarder is not available in this build";
}

Option WithLogger(korvex::baselib::logger::Logger& logger) {
  return [&logger](TcpFowarder& f) { f.Logger = &logger; };
}

std::shared_ptr<TcpFowarder> NewTcpFowarder(std::initializer_list<Option> options) {
  auto fowarder = std::make_shared<TcpFowarder>();
  for (const Option& o : options) o(*fowarder);
  return fowarder;
}

}  // namespace korvex::extension::fowarder
