/*
 * Passes a one-line request and a one-line answer over a local socket, so a second start can bring
 * up the first one's window. The asking side blocks, spending one time budget on connecting,
 * writing and reading. The listening side runs on Qt signals: listen claims the name, then
 * serve_next prepares each waiting connection.
 */
#include "shell/instance.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>
#include <memory>
#include <utility>

namespace tolvo {
namespace {

// One line each way; anything longer is not ours.
const QByteArray SHOW_REQUEST = "show\n";
const QByteArray SHOW_ANSWER = "shown\n";
constexpr qint64 MAX_LINE_BYTES = 64;
// A client that does not finish its request in this time is dropped.
constexpr int CLIENT_TIMEOUT_MS = 2000;
// A listening daemon takes a connection at once, even when it is too busy to answer.
constexpr int LIVE_PROBE_TIMEOUT_MS = 200;

// Stops at 0 because Qt's wait calls take -1 as no limit: of 1000 ms, 300 elapsed leaves 700, and
// 1200 elapsed leaves 0.
int ms_left(const QElapsedTimer& clock, std::chrono::milliseconds limit) {
  const qint64 left = limit.count() - clock.elapsed();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

bool ask_running_instance_to_show(const std::string& socket_name, std::chrono::milliseconds limit) {
  QElapsedTimer clock;
  clock.start();
  QLocalSocket socket;
  socket.connectToServer(QString::fromStdString(socket_name));
  if (!socket.waitForConnected(ms_left(clock, limit))) return false;
  socket.write(SHOW_REQUEST);
  if (!socket.waitForBytesWritten(ms_left(clock, limit))) return false;
  QByteArray answer;
  while (!answer.contains('\n') && answer.size() < MAX_LINE_BYTES) {
    const int left = ms_left(clock, limit);
    if (left == 0 || !socket.waitForReadyRead(left)) return false;
    answer += socket.read(MAX_LINE_BYTES - answer.size());
  }
  return answer == SHOW_ANSWER;
}

InstanceServer::InstanceServer(std::function<void()> show, QObject* parent)
    : QObject(parent), show_(std::move(show)), server_(new QLocalServer(this)) {
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  server_->setMaxPendingConnections(4);
  connect(server_, &QLocalServer::newConnection, this, [this] { serve_next(); });
}

bool InstanceServer::listen(const std::string& socket_name) {
  const QString name = QString::fromStdString(socket_name);
  {
    // Probing comes first because on Windows a second server can listen on the same pipe name
    // without an error.
    QLocalSocket probe;
    probe.connectToServer(name);
    if (probe.waitForConnected(LIVE_PROBE_TIMEOUT_MS)) return false;  // a daemon is there
  }
  if (server_->listen(name)) return true;
  if (server_->serverError() != QAbstractSocket::AddressInUseError) return false;
  QLocalServer::removeServer(name);  // nobody answered on it: a crashed run's leftover
  return server_->listen(name);
}

void InstanceServer::serve_next() {
  while (QLocalSocket* client = server_->nextPendingConnection()) {
    connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
    // With the client as context, the timer is dropped if the client is deleted first.
    QTimer::singleShot(CLIENT_TIMEOUT_MS, client, [client] {
      client->abort();
      client->deleteLater();
    });
    // Shared across readyRead calls, since a request may arrive in pieces.
    auto request = std::make_shared<QByteArray>();
    connect(client, &QLocalSocket::readyRead, this, [this, client, request] {
      *request += client->read(MAX_LINE_BYTES - request->size());
      // At 64 bytes without a newline the request falls through, matches nothing and is
      // disconnected unanswered.
      if (!request->contains('\n') && request->size() < MAX_LINE_BYTES) return;
      if (*request == SHOW_REQUEST) {
        // Runs before the answer is written, so the asker hears back only after the callback
        // returned.
        show_();
        client->write(SHOW_ANSWER);
        client->flush();
      }
      client->disconnectFromServer();
    });
  }
}

}  // namespace tolvo
