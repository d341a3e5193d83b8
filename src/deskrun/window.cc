#include "deskrun/window.h"

namespace orvantis::deskrun {

std::optional<std::string> run_status_window(const WindowOptions&) { return std::string("未编译窗口组件"); }

}  // namespace orvantis::deskrun
