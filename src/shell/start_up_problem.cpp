#include "shell/start_up_problem.h"

#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QTimer>

#include "shell/app_icon.h"
#include "shell/style.h"
#include "shell/tray_detail.h"

namespace tolvo {

QString credentials_problem_text(const CredentialsProblem& problem) {
  return QStringLiteral(
             "Tolvo cannot start: there is no usable Claude Code login.\n\n"
             "File: %1\nReason: %2\n\nTo fix it: %3.")
      .arg(QString::fromStdString(problem.file), QString::fromStdString(problem.reason),
           QString::fromUtf8(CREDENTIALS_FIX));
}

std::unique_ptr<QMessageBox> make_credentials_problem_box(const CredentialsProblem& problem) {
  auto box =
      std::make_unique<QMessageBox>(QMessageBox::Critical, QStringLiteral("Tolvo — cannot start"),
                                    credentials_problem_text(problem), QMessageBox::Ok);
  box->setWindowIcon(_make_app_icon());
  // The application's labels are light on dark: the box takes the window's dark background.
  box->setStyleSheet(QStringLiteral("QMessageBox { background-color: %1; }").arg(BG_DARK));
  box->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return box;
}

void show_credentials_problem(const CredentialsProblem& problem) {
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
  detail::prepare_application();
  std::unique_ptr<QMessageBox> box = make_credentials_problem_box(problem);
  QEventLoop loop;
  QObject::connect(box.get(), &QMessageBox::finished, &loop, &QEventLoop::quit);
  QTimer::singleShot(START_UP_PROBLEM_TIMEOUT, &loop, &QEventLoop::quit);
  box->show();
  box->raise();
  box->activateWindow();
  loop.exec();
}

}  // namespace tolvo
