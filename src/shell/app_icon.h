#pragma once

#include <QIcon>

namespace tolvo {

// The application and tray icon: the shipped artwork when it can be loaded, else a drawn one.
QIcon _make_app_icon();

}  // namespace tolvo
