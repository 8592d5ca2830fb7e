#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "baselib/util/urlutil/URLSlot.h"

// Derivations shared by the records' Process.
namespace korvex::baselib::lang::pack::udp::detail {

namespace urlutil = korvex::baselib::util::urlutil;

/// Sets url to Host + Uri when Uri begins with "/", else Host + "/" + Uri.
void ServiceUrl(const std::string& host, const std::string& uri, urlutil::URLSlot& url);
/// The boolean forms of the static-content text; any other text leaves `flag` as it is.
void ParseStatic(const std::string& text, bool& flag);
/// The connection text rebuilt pair by pair, first split at blanks, then at ";": each key=value
/// pair as its trimmed key, "=" and the last value recorded for that key.
std::string RewritePairs(const std::string& dbc);
/// Masks with "#" the values of password keys (password, pwd, passwd in any letter case) and the
/// password of URL user-info ("user:secret@host"), in place; the rest of the text stays as it is.
void HidePassword(std::string& dbc);
/// Puts "[QUERY TOO LONG]\r\n" before a statement of 32768 bytes or more.
void MarkLongQuery(std::string& sql);
/// An optional sign and digits, clamped to [lo, hi]; anything else is 0.
int64_t ParseClamped(std::string_view text, int64_t lo, int64_t hi);
/// The labelled values of a debug text, joined: ",host=shop,uri=/cart".
std::string Labels(std::initializer_list<std::pair<std::string_view, std::string_view>> labels);

}  // namespace korvex::baselib::lang::pack::udp::detail
