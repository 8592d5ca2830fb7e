#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "baselib/util/urlutil/URL.h"

// Derivations shared by the records' Process.
namespace korvex::baselib::lang::pack::udp::detail {

namespace urlutil = korvex::baselib::util::urlutil;

/// Host + Uri when Uri begins with "/", else Host + "/" + Uri.
urlutil::URL ServiceUrl(const std::string& host, const std::string& uri);
/// The boolean forms of the static-content text; any other text leaves `flag` as it is.
void ParseStatic(const std::string& text, bool& flag);
/// Masks the values of password keys (password, pwd, passwd in any letter case) of key=value
/// pairs separated by blanks, ";" or "&" (URL queries), and the password of URL user-info
/// ("user:secret@host").
std::string HidePassword(const std::string& dbc);
/// Puts "[QUERY TOO LONG]\r\n" before a statement of 32768 bytes or more.
void MarkLongQuery(std::string& sql);
/// The labelled values of a debug text, joined: ",host=shop,uri=/cart".
std::string Labels(std::initializer_list<std::pair<std::string_view, std::string_view>> labels);

}  // namespace korvex::baselib::lang::pack::udp::detail
