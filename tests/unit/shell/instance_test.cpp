// One window per user: a second start and the running daemon over a real local socket, and the
// message box of a start that has no Claude Code login.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMessageBox>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "qt_app.h"
#include "shell/instance.h"
#include "shell/start_up_problem.h"
#include "temp_env.h"

namespace tolvo {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Asks at `name` from a thread of its own, as a second process would, while this thread's event
// loop serves the peer. Ends the loop when the answer is in (or after a guard).
bool ask_while_serving(const std::string& name) {
  std::atomic<bool> answered{false};
  std::unique_ptr<QThread> asker(
      QThread::create([&] { answered = ask_running_instance_to_show(name); }));
  QObject::connect(asker.get(), &QThread::finished, qApp, [] { QCoreApplication::exit(0); });
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(1); });
  guard.start(30000);  // only matters when the ask never ends
  asker->start();
  EXPECT_EQ(QApplication::exec(), 0) << "the ask did not end";
  asker->wait();
  return answered;
}

// A socket file that nobody listens on, as a daemon that crashed leaves it.
void leave_stale_socket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

TEST(InstanceSocket, OnlyARunningDaemonThatShowsItsWindowCountsAsAnswered) {
  struct Peer {
    const char* name;
    std::function<std::unique_ptr<QObject>(const std::string& socket, int& shows)> start;
    bool answered;
    int shows;
  };
  const Peer peers[] = {
      {"nobody listens", [](const std::string&, int&) { return nullptr; }, false, 0},
      {"a daemon listens",
       [](const std::string& socket, int& shows) {
         auto server = std::make_unique<InstanceServer>([&shows] { ++shows; });
         EXPECT_TRUE(server->listen(socket));
         return std::unique_ptr<QObject>(std::move(server));
       },
       true, 1},
      // Hung, or on its way out: the connection is taken, no answer comes.
      {"a daemon that never answers",
       [](const std::string& socket, int&) {
         auto server = std::make_unique<QLocalServer>();
         EXPECT_TRUE(server->listen(QString::fromStdString(socket)));
         return std::unique_ptr<QObject>(std::move(server));
       },
       false, 0},
      {"something else answering",
       [](const std::string& socket, int&) {
         auto server = std::make_unique<QLocalServer>();
         EXPECT_TRUE(server->listen(QString::fromStdString(socket)));
         QLocalServer* s = server.get();
         QObject::connect(s, &QLocalServer::newConnection, s, [s] {
           QLocalSocket* client = s->nextPendingConnection();
           QObject::connect(client, &QLocalSocket::readyRead, client, [client] {
             client->readAll();
             client->write("no\n");
             client->flush();
           });
         });
         return std::unique_ptr<QObject>(std::move(server));
       },
       false, 0},
  };
  for (const auto& peer : peers) {
    SCOPED_TRACE(peer.name);
    testing::TempDir dir;
    const std::string socket = dir.str() + "/tolvo.sock";
    int shows = 0;
    std::unique_ptr<QObject> running = peer.start(socket, shows);
    EXPECT_EQ(ask_while_serving(socket), peer.answered);
    EXPECT_EQ(shows, peer.shows);
  }
}

// A crashed run's socket file is taken over; a running daemon's is not, even when it is hung.
TEST(InstanceSocket, ALeftOverSocketIsTakenOverButALiveOneIsNot) {
  testing::TempDir dir;
  const std::string socket = dir.str() + "/tolvo.sock";
  leave_stale_socket(socket);
  int first_shows = 0, beside_shows = 0;
  InstanceServer first([&first_shows] { ++first_shows; });
  ASSERT_TRUE(first.listen(socket));
  EXPECT_TRUE(ask_while_serving(socket));
  InstanceServer beside([&beside_shows] { ++beside_shows; });
  EXPECT_FALSE(beside.listen(socket));
  EXPECT_TRUE(ask_while_serving(socket));  // still the first, for every later start
  EXPECT_EQ(first_shows, 2);
  EXPECT_EQ(beside_shows, 0);

  QLocalServer hung;  // takes connections, never answers
  const std::string hung_socket = dir.str() + "/hung.sock";
  ASSERT_TRUE(hung.listen(QString::fromStdString(hung_socket)));
  EXPECT_FALSE(InstanceServer([] {}).listen(hung_socket));
}

TEST(CredentialsProblemBox, NamesTheFileTheReasonAndTheFix) {
  const CredentialsProblem problem{"/home/ada/.claude/.credentials.json",
                                   "No accessToken in credentials file"};
  std::unique_ptr<QMessageBox> box = make_credentials_problem_box(problem);
  EXPECT_EQ(box->windowTitle(), "Tolvo — cannot start");
  EXPECT_EQ(box->icon(), QMessageBox::Critical);
  const std::string text = box->text().toStdString();
  EXPECT_THAT(text, HasSubstr("File: /home/ada/.claude/.credentials.json\n"));
  EXPECT_THAT(text, HasSubstr("Reason: No accessToken in credentials file\n"));
  EXPECT_THAT(text, HasSubstr("run `claude` and log in, or start with --demo"));
}

// Shown, the box holds start-up until it is answered, or until an interrupt ends the loop.
TEST(CredentialsProblemBox, ShowsUntilTheLoopIsToldToEnd) {
  QString shown_text;
  QTimer::singleShot(50, qApp, [&] {
    for (QWidget* top : QApplication::topLevelWidgets()) {
      if (auto* box = qobject_cast<QMessageBox*>(top); box && box->isVisible())
        shown_text = box->text();
    }
    QCoreApplication::exit(0);  // what the interrupt watcher does
  });
  show_credentials_problem({"/tmp/x/.credentials.json", "Credentials not found at /tmp/x"});
  EXPECT_THAT(shown_text.toStdString(), HasSubstr("File: /tmp/x/.credentials.json"));
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (qobject_cast<QMessageBox*>(top)) {
      EXPECT_FALSE(top->isVisible());
    }
  }
}

}  // namespace
}  // namespace tolvo
