// The credential store through QtKeychain: Windows Credential Manager, the macOS Keychain, and
// the Secret Service or KWallet on Linux.
//
// QtKeychain runs its jobs one at a time through a process-wide queue that lives on the thread
// that first used it, and a job only ends once that thread spins its event loop. Jobs started
// from the worker after the UI thread had used QtKeychain therefore hang whenever the UI thread
// is not in its event loop (as in fallback mode). So every job here runs on one keychain thread
// of our own, and callers on any thread just wait for its answer.
#include <qt6keychain/keychain.h>

#include <QCoreApplication>
#include <QObject>
#include <QThread>
#include <functional>
#include <future>
#include <memory>
#include <mutex>

#include "platform/credential_store.h"
#include "platform/credential_store_internal.h"

namespace tolvo {
namespace {

struct JobResult {
  QKeychain::Error error = QKeychain::NoError;
  QString error_text;
  QString text;
};

std::mutex g_keychain_mutex;           // one job at a time; the shut-down waits for it
QThread* g_keychain_thread = nullptr;  // owned here, ended with the application
QObject* g_keychain_context = nullptr;
bool g_keychain_retired = false;

// Runs while the QCoreApplication is being destroyed. QtKeychain's queue stays bound to the
// ended thread, so the store refuses further work rather than hang.
void stop_keychain_thread() {
  std::lock_guard<std::mutex> lock(g_keychain_mutex);
  if (!g_keychain_thread) return;
  g_keychain_thread->quit();
  g_keychain_thread->wait();
  delete g_keychain_context;
  delete g_keychain_thread;
  g_keychain_context = nullptr;
  g_keychain_thread = nullptr;
  g_keychain_retired = true;
}

// Needs g_keychain_mutex held.
void ensure_keychain_thread() {
  if (g_keychain_retired)
    throw CredentialStoreError("the credential store ended with the application");
  if (g_keychain_thread) return;
  if (!QCoreApplication::instance())
    throw CredentialStoreError("the credential store needs a running Qt application");
  auto thread = std::make_unique<QThread>();
  thread->setObjectName("tolvo-keychain");
  auto context = std::make_unique<QObject>();
  context->moveToThread(thread.get());
  thread->start();
  g_keychain_thread = thread.release();
  g_keychain_context = context.release();
  qAddPostRoutine(stop_keychain_thread);
}

JobResult run_job(const std::function<QKeychain::Job*()>& make_job) {
  std::lock_guard<std::mutex> lock(g_keychain_mutex);
  ensure_keychain_thread();
  auto done = std::make_shared<std::promise<JobResult>>();
  std::future<JobResult> answer = done->get_future();
  QMetaObject::invokeMethod(
      g_keychain_context,
      [done, &make_job] {
        QKeychain::Job* job = make_job();
        job->setAutoDelete(false);
        QObject::connect(job, &QKeychain::Job::finished, job, [done, job] {
          QObject::disconnect(job, &QKeychain::Job::finished, nullptr, nullptr);
          JobResult r;
          r.error = job->error();
          r.error_text = job->errorString();
          if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(job))
            r.text = read->textData();
          job->deleteLater();
          done->set_value(std::move(r));
        });
        job->start();
      },
      Qt::QueuedConnection);
  return answer.get();
}

[[noreturn]] void fail(const JobResult& r) {
  std::string text = r.error_text.toStdString();
  if (text.empty()) text = "keychain error " + std::to_string(static_cast<int>(r.error));
  throw CredentialStoreError(text);
}

class QtKeychainStore : public CredentialStore {
 public:
  std::string backend_name() const override { return detail::qtkeychain_backend_name(); }

  void set(const std::string& service, const std::string& user,
           const std::string& secret) override {
    JobResult r = run_job([&] {
      auto* job = new QKeychain::WritePasswordJob(QString::fromStdString(service));
      job->setKey(QString::fromStdString(user));
      job->setTextData(QString::fromStdString(secret));
      return job;
    });
    if (r.error != QKeychain::NoError) fail(r);
  }

  std::optional<std::string> get(const std::string& service, const std::string& user) override {
    JobResult r = run_job([&] {
      auto* job = new QKeychain::ReadPasswordJob(QString::fromStdString(service));
      job->setKey(QString::fromStdString(user));
      return job;
    });
    if (r.error == QKeychain::EntryNotFound) return std::nullopt;
    if (r.error != QKeychain::NoError) fail(r);
    return r.text.toStdString();
  }

  bool remove(const std::string& service, const std::string& user) override {
    JobResult r = run_job([&] {
      auto* job = new QKeychain::DeletePasswordJob(QString::fromStdString(service));
      job->setKey(QString::fromStdString(user));
      return job;
    });
    if (r.error == QKeychain::EntryNotFound) return false;
    if (r.error != QKeychain::NoError) fail(r);
    return true;
  }
};

}  // namespace

std::shared_ptr<CredentialStore> make_qtkeychain_store() {
  return std::make_shared<QtKeychainStore>();
}

}  // namespace tolvo
