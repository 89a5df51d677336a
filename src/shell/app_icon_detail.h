#pragma once

// The two ways to the application icon, for app_icon.cpp and its tests only.

#include <QImage>
#include <string>
#include <vector>

namespace tolvo::detail {

// The first of `files` that exists and loads into a non-empty image, scaled to 256 x 256
// (aspect kept, smooth); a null image when none does.
QImage load_icon_image(const std::vector<std::string>& files);

// The drawn stand-in: three TERRA strokes on a transparent 64 x 64 image.
QImage drawn_icon_image();

}  // namespace tolvo::detail
