#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QStringList>
#include <QVariantMap>
#include <filesystem>
#include <string>

#include "platform_base/paths.h"
#include "shell/notifier.h"

namespace tolvo {
namespace {

const QString SERVICE = QStringLiteral("org.freedesktop.Notifications");
const QString PATH = QStringLiteral("/org/freedesktop/Notifications");
const QString INTERFACE = QStringLiteral("org.freedesktop.Notifications");

// The bus daemon answers at once; a bus that does not is treated as having no service.
constexpr int BUS_QUERY_MS = 1000;
// A notification service may first have to be started by the bus.
constexpr int NOTIFY_MS = 5000;

// Whether there is a session bus to ask at all. Without one, libdbus would try to start a bus of
// its own for the display (autolaunch), which is no desktop's notification service.
bool session_bus_exists() {
  if (!env_utf8("DBUS_SESSION_BUS_ADDRESS").value_or("").empty()) return true;
  const std::string runtime = env_utf8("XDG_RUNTIME_DIR").value_or("");
  std::error_code ec;
  return !runtime.empty() && std::filesystem::exists(path_from_utf8(runtime) / "bus", ec);
}

// A yes from the bus daemon to one of its own methods, within BUS_QUERY_MS.
QDBusMessage ask_bus(QDBusConnection& bus, const QString& method, const QVariantList& args) {
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
      QStringLiteral("org.freedesktop.DBus"), method);
  call.setArguments(args);
  return bus.call(call, QDBus::Block, BUS_QUERY_MS);
}

// The service runs, or the bus starts it on the first call.
bool service_on_bus(QDBusConnection& bus) {
  const QDBusMessage owner = ask_bus(bus, QStringLiteral("NameHasOwner"), {SERVICE});
  if (owner.type() == QDBusMessage::ReplyMessage && !owner.arguments().isEmpty() &&
      owner.arguments().first().toBool())
    return true;
  const QDBusMessage names = ask_bus(bus, QStringLiteral("ListActivatableNames"), {});
  return names.type() == QDBusMessage::ReplyMessage && !names.arguments().isEmpty() &&
         names.arguments().first().toStringList().contains(SERVICE);
}

class FreedesktopSender : public NoticeSender {
 public:
  explicit FreedesktopSender(std::shared_ptr<NoticeSender> fallback)
      : fallback_(std::move(fallback)) {}

  void send(const Notice& notice) override {
    if (!session_bus_exists()) return fall_back(notice);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !service_on_bus(bus)) return fall_back(notice);
    QDBusMessage call =
        QDBusMessage::createMethodCall(SERVICE, PATH, INTERFACE, QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("tolvo"));
    call << QStringLiteral("Tolvo") << 0u << QString() << QString::fromStdString(notice.summary)
         << QString::fromStdString(notice.body) << QStringList() << hints << -1;
    // Not waited on: the window's timer must not stop for a slow service. A refusal puts the
    // notice on the tray instead.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, NOTIFY_MS));
    std::shared_ptr<NoticeSender> fallback = fallback_;
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [fallback, notice](QDBusPendingCallWatcher* done) {
                       if (done->isError() && fallback) fallback->send(notice);
                       done->deleteLater();
                     });
  }

 private:
  void fall_back(const Notice& notice) {
    if (fallback_) fallback_->send(notice);
  }

  std::shared_ptr<NoticeSender> fallback_;
};

}  // namespace

std::shared_ptr<NoticeSender> make_notice_sender(std::shared_ptr<NoticeSender> fallback) {
  return std::make_shared<FreedesktopSender>(std::move(fallback));
}

}  // namespace tolvo
