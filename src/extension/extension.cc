#include "extension/extension.h"

#include "util/logutil/logutil.h"

namespace korvex::extension {

void StartUdp() {
  korvex::util::logutil::Infoln("KX009-02",
                                "Application receivers are not available in this build");
}

void SendUdpSession(int32_t, int64_t, std::span<const int64_t>) {}

}  // namespace korvex::extension
