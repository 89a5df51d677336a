/*
 * Builds the application icon from the first usable image file, or from a drawing when no file can
 * be used. File images are scaled to fit 256 x 256, while the drawn fallback stays at 64 x 64.
 */
#include "shell/app_icon.h"

#include <QColor>
#include <QImageReader>
#include <QPainter>
#include <QPen>
#include <QPixmap>
#include <algorithm>
#include <filesystem>

#include "platform_base/paths.h"
#include "settings/config.h"
#include "shell/app_icon_detail.h"
#include "shell/style.h"

namespace tolvo {
namespace {

// An .ico holds one picture per size; the largest scales best to 256 x 256.
QImage largest_frame(const std::string& file) {
  QImageReader reader(QString::fromStdString(file));
  QImage best;
  // Qt reports 0 when a format cannot count its images, so at least one read is still tried.
  const int count = std::max(1, reader.imageCount());
  for (int i = 0; i < count; ++i) {
    if (i > 0 && !reader.jumpToImage(i)) break;
    QImage frame = reader.read();
    if (frame.isNull()) continue;
    // Compares by area; among equal sizes the earlier frame stays.
    if (best.isNull() || frame.width() * frame.height() > best.width() * best.height())
      best = frame;
  }
  return best;
}

}  // namespace

QImage detail::load_icon_image(const std::vector<std::string>& files) {
  for (const auto& file : files) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) continue;
    QImage image = largest_frame(file);
    if (image.isNull() || image.width() == 0 || image.height() == 0) continue;
    // The proportions are kept, so a 128 x 64 picture becomes 256 x 128.
    return image.scaled(256, 256, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  }
  return QImage();
}

QImage detail::drawn_icon_image() {
  QImage image(64, 64, QImage::Format_ARGB32_Premultiplied);
  // A new QImage has uninitialised pixels, so it must be filled before drawing.
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  // The round pen reaches 5 pixels past each end point: the strokes span 3 to 61 vertically and
  // fit the canvas.
  painter.setPen(QPen(QColor(TERRA), 10, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.drawLine(QPointF(32, 8), QPointF(10, 56));
  painter.drawLine(QPointF(32, 8), QPointF(54, 56));
  painter.drawLine(QPointF(20, 38), QPointF(44, 38));
  painter.end();
  return image;
}

QIcon _make_app_icon() {
  QImage image = detail::load_icon_image(
      {resource_path({"assets", "tolvo.ico"}), resource_path({"assets", "img", "happy.png"})});
  if (image.isNull()) image = detail::drawn_icon_image();
  // QPixmap needs a running QGuiApplication, so call this only after that exists.
  return QIcon(QPixmap::fromImage(image));
}

}  // namespace tolvo
