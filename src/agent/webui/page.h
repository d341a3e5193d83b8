// The page: one self-contained HTML document (page.html), embedded at build time.
#pragma once

#include <string_view>

namespace orvantis::webui {

// The page text with the "__LOCAL_TOKEN__" placeholders still in it.
std::string_view page_html();

}  // namespace orvantis::webui
