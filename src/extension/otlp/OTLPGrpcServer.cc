#include "extension/otlp/OTLPGrpcServer.h"

#include "lang/conf/conf.h"
#include "util/logutil/logutil.h"

namespace korvex::extension::otlp {

void OTLPGrpcServer::Start() {
  korvex::util::logutil::Infoln("KX009-08", "The OTLP grpc server is not available in this build",
                                ", port ", Port, " stays closed");
}

Option WithServerPort(int32_t port) {
  return [port](OTLPGrpcServer& s) { s.Port = port; };
}

Option WithLogger(korvex::baselib::logger::Logger& logger) {
  return [&logger](OTLPGrpcServer& s) { s.Logger = &logger; };
}

Option WithGzip(bool enabled) {
  return [enabled](OTLPGrpcServer& s) { s.Gzip = enabled; };
}

std::shared_ptr<OTLPGrpcServer> NewOTLPGrpcServer(std::initializer_list<Option> options) {
  auto server = std::make_shared<OTLPGrpcServer>();
  for (const Option& o : options) o(*server);
  korvex::lang::conf::AddConfObserver("ExtensionOTLP", server);
  return server;
}

}  // namespace korvex::extension::otlp
