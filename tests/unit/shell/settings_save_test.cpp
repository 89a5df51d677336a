#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QStringList>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>

#include "core/log.h"
#include "gated_store.h"
#include "hooks/claude_hook_settings.h"
#include "platform/ble_central.h"
#include "platform/credential_store.h"
#include "qt_app.h"
#include "settings/config.h"
#include "shell/main_window.h"
#include "shell/style.h"
#include "temp_env.h"
#include "win_test_access.h"

namespace tolvo {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

class SaveTest : public ::testing::Test {
 protected:
  void SetUp() override { drain_log_queue(LOG_QUEUE_CAPACITY); }

  testing::TempDir home;
  testing::ScopedEnv home_env{"HOME", home.str()};
  testing::ScopedEnv xdg_env{"XDG_CONFIG_HOME", (home.path() / "config").string()};
  Event stop;
  std::vector<Json> saves;
  std::vector<bool> autostart_calls;

  // Stores `changes` as the settings file, as a hand edit leaves it: the keys it does not name
  // read as their defaults.
  void store(const Json& changes) { testing::write_file(config_path(), changes.dump(2)); }

  AutostartOps unsupported() {
    return {[] { return false; }, [] { return false; },
            [this](bool on) {
              autostart_calls.push_back(on);
              return true;
            }};
  }

  std::unique_ptr<Win> window() { return window(unsupported()); }
  std::unique_ptr<Win> window(AutostartOps ops) {
    return std::make_unique<Win>(
        [this](const Settings& cfg) { saves.push_back(window_record_of(cfg)); }, &stop,
        std::move(ops));
  }

  Json file() { return Json::parse(testing::read_file(config_path())); }

  // The "[ui] …" lines the window shows, after the drain has moved them into the log view.
  static QStringList ui_lines(Win& w) {
    ui_of(w).drain();
    QStringList out;
    for (const QString& line : ui_of(w).log_view->toPlainText().split(QLatin1Char('\n')))
      if (line.startsWith(QStringLiteral("[ui] "))) out << line;
    return out;
  }
};

TEST_F(SaveTest, WritesEveryKeyInSaveOrderAndHandsTheSameRecordToTheCallback) {
  auto w = window();
  ui_of(*w).ed_token->setText(QStringLiteral("  ghp_secret  "));
  ui_of(*w).btn_save->click();

  const Json written = file();
  std::vector<std::string> keys;
  for (auto& [key, value] : written.items()) keys.push_back(key);
  EXPECT_THAT(keys,
              ElementsAre("github_token", "copilot_org", "copilot_enterprise", "copilot_allowance",
                          "brightness", "transport", "poll_interval", "power_save", "enabled_apps",
                          "device_name", "pending_name", "today_show_cost", "today_show_cache",
                          "remote_claude_hosts", "ci_focus_fail", "ci_focus_action",
                          "ci_focus_success", "notifications", "notice_thresholds"));
  ASSERT_EQ(saves.size(), 1u);
  std::vector<std::string> callback_keys;
  for (auto& [key, value] : saves[0].items()) callback_keys.push_back(key);
  EXPECT_EQ(callback_keys, keys);
  EXPECT_EQ(saves[0]["github_token"], "ghp_secret");  // the callback gets the token in clear
  EXPECT_THAT(ui_lines(*w), ElementsAre("[ui] settings saved"));
}

// The window's own lines never reach standard output, and follow what the callback logged.
TEST_F(SaveTest, UiLinesStayInTheWindowAfterTheCallbacksLines) {
  Win w([](const Settings&) { log("Settings saved: from the callback"); }, &stop, unsupported());
  ui_of(w).ed_name->setText(QStringLiteral("Lab"));
  ::testing::internal::CaptureStdout();
  ui_of(w).btn_save->click();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, ::testing::EndsWith("] Settings saved: from the callback\n"));
  EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("[ui]")));
  ui_of(w).drain();
  const QStringList view = ui_of(w).log_view->toPlainText().split(QLatin1Char('\n'));
  ASSERT_EQ(view.size(), 3);
  EXPECT_EQ(view[0], "[ui] rename to 'Lab' queued — applies on the next connect");
  EXPECT_TRUE(view[1].endsWith("] Settings saved: from the callback"));
  EXPECT_EQ(view[2], "[ui] settings saved");
}

// Every widget starts from the stored value, and a Save without edits writes the same values.
TEST_F(SaveTest, StoredValuesRoundTripThroughTheWindow) {
  Json stored = {{"github_token", "tok"},
                 {"copilot_org", "acme"},
                 {"copilot_enterprise", "acme-ent"},
                 {"copilot_allowance", 4500},
                 {"brightness", 40},
                 {"transport", "usb"},
                 {"poll_interval", 120},
                 {"power_save", true},
                 {"enabled_apps", {"today", "usage", "copilot"}},
                 {"ci_focus_success", true},
                 {"ci_focus_fail", false},
                 {"ci_focus_action", false},
                 {"device_name", "Desk"},
                 {"pending_name", ""},
                 {"today_show_cost", false},
                 {"today_show_cache", false},
                 {"remote_claude_hosts", {"devbox", "gpu"}},
                 {"notifications", false},
                 {"notice_thresholds", {50, 90}}};
  store(stored);
  auto w = window();
  EXPECT_TRUE(ui_of(*w).rb_usb->isChecked());
  EXPECT_EQ(ui_of(*w).ed_name->text(), "Desk");
  EXPECT_EQ(ui_of(*w).cb_interval->currentText(), "2 minutes");
  EXPECT_EQ(ui_of(*w).lbl_bright->text(), "40 %");
  EXPECT_EQ(ui_of(*w).ed_remote_hosts->text(), "devbox, gpu");
  EXPECT_EQ(ui_of(*w).sp_copilot_allowance->value(), 4500);
  EXPECT_FALSE(ui_of(*w).chk_apps.at("github")->isChecked());
  EXPECT_FALSE(ui_of(*w).chk_notifications->isChecked());
  EXPECT_FALSE(ui_of(*w).ed_notice_thresholds->isEnabled());
  EXPECT_EQ(ui_of(*w).ed_notice_thresholds->text(), "50, 90");

  ui_of(*w).btn_save->click();
  Json saved = record_of(load_settings());
  for (auto& [key, value] : stored.items()) {
    // enabled_apps is written in registry order, whatever order the file had.
    if (key == "enabled_apps") continue;
    EXPECT_EQ(saved[key], value) << key;
  }
  EXPECT_EQ(saved["enabled_apps"], Json({"usage", "today", "copilot"}));

  ui_of(*w).sl_bright->setValue(55);
  EXPECT_EQ(ui_of(*w).lbl_bright->text(), "55 %");
}

// The thresholds field keeps the whole percents 1..100 typed, in their order, and shows what
// was kept once saved.
TEST_F(SaveTest, NoticeThresholdsKeepTheWholePercentsTyped) {
  const struct {
    const char* typed;
    Json saved;
    const char* shown;
  } cases[] = {
      {" 95,x, 0 ,80,150, 7.5,", Json::array({95, 80}), "95, 80"},
      {"100", Json::array({100}), "100"},
      {"", Json::array(), ""},
  };
  for (const auto& c : cases) {
    auto w = window();
    EXPECT_EQ(ui_of(*w).ed_notice_thresholds->text(), "80, 95");  // the default
    ui_of(*w).ed_notice_thresholds->setText(QString::fromUtf8(c.typed));
    ui_of(*w).btn_save->click();
    EXPECT_EQ(file()["notice_thresholds"], c.saved) << c.typed;
    EXPECT_EQ(ui_of(*w).ed_notice_thresholds->text(), c.shown) << c.typed;
    store(Json::object());
  }
}

struct IntervalCase {
  Json stored;
  const char* shown;  // the item selected when the window opens
  int items;          // items in the combo box
  long long saved;    // poll_interval written by Save
};

TEST_F(SaveTest, PollIntervalPresetsCustomValuesAndFloor) {
  const IntervalCase cases[] = {
      {300, "5 minutes", 5, 300},
      {45, "45 seconds (custom)", 6, 45},
      {45.9, "45 seconds (custom)", 6, 45},
      {3, "3 seconds (custom)", 6, 5},   // the links never wait less than 5 s
      {0, "0 seconds (custom)", 6, 60},  // an item worth 0 seconds means the default
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.dump());
    store({{"poll_interval", c.stored}});
    auto w = window();
    EXPECT_EQ(ui_of(*w).cb_interval->currentText(), c.shown);
    EXPECT_EQ(ui_of(*w).cb_interval->count(), c.items);
    ui_of(*w).btn_save->click();
    EXPECT_EQ(file()["poll_interval"], c.saved);
  }

  store({{"poll_interval", 60}});
  auto w = window();
  ui_of(*w).cb_interval->setCurrentIndex(ui_of(*w).cb_interval->findText("10 minutes"));
  ui_of(*w).btn_save->click();
  EXPECT_EQ(file()["poll_interval"], 600);
}

TEST_F(SaveTest, HostsTextIsSplitAtCommasAndStripped) {
  auto w = window();
  ui_of(*w).ed_remote_hosts->setText(QStringLiteral("  devbox ,, gpu-server , "));
  ui_of(*w).btn_save->click();
  EXPECT_EQ(file()["remote_claude_hosts"], Json({"devbox", "gpu-server"}));

  ui_of(*w).ed_remote_hosts->setText(QStringLiteral(" , "));
  ui_of(*w).btn_save->click();
  EXPECT_EQ(file()["remote_claude_hosts"], Json::array());
}

struct NameCase {
  const char* device_name;  // stored
  const char* pending;      // stored
  const char* typed;
  const char* saved_device;
  const char* saved_pending;
  bool rename_line;
};

TEST_F(SaveTest, PendingNameRules) {
  const NameCase cases[] = {
      // Empty field with the default name: nothing to rename.
      {"Tolvo Controller", "", "", "Tolvo Controller", "", false},
      // Typing the current name, even with blanks around it.
      {"Desk", "", "  Desk ", "Desk", "", false},
      // A new name is queued; the device name stays until the device has it.
      {"Desk", "", "Lab", "Desk", "Lab", true},
      // Already queued: saved again, announced no more.
      {"Desk", "Lab", "Lab", "Desk", "Lab", false},
      // Another new name replaces the queued one.
      {"Desk", "Lab", "Attic", "Desk", "Attic", true},
      // Going back to the current name cancels the queued rename.
      {"Desk", "Lab", "Desk", "Desk", "", false},
      // A blank stored name counts as the default name.
      {"   ", "", "Tolvo Controller", "Tolvo Controller", "", false},
      {" Desk  ", "", "Desk", "Desk", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.device_name) + "|" + c.pending + "|" + c.typed);
    store({{"device_name", c.device_name}, {"pending_name", c.pending}});
    auto w = window();
    ui_of(*w).ed_name->setText(QString::fromUtf8(c.typed));
    ui_of(*w).btn_save->click();
    EXPECT_EQ(file()["device_name"], c.saved_device);
    EXPECT_EQ(file()["pending_name"], c.saved_pending);
    QStringList expected;
    if (c.rename_line)
      expected << QStringLiteral("[ui] rename to '%1' queued — applies on the next connect")
                      .arg(QString::fromUtf8(c.saved_pending));
    expected << QStringLiteral("[ui] settings saved");
    EXPECT_EQ(ui_lines(*w), expected);
  }
}

TEST_F(SaveTest, NewNameSavedTwiceIsAnnouncedOnce) {
  auto w = window();
  ui_of(*w).ed_name->setText(QStringLiteral("Desk A"));
  ui_of(*w).btn_save->click();
  ui_of(*w).btn_save->click();
  EXPECT_THAT(ui_lines(*w),
              ElementsAre("[ui] rename to 'Desk A' queued — applies on the next connect",
                          "[ui] settings saved", "[ui] settings saved"));
  EXPECT_EQ(file()["pending_name"], "Desk A");
  EXPECT_EQ(file()["device_name"], "Tolvo Controller");
}

// The window was built with a rename pending; the worker delivered and committed it since.
TEST_F(SaveTest, NamesAreReadAfreshAtSave) {
  store({{"device_name", "Desk"}, {"pending_name", "Lab"}});
  auto w = window();
  EXPECT_EQ(ui_of(*w).ed_name->text(), "Lab");
  store({{"device_name", "Lab"}, {"pending_name", ""}});
  ui_of(*w).btn_save->click();
  EXPECT_EQ(file()["device_name"], "Lab");
  EXPECT_EQ(file()["pending_name"], "");
  EXPECT_THAT(ui_lines(*w), ElementsAre("[ui] settings saved"));
}

// A stored name longer than the name field shows cut to the field's length. A Save that leaves
// the field alone neither cuts the stored name nor queues a rename; typing in it still does.
TEST_F(SaveTest, ALongStoredNameIsNeitherCutNorRenamedByASaveThatLeftItsFieldAlone) {
  const std::string long_name = "Tolvo Controller on the shelf";  // 29 characters
  struct Case {
    const char* device_name;
    const char* pending;
  } cases[] = {{long_name.c_str(), ""}, {"Desk", long_name.c_str()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.device_name) + "|" + c.pending);
    drain_log_queue(LOG_QUEUE_CAPACITY);
    store({{"device_name", c.device_name}, {"pending_name", c.pending}});
    auto w = window();
    EXPECT_EQ(ui_of(*w).ed_name->text().toStdString(), long_name.substr(0, 24));
    ui_of(*w).sl_bright->setValue(60);
    ui_of(*w).btn_save->click();
    ui_of(*w).btn_save->click();
    EXPECT_EQ(file()["device_name"], c.device_name);
    EXPECT_EQ(file()["pending_name"], c.pending);
    EXPECT_EQ(file()["brightness"], 60);

    ui_of(*w).ed_name->setText(QStringLiteral("Shelf"));
    ui_of(*w).btn_save->click();
    EXPECT_EQ(file()["device_name"], c.device_name);
    EXPECT_EQ(file()["pending_name"], "Shelf");
    EXPECT_THAT(ui_lines(*w),
                ElementsAre("[ui] settings saved", "[ui] settings saved",
                            "[ui] rename to 'Shelf' queued — applies on the next connect",
                            "[ui] settings saved"));
  }
}

// Holds the token, and refuses every read while it is locked.
class LockedKeyring : public CredentialStore {
 public:
  std::string backend_name() const override { return BACKEND_LIBSECRET; }
  void set(const std::string&, const std::string&, const std::string& secret) override {
    calls.push_back("set");
    token = secret;
  }
  std::optional<std::string> get(const std::string&, const std::string&) override {
    calls.push_back("get");
    if (locked) throw CredentialStoreError("the keyring is locked");
    return token;
  }
  bool remove(const std::string&, const std::string&) override {
    calls.push_back("delete");
    bool had = token.has_value();
    token.reset();
    return had;
  }
  bool locked = true;
  std::optional<std::string> token;
  std::vector<std::string> calls;
};

// The window was built while the token could not be read, so its token field is empty. A Save
// of other settings keeps the stored token, and tells the callback that a token is still set.
TEST_F(SaveTest, ATokenTheWindowCouldNotReadSurvivesASaveThatLeftItsFieldAlone) {
  using namespace std::chrono_literals;
  const std::string marker = "keyring:tolvo-daemon:github_token";
  auto locked = std::make_shared<LockedKeyring>();
  auto silent = std::make_shared<testing::GatedStore>();
  struct Case {
    const char* name;
    std::shared_ptr<CredentialStore> store;
  } cases[] = {{"locked keyring", locked}, {"no answer in time", silent}, {"no store", nullptr}};
  struct RestoreStore {
    testing::GatedStore& silent;
    ~RestoreStore() {
      silent.open();
      reset_credential_store_for_testing();
    }
  } restore{*silent};
  locked->token = "ghp_kept";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    saves.clear();
    testing::write_file(config_path(), R"({"github_token": ")" + marker + R"("})");
    set_credential_store_for_testing(c.store, 300ms);
    ::testing::internal::CaptureStdout();
    auto w = window();
    ui_of(*w).sl_bright->setValue(70);
    ui_of(*w).btn_save->click();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(ui_of(*w).ed_token->text(), "");
    EXPECT_EQ(file()["github_token"], marker);
    EXPECT_EQ(file()["brightness"], 70);
    ASSERT_EQ(saves.size(), 1u);
    EXPECT_NE(saves[0]["github_token"], "");
  }
  EXPECT_EQ(locked->token, "ghp_kept");
  EXPECT_THAT(locked->calls, ElementsAre("get"));  // the window's one read, nothing at Save
}

// A token field left alone writes the token it shows again, in its current form: one the window
// read from the clear ("plain:" after a keyring failure, or typed into the file by hand) moves
// into the store. What the user types, an empty field too, replaces it.
TEST_F(SaveTest, EverySaveWritesTheTokenTheWindowShowsInItsCurrentForm) {
  const std::string marker = "keyring:tolvo-daemon:github_token";
  struct RestoreStore {
    ~RestoreStore() { reset_credential_store_for_testing(); }
  } restore;
  std::shared_ptr<LockedKeyring> keyring;
  for (const std::string& stored : {std::string("ghp_old"), std::string("plain:ghp_old"), marker}) {
    SCOPED_TRACE(stored);
    saves.clear();
    keyring = std::make_shared<LockedKeyring>();
    keyring->locked = false;
    if (stored == marker) keyring->token = "ghp_old";
    set_credential_store_for_testing(keyring);
    testing::write_file(config_path(), R"({"github_token": ")" + stored + R"("})");
    auto w = window();
    EXPECT_EQ(ui_of(*w).ed_token->text(), "ghp_old");
    ui_of(*w).sl_bright->setValue(70);
    ui_of(*w).btn_save->click();
    EXPECT_EQ(file()["github_token"], marker);
    EXPECT_EQ(keyring->token, "ghp_old");
    ASSERT_FALSE(keyring->calls.empty());
    EXPECT_EQ(keyring->calls.back(), "set");
    ASSERT_EQ(saves.size(), 1u);
    EXPECT_EQ(saves[0]["github_token"], "ghp_old");
  }

  keyring->calls.clear();
  saves.clear();
  auto w = window();
  ui_of(*w).ed_token->setText(QStringLiteral("ghp_new"));
  ui_of(*w).btn_save->click();
  ui_of(*w).btn_save->click();  // saved once; left alone, written again
  EXPECT_THAT(keyring->calls, ElementsAre("get", "set", "set"));
  EXPECT_EQ(keyring->token, "ghp_new");

  ui_of(*w).ed_token->clear();
  ui_of(*w).btn_save->click();
  EXPECT_THAT(keyring->calls, ElementsAre("get", "set", "set", "delete"));
  EXPECT_EQ(keyring->token, std::nullopt);
  EXPECT_EQ(file()["github_token"], "");
  std::vector<std::string> announced;
  for (const Json& cfg : saves) announced.push_back(cfg["github_token"]);
  EXPECT_THAT(announced, ElementsAre("ghp_new", "ghp_new", ""));
}

// The worker resets or commits the device name while the window is open. A name field the user
// has not edited shows the stored name from the next drain tick on, so a Save that leaves it
// alone queues nothing new and typing the old name again queues it; a field being edited stays.
TEST_F(SaveTest, TheNameFieldFollowsTheWorkersNameWritesUntilTheUserEditsIt) {
  store({{"device_name", "Desk"}, {"pending_name", "Lab"}});
  auto w = window();
  EXPECT_EQ(ui_of(*w).ed_name->text(), "Lab");

  _adopt_device_name("Tolvo Controller");  // found under the default name: the rename is dropped
  ui_of(*w).drain();
  EXPECT_EQ(ui_of(*w).ed_name->text(), "Tolvo Controller");
  ui_of(*w).btn_save->click();
  EXPECT_EQ(file()["device_name"], "Tolvo Controller");
  EXPECT_EQ(file()["pending_name"], "");

  ui_of(*w).ed_name->setText(QStringLiteral("Lab"));
  ui_of(*w).btn_save->click();
  EXPECT_EQ(file()["pending_name"], "Lab");

  _commit_pending_rename("Lab");
  ui_of(*w).drain();
  EXPECT_EQ(ui_of(*w).ed_name->text(), "Lab");

  ui_of(*w).ed_name->setText(QStringLiteral("Attic"));
  _adopt_device_name("Tolvo Controller");
  ui_of(*w).drain();
  EXPECT_EQ(ui_of(*w).ed_name->text(), "Attic");
  ui_of(*w).btn_save->click();
  EXPECT_EQ(file()["device_name"], "Tolvo Controller");
  EXPECT_EQ(file()["pending_name"], "Attic");
  EXPECT_THAT(ui_lines(*w),
              ElementsAre("[ui] settings saved",
                          "[ui] rename to 'Lab' queued — applies on the next connect",
                          "[ui] settings saved",
                          "[ui] rename to 'Attic' queued — applies on the next connect",
                          "[ui] settings saved"));
}

TEST_F(SaveTest, AllowanceZeroIsStoredAsZeroAndShownAsDefault) {
  auto w = window();
  EXPECT_EQ(ui_of(*w).sp_copilot_allowance->value(), 3000);
  ui_of(*w).sp_copilot_allowance->setValue(0);
  ui_of(*w).btn_save->click();
  EXPECT_EQ(file()["copilot_allowance"], 0);
  EXPECT_EQ(ui_of(*window()).sp_copilot_allowance->value(), 3000);
}

TEST_F(SaveTest, CiFocusBoxesFollowTheCiScreenAndAreSavedWhileGreyed) {
  store({{"enabled_apps", {"usage", "github"}},
         {"ci_focus_fail", false},
         {"ci_focus_action", true},
         {"ci_focus_success", true}});
  auto w = window();
  QCheckBox* ci = ui_of(*w).chk_apps.at("ci");
  EXPECT_FALSE(ci->isChecked());
  for (QCheckBox* box :
       {ui_of(*w).chk_ci_focus_fail, ui_of(*w).chk_ci_focus_action, ui_of(*w).chk_ci_focus_success})
    EXPECT_FALSE(box->isEnabled());

  ui_of(*w).btn_save->click();
  EXPECT_EQ(file()["ci_focus_fail"], false);
  EXPECT_EQ(file()["ci_focus_action"], true);
  EXPECT_EQ(file()["ci_focus_success"], true);
  EXPECT_EQ(file()["enabled_apps"], Json({"usage", "github"}));

  ci->setChecked(true);
  for (QCheckBox* box :
       {ui_of(*w).chk_ci_focus_fail, ui_of(*w).chk_ci_focus_action, ui_of(*w).chk_ci_focus_success})
    EXPECT_TRUE(box->isEnabled());
  ui_of(*w).chk_ci_focus_success->setChecked(false);
  ci->setChecked(false);
  EXPECT_FALSE(ui_of(*w).chk_ci_focus_success->isEnabled());
  ui_of(*w).btn_save->click();
  EXPECT_EQ(file()["ci_focus_success"], false);
  EXPECT_EQ(file()["enabled_apps"], Json({"usage", "github"}));
}

// The failure shows in the window; nothing after the write happens.
TEST_F(SaveTest, UnwritableSettingsStopTheSaveAndTheWindowSaysWhy) {
  std::filesystem::create_directories(home.path() / "config");
  testing::write_file(home.path() / "config" / "tolvo", "a file where the folder should be");
  bool supported = true;
  auto w = window({[&] { return supported; }, [] { return false; },
                   [this](bool on) {
                     autostart_calls.push_back(on);
                     return true;
                   }});
  w->show();
  QLabel* result = ui_of(*w).lbl_save_result;
  EXPECT_FALSE(result->isVisible());  // nothing to say before a Save
  ui_of(*w).ed_name->setText(QStringLiteral("Lab"));
  ui_of(*w).btn_save->click();
  EXPECT_THAT(saves, IsEmpty());
  EXPECT_THAT(autostart_calls, IsEmpty());
  const QStringList lines = ui_lines(*w);
  ASSERT_EQ(lines.size(), 1) << lines.join(QLatin1Char('\n')).toStdString();
  EXPECT_TRUE(lines[0].startsWith(QStringLiteral("[ui] settings not saved — ")))
      << lines[0].toStdString();
  EXPECT_TRUE(lines[0].contains(QStringLiteral("tolvo"))) << lines[0].toStdString();  // the path
  // Beside the buttons, where the user clicked: the same reason (cut to fit, whole in the tool
  // tip), in the error colour, on the buttons' row.
  const QString reason = lines[0].mid(QStringLiteral("[ui] settings not saved — ").size());
  EXPECT_TRUE(result->isVisible());
  EXPECT_EQ(result->toolTip(), QStringLiteral("Not saved — ") + reason);
  EXPECT_TRUE(result->text().startsWith(QStringLiteral("Not saved — ")))
      << result->text().toStdString();
  EXPECT_THAT(result->styleSheet().toStdString(), ::testing::HasSubstr(ERR_RED));
  const auto centre_y = [&](QWidget* widget) {
    return widget->mapTo(w.get(), widget->rect().center()).y();
  };
  EXPECT_NEAR(centre_y(result), centre_y(ui_of(*w).btn_save), 2);
  EXPECT_LT(result->mapTo(w.get(), QPoint(result->width(), 0)).x(),
            ui_of(*w).btn_hide->mapTo(w.get(), QPoint(0, 0)).x());

  // Once the folder can be made, the same window saves, and says so.
  std::filesystem::remove(home.path() / "config" / "tolvo");
  ui_of(*w).btn_save->click();
  EXPECT_EQ(saves.size(), 1u);
  EXPECT_EQ(ui_lines(*w).last(), "[ui] settings saved");
  EXPECT_TRUE(result->isVisible());
  EXPECT_EQ(result->text(), "Saved");
  EXPECT_EQ(result->toolTip(), QString());
  EXPECT_THAT(result->styleSheet().toStdString(), ::testing::HasSubstr(OK_GREEN));
}

// With --serial the link runs on USB serial whatever the settings say: the choice shows USB,
// says why and what is saved, and cannot be changed; a Save keeps the stored transport.
TEST_F(SaveTest, TheSerialOverrideIsShownAndASaveKeepsTheStoredTransport) {
  set_ble_available_for_testing(true);
  struct Case {
    const char* stored;
    std::string port;
    const char* note;
  } cases[] = {
      {"ble", "/dev/ttyACM0",
       "In use: USB serial on /dev/ttyACM0, set by --serial on the command line. The saved "
       "choice (Bluetooth) applies when Tolvo starts without it."},
      {"usb", "auto",
       "In use: USB serial (auto-detect), set by --serial on the command line. The saved choice "
       "(USB-C serial) applies when Tolvo starts without it."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    store({{"transport", c.stored}});
    auto w = window();
    EXPECT_FALSE(ui_of(*w).lbl_transport_note->isVisibleTo(w.get()));
    w->show_serial_override(c.port);
    EXPECT_TRUE(ui_of(*w).rb_usb->isChecked());
    EXPECT_FALSE(ui_of(*w).rb_ble->isChecked());
    EXPECT_FALSE(ui_of(*w).rb_usb->isEnabled());
    EXPECT_FALSE(ui_of(*w).rb_ble->isEnabled());
    EXPECT_TRUE(ui_of(*w).lbl_transport_note->isVisibleTo(w.get()));
    EXPECT_EQ(ui_of(*w).lbl_transport_note->text().toStdString(), c.note);
    ui_of(*w).btn_save->click();
    EXPECT_EQ(file()["transport"], c.stored);
    ASSERT_FALSE(saves.empty());
    EXPECT_EQ(saves.back()["transport"], c.stored);
  }
  set_ble_available_for_testing(std::nullopt);
}

TEST_F(SaveTest, AutostartIsWrittenOnEverySaveWhereSupported) {
  bool result = true;
  auto w = window({[] { return true; }, [] { return true; },
                   [&](bool on) {
                     autostart_calls.push_back(on);
                     return result;
                   }});
  EXPECT_TRUE(ui_of(*w).chk_autostart->isEnabled());
  EXPECT_TRUE(ui_of(*w).chk_autostart->isChecked());
#ifdef _WIN32
  EXPECT_EQ(ui_of(*w).chk_autostart->text(), "Start with Windows");
#else
  EXPECT_EQ(ui_of(*w).chk_autostart->text(), "Start at login");
#endif
  ui_of(*w).btn_save->click();
  ui_of(*w).btn_save->click();  // unchanged, written again: repairs a moved executable
  ui_of(*w).chk_autostart->setChecked(false);
  result = false;
  ui_of(*w).btn_save->click();
  EXPECT_THAT(autostart_calls, ElementsAre(true, true, false));
#ifdef _WIN32
  const char* failed = "[ui] failed to update HKCU Run key (autostart unchanged)";
#else
  const char* failed =
      "[ui] failed to update ~/.config/autostart/tolvo.desktop (autostart unchanged)";
#endif
  EXPECT_THAT(ui_lines(*w), ElementsAre("[ui] settings saved", "[ui] settings saved", failed,
                                        "[ui] settings saved"));
  EXPECT_EQ(saves.size(), 3u);  // a registry failure does not stop the save
}

TEST_F(SaveTest, AutostartUnsupportedIsDisabledAndNeverTouched) {
  auto w = window();
  EXPECT_FALSE(ui_of(*w).chk_autostart->isEnabled());
  EXPECT_EQ(ui_of(*w).chk_autostart->toolTip(), "Autostart is not available on this system.");
  ui_of(*w).chk_autostart->setChecked(true);
  ui_of(*w).btn_save->click();
  EXPECT_THAT(autostart_calls, IsEmpty());
  EXPECT_THAT(ui_lines(*w), ElementsAre("[ui] settings saved"));
}

// The real platform functions, as this build has them: Windows, Linux and macOS all have a
// login start (the Linux entry itself: autostart_test.cpp).
TEST(AutostartPlatform, EverySystemOfTheBuildIsSupported) {
  EXPECT_TRUE(autostart_supported());
}

// The Claude tab's switch for Tolvo's hook in Claude Code's own settings file.
class ClaudeHookSwitch : public SaveTest {
 protected:
  std::filesystem::path claude_settings() const {
    return home.path() / ".claude" / "settings.json";
  }
  void write_claude_settings(const std::string& text) {
    std::filesystem::create_directories(claude_settings().parent_path());
    testing::write_file(claude_settings(), text);
  }
  // Lines of the switch's own so far, without the save's.
  static QStringList hook_lines(Win& w) {
    QStringList out;
    for (const QString& line : ui_lines(w))
      if (line != QStringLiteral("[ui] settings saved")) out << line;
    return out;
  }
  const std::string program = std::string(TOLVO_BUILD_DIR) + "/tolvo-hook";
};

TEST_F(ClaudeHookSwitch, ShowsWhetherTheHookIsInPlaceWhenTheWindowOpens) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    bool checked;
    const char* note;  // what the line under it says, "" when hidden
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, false, ""},
      {"other hooks only",
       R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"say hi"}]}]}})", false, ""},
      {"ours, from elsewhere",
       R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"/opt/x/tolvo-hook"}]}]}})", true,
       "Tolvo's hooks are partly in"},
      {"malformed", "{\"hooks\":", false, "is not valid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(claude_settings().parent_path());
    if (c.file) write_claude_settings(*c.file);
    auto w = window();
    EXPECT_EQ(ui_of(*w).chk_claude_hooks->text(), "Show when Claude Code needs you");
    EXPECT_EQ(ui_of(*w).chk_claude_hooks->isChecked(), c.checked);
    EXPECT_EQ(!ui_of(*w).lbl_claude_hooks->isHidden(), *c.note != '\0');
    EXPECT_THAT(ui_of(*w).lbl_claude_hooks->text().toStdString(), ::testing::HasSubstr(c.note));
  }
}

TEST_F(ClaudeHookSwitch, SaveInstallsWhenTurnedOnAndRemovesWhenTurnedOff) {
  const std::string original = "{\n  \"model\": \"opus\"\n}\n";
  write_claude_settings(original);
  auto w = window();
  ui_of(*w).hook_program = program;
  ui_of(*w).chk_claude_hooks->setChecked(true);
  ui_of(*w).btn_save->click();
  EXPECT_THAT(hook_lines(*w), ElementsAre("[ui] Tolvo's hooks added to " +
                                          QString::fromStdString(claude_settings().string())));
  EXPECT_EQ(claude_hook_status(claude_settings().string(), hook_command(program)).state,
            HookInstallState::INSTALLED);

  // A Save that leaves the switch as it is does not touch the file.
  const std::string installed = testing::read_file(claude_settings());
  testing::write_file(claude_settings(), installed + " ");
  ui_of(*w).btn_save->click();
  EXPECT_EQ(testing::read_file(claude_settings()), installed + " ");
  EXPECT_EQ(hook_lines(*w).size(), 1);
  testing::write_file(claude_settings(), installed);

  ui_of(*w).chk_claude_hooks->setChecked(false);
  ui_of(*w).btn_save->click();
  EXPECT_THAT(hook_lines(*w),
              ElementsAre(::testing::_, "[ui] Tolvo's hooks removed from " +
                                            QString::fromStdString(claude_settings().string())));
  EXPECT_EQ(testing::read_file(claude_settings()), original);
  // The window opened anew shows it off.
  EXPECT_FALSE(ui_of(*window()).chk_claude_hooks->isChecked());
}

TEST_F(ClaudeHookSwitch, AFailureShowsInTheLogAndTheSettingsAreSavedAllTheSame) {
  const std::string where = claude_settings().string();
  struct Case {
    const char* name;
    std::string file;
    unsigned mode;
    std::string program;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"read-only", "{}\n", 0444, program,
       "[ui] Claude Code hook not changed — " + where + " is read-only — nothing changed"},
      {"malformed", "{,}\n", 0600, program,
       "[ui] Claude Code hook not changed — " + where + " is not valid JSON"},
      {"no tolvo-hook", "{}\n", 0600, home.str() + "/nowhere/tolvo-hook",
       "[ui] Claude Code hook not changed — no tolvo-hook at " + home.str() +
           "/nowhere/tolvo-hook — nothing changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(claude_settings().parent_path());
    write_claude_settings(c.file);
    ::chmod(claude_settings().c_str(), c.mode);
    auto w = window();
    ui_of(*w).hook_program = c.program;
    ui_of(*w).chk_claude_hooks->setChecked(true);
    ui_of(*w).btn_save->click();
    const QStringList lines = ui_lines(*w);
    ASSERT_EQ(lines.size(), 2) << lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(lines[0].startsWith(QString::fromStdString(c.line))) << lines[0].toStdString();
    EXPECT_EQ(lines[1], "[ui] settings saved");
    EXPECT_EQ(testing::read_file(claude_settings()), c.file);
    ::chmod(claude_settings().c_str(), 0600);
  }
}

}  // namespace
}  // namespace tolvo
