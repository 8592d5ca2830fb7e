/*
 * Renders a tagged log record as comma-separated text, starting with the unlabelled header.
 */
#include "baselib/lang/pack/TagLogPack.h"

namespace korvex::baselib::lang::pack {

std::string TagLogPack::ToString() const {
  return AbstractPack::ToString() + ",category=" + Category + ",tags=" + Tags.ToString() +
         ",fields=" + Fields.ToString();
}

}  // namespace korvex::baselib::lang::pack
