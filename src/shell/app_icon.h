#pragma once

#include <QIcon>
#include <QImage>
#include <string>
#include <vector>

namespace tolvo {

// The application and tray icon: the shipped artwork when it can be loaded, else a drawn one.
QIcon _make_app_icon();

// The first of `files` that exists and loads into a non-empty image, scaled to 256 x 256
// (aspect kept, smooth); a null image when none does.
QImage _load_icon_image(const std::vector<std::string>& files);

// The drawn stand-in: three TERRA strokes on a transparent 64 x 64 image.
QImage _drawn_icon_image();

}  // namespace tolvo
