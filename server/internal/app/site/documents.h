// The files of this folder, and the answers that carry them.
#pragma once

#include <string_view>

#include "http/message.h"

namespace parlivox {

inline constexpr std::string_view kHTMLType = "text/html; charset=utf-8";
inline constexpr std::string_view kTextType = "text/plain; charset=utf-8";

// The build defines it. "console.js" is the scripts of console/, joined in name order.
std::string_view siteFile(std::string_view name);

// 200 with content that a cache may keep, but must ask about before each use.
http::Response writeDocument(std::string_view content_type, std::string_view content);

}  // namespace parlivox
