// The inspector page's files, built into the library from this folder
// (index.html, inspector.js, inspector.css) so that
// the page needs nothing from outside and works offline.
#pragma once

#include <string_view>

namespace orv::in_veltra::detail {

std::string_view inspector_page_html() noexcept;
std::string_view inspector_script() noexcept;
std::string_view inspector_styles() noexcept;

}  // namespace orv::in_veltra::detail
