/*
 * Handles a field in one of three modes: with in_ set it reads, with out_ set it writes, and with
 * neither it frees oversized text buffers. In that last mode the numeric functions do nothing.
 */
#include "baselib/lang/pack/udp/Fields.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "baselib/util/stringutil/stringutil.h"

namespace korvex::baselib::lang::pack::udp {

namespace stringutil = korvex::baselib::util::stringutil;

void Fields::Text(std::string& s, size_t limit) {
  if (in_ != nullptr) {
    s.assign(in_->ReadTextShortLengthView());
    if (long_text_ != nullptr && s.capacity() > kKeptCapacity) *long_text_ = true;
    return;
  }
  if (out_ == nullptr) {
    // Swapping with an empty string gives the buffer back, whereas clear() would normally keep the
    // capacity.
    if (s.capacity() > kKeptCapacity) std::string().swap(s);
    return;
  }
  out_->WriteTextShortLength(stringutil::CutUtf8(s, std::min(limit, kNoLimit)));
}

void Fields::WriteNumber(int64_t v) {
  // An empty text parses back as 0, so zero costs only its count.
  if (v == 0) {
    out_->WriteUShort(0);
    return;
  }
  // The longest value, INT64_MIN, takes 20 characters, so to_chars cannot run out of room.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_->WriteTextShortLength(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

void Fields::Number(int32_t& v) {
  if (in_ != nullptr) {
    v = stringutil::ParseInt32(in_->ReadTextShortLengthView());
  } else if (out_ != nullptr) {
    WriteNumber(v);
  }
}

void Fields::Number(int64_t& v) {
  if (in_ != nullptr) {
    v = stringutil::ParseInt64(in_->ReadTextShortLengthView());
  } else if (out_ != nullptr) {
    WriteNumber(v);
  }
}

void Fields::Binary(int32_t& v) {
  if (in_ != nullptr) {
    v = in_->ReadInt();
  } else if (out_ != nullptr) {
    out_->WriteInt(v);
  }
}

void Fields::Binary(int64_t& v) {
  if (in_ != nullptr) {
    v = in_->ReadLong();
  } else if (out_ != nullptr) {
    out_->WriteLong(v);
  }
}

}  // namespace korvex::baselib::lang::pack::udp
