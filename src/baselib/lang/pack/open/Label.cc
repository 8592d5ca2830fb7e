/*
 * Reads a label's texts in the order Write puts them and derives its id.
 */
#include "baselib/lang/pack/open/Label.h"

#include "baselib/util/hash/hash.h"

namespace korvex::baselib::lang::pack::open {

Label Label::ReadStatic(io::DataInputX& in) {
  Label l;
  l.Key = in.ReadText();
  l.Value = in.ReadText();
  return l;
}

int64_t Label::ID() {
  // Changing Key or Value after a non-zero id leaves that id standing.
  if (id_ != 0) return id_;
  namespace hash = korvex::baselib::util::hash;
  id_ = static_cast<int64_t>(hash::HashStr(Key)) ^ static_cast<int64_t>(hash::HashStr(Value));
  return id_;
}

}  // namespace korvex::baselib::lang::pack::open
