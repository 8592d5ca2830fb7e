/*
 * Renders a tagged sample as text: the header first, then category, tags and data inside brackets.
 */
#include "baselib/lang/pack/TagCountPack.h"

namespace korvex::baselib::lang::pack {

std::string TagCountPack::ToString() const {
  return detail::LineText({AbstractPack::ToString(), " [Category=", Category,
                           ", tags=", Tags.ToString(), ", data=", Data.ToString(), "]"});
}

}  // namespace korvex::baselib::lang::pack
