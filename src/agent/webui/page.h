// The page: one self-contained HTML document, joined at build time from the parts in this
// folder (markup.html, style/, script/; the order is in CMakeLists.txt) and embedded.
#pragma once

#include <string_view>

namespace orvantis::webui {

// The page text with the "__LOCAL_TOKEN__" placeholders still in it.
std::string_view page_html();

}  // namespace orvantis::webui
