#pragma once

#include <string>

#include "baselib/lang/pack/udp/Fields.h"
#include "baselib/util/urlutil/URLSlot.h"

namespace korvex::baselib::lang::pack::udp {

/// The request of the start and start-end packs, with what Process derives from it.
struct RequestFields {
  /// Sets IsStatic, and IsStaticContents to "1" or "0" (probe side).
  void SetStaticContents(bool b);

  std::string Host;
  std::string Uri;
  std::string Ipaddr;
  std::string UAgent;
  std::string Ref;
  std::string WClientId;
  std::string HttpMethod;
  std::string IsStaticContents;
  korvex::baselib::util::urlutil::URLSlot ServiceURL;  // derived
  korvex::baselib::util::urlutil::URLSlot RefererURL;  // derived
  bool IsStatic = false;                               // derived

 protected:
  struct Limits {
    size_t host, uri, ip, ua, ref, userid;
  };
  static constexpr Limits kUncut = {Fields::kNoLimit, Fields::kNoLimit, Fields::kNoLimit,
                                    Fields::kNoLimit, Fields::kNoLimit, Fields::kNoLimit};

  /// Host, Uri, Ipaddr, UAgent, Ref, WClientId, each cut to its limit on writing.
  void RequestTexts(Fields& f, const Limits& limits);
  /// ServiceURL from Host and Uri, RefererURL from Ref, IsStatic from IsStaticContents.
  void ProcessRequest();
};

}  // namespace korvex::baselib::lang::pack::udp
