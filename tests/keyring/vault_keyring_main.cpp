// The token vault against a real Secret Service. Run only through tests/support/with_keyring.sh,
// which gives this program a private, unlocked GNOME Keyring on a private session bus.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <QCoreApplication>
#include <QThread>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/credential_store.h"
#include "settings/config.h"
#include "settings/token_crypt.h"
#include "settings/token_crypt_detail.h"
#include "temp_env.h"

namespace tolvo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

const std::string kMarker = "keyring:tolvo-daemon:github_token";

struct Run {
  int status;
  std::string out;
};

// Runs a shell command and collects its standard output: secret-tool is the independent
// witness of what the keyring holds.
Run run(const std::string& command) {
  Run r{-1, ""};
  FILE* p = popen(command.c_str(), "r");
  if (!p) return r;
  char buf[256];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int raw = pclose(p);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return r;
}

Run keyring_lookup() {
  return run("secret-tool lookup service tolvo-daemon username github_token");
}

template <class F>
std::string console_of(F&& f) {
  ::testing::internal::CaptureStdout();
  f();
  return ::testing::internal::GetCapturedStdout();
}

class KeyringVaultTest : public ::testing::Test {
 protected:
  void TearDown() override { run("secret-tool clear service tolvo-daemon username github_token"); }
  fs::path file() const { return fs::path(dir.str()) / "tolvo" / "config.json"; }
  std::string stored_token() const { return Json::parse(read_file(file()))["github_token"]; }
  static Settings with_token(const std::string& token) {
    Settings cfg;
    cfg.github_token = token;
    return cfg;
  }

  TempDir dir;
  ScopedEnv xdg{"XDG_CONFIG_HOME", dir.str()};
};

TEST_F(KeyringVaultTest, SettingsFileHoldsOnlyTheMarkerWhileTheKeyringHoldsTheToken) {
  EXPECT_EQ(token_crypt::detail::_active_backend_name(), BACKEND_LIBSECRET);
  EXPECT_TRUE(token_crypt::is_secure());

  const std::string out = console_of([&] {
    const Settings cfg = with_token("ghp_roundTrip1");
    save_settings(cfg);
    EXPECT_EQ(cfg.github_token, "ghp_roundTrip1");
    EXPECT_EQ(stored_token(), kMarker);
    EXPECT_THAT(read_file(file()), Not(HasSubstr("ghp_roundTrip1")));
    EXPECT_EQ(keyring_lookup().out, "ghp_roundTrip1");
    EXPECT_EQ(load_settings().github_token, "ghp_roundTrip1");

    save_settings(with_token("ghp_roundTrip2"));
    EXPECT_EQ(keyring_lookup().out, "ghp_roundTrip2");
    EXPECT_EQ(load_settings().github_token, "ghp_roundTrip2");
    EXPECT_THAT(read_file(file()), Not(HasSubstr("ghp_roundTrip")));

    save_settings(with_token(""));
    EXPECT_EQ(stored_token(), "");
    EXPECT_NE(keyring_lookup().status, 0);  // the entry is gone
    EXPECT_EQ(load_settings().github_token, "");
    save_settings(with_token(""));  // nothing left to delete
  });
  EXPECT_EQ(out, "");
}

TEST_F(KeyringVaultTest, EntryDeletedByTheUserReadsAsNoTokenAndSurvivesRenames) {
  save_settings(with_token("ghp_deleted"));
  ASSERT_EQ(run("secret-tool clear service tolvo-daemon username github_token").status, 0);

  Settings stored = load_settings_stored();
  stored.pending_name = "Lab";
  save_settings(stored);

  const std::string out = console_of([&] {
    EXPECT_EQ(load_settings().github_token, "");
    _commit_pending_rename();
  });
  EXPECT_THAT(out, Not(HasSubstr("[token_crypt]")));
  EXPECT_EQ(load_settings_stored().device_name, "Lab");
  EXPECT_EQ(stored_token(), kMarker);

  // Put back by hand, the entry is found again under the same marker.
  ASSERT_EQ(run("printf %s ghp_byHand | secret-tool store --label=tolvo service tolvo-daemon "
                "username github_token")
                .status,
            0);
  EXPECT_EQ(load_settings().github_token, "ghp_byHand");
}

// A token typed into the settings file by hand, or left in the clear by an older version or a
// keyring that was not running, is in the keyring after the first rename commit.
TEST_F(KeyringVaultTest, ATokenInTheClearIsInTheKeyringAfterTheFirstRenameCommit) {
  for (const std::string stored : {"ghp_handEdited", "plain:ghp_handEdited"}) {
    SCOPED_TRACE(stored);
    run("secret-tool clear service tolvo-daemon username github_token");
    write_file(file(), R"({"github_token": ")" + stored +
                           R"(", "device_name": "Desk", "pending_name": "Lab"})");
    const std::string out = console_of([] { _commit_pending_rename("Lab"); });
    EXPECT_THAT(out, Not(HasSubstr("[token_crypt]")));
    EXPECT_EQ(stored_token(), kMarker);
    EXPECT_THAT(read_file(file()), Not(HasSubstr("ghp_")));
    EXPECT_EQ(keyring_lookup().out, "ghp_handEdited");
    EXPECT_EQ(load_settings_stored().device_name, "Lab");
    EXPECT_EQ(load_settings().github_token, "ghp_handEdited");
  }
}

TEST_F(KeyringVaultTest, WorkerAndUiThreadsUseTheKeyringAtOnce) {
  save_settings(with_token("ghp_a"));
  std::vector<std::string> seen;
  std::thread worker([&] {
    for (int i = 0; i < 25; ++i) seen.push_back(load_settings().github_token);
  });
  for (int i = 0; i < 25; ++i) save_settings(with_token(i % 2 ? "ghp_b" : "ghp_a"));
  worker.join();
  for (const auto& token : seen) EXPECT_TRUE(token == "ghp_a" || token == "ghp_b") << token;
  EXPECT_EQ(stored_token(), kMarker);
  EXPECT_EQ(keyring_lookup().out, "ghp_a");
}

TEST(QtKeychainStore, AnswersOnEveryThreadWhileTheMainThreadIsBusy) {
  auto store = make_qtkeychain_store();
  const std::string service = "tolvo-qtkeychain-test";
  // The main thread goes first; afterwards it blocks in join() and spins no event loop.
  EXPECT_EQ(store->get(service, "u"), std::nullopt);
  store->set(service, "u", "s3cret");
  EXPECT_EQ(store->get(service, "u"), "s3cret");

  std::thread plain([&] {
    EXPECT_EQ(store->get(service, "u"), "s3cret");
    store->set(service, "u", "s3cret-2");
    EXPECT_EQ(store->get(service, "u"), "s3cret-2");
  });
  plain.join();

  std::unique_ptr<QThread> qt_thread(QThread::create([&] {
    EXPECT_TRUE(store->remove(service, "u"));
    EXPECT_EQ(store->get(service, "u"), std::nullopt);
  }));
  qt_thread->start();
  qt_thread->wait();
  // QtKeychain reports deleting a missing entry as success on the Secret Service; what matters
  // is that it is no error.
  EXPECT_NO_THROW(store->remove(service, "u"));
}

}  // namespace
}  // namespace tolvo
