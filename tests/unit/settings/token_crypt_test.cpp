/*
 * Tests how the GitHub token moves between the settings, the settings file and a credential store.
 * The fixture points the settings at a temporary folder and installs a scripted store; the tests
 * then compare the token's form in the raw JSON, the store's entries and recorded calls, and the
 * printed lines. Some tests call encrypt and decrypt directly, others go through the saves and
 * loads that use them. The installed store is shared state, so a test puts its store in place
 * before the call it checks, and the fixture resets it afterwards. The base64 decoder has a table
 * of its own.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <utility>

#include "gated_store.h"
#include "platform/credential_store.h"
#include "settings/config.h"
#include "settings/token_crypt.h"
#include "settings/token_crypt_detail.h"
#include "temp_env.h"

namespace tolvo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::read_file;
using testing::ScopedEnv;
using ::testing::StartsWith;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;
namespace tc = token_crypt;

// What the settings file holds once the store has the token: the prefix, then the service and the
// user of the entry, split by colons. Tests that seed or inspect the entry use the same two names
// as the key.
const std::string MARKER = "keyring:tolvo-daemon:github_token";

// A credential store with scripted failures that records every call.
class FakeStore : public CredentialStore {
 public:
  explicit FakeStore(std::string backend) : backend_(std::move(backend)) {}
  std::string backend_name() const override { return backend_; }
  void set(const std::string& service, const std::string& user,
           const std::string& secret) override {
    // Recorded before the scripted error is thrown, so calls also lists attempts that failed,
    // while entries stays unchanged by them.
    calls.push_back("set " + service + "/" + user);
    if (set_error) throw CredentialStoreError(*set_error);
    entries[{service, user}] = secret;
  }
  std::optional<std::string> get(const std::string& service, const std::string& user) override {
    calls.push_back("get " + service + "/" + user);
    // The error wins over the lookup: a seeded entry is not returned while get_error is set.
    if (get_error) throw CredentialStoreError(*get_error);
    auto it = entries.find({service, user});
    // A missing entry is nullopt and an entry holding empty text is an empty string;
    // UnreadableEntriesGiveTheEmptyToken needs both cases.
    if (it == entries.end()) return std::nullopt;
    return it->second;
  }
  bool remove(const std::string& service, const std::string& user) override {
    calls.push_back("delete " + service + "/" + user);
    if (delete_error) throw CredentialStoreError(*delete_error);
    // False when there was nothing to erase, so deleting twice is no error here.
    return entries.erase({service, user}) > 0;
  }

  std::map<std::pair<std::string, std::string>, std::string> entries;
  // Unset means the operation succeeds. A set text makes each such call throw with it as the
  // message, until the test clears it or installs a new store.
  std::optional<std::string> set_error, get_error, delete_error;
  std::vector<std::string> calls;

 private:
  std::string backend_;
};

// Runs f and returns what it wrote to standard output. GoogleTest allows one capture at a time, so
// f must not call console_of or vault_lines_of itself.
template <class F>
std::string console_of(F&& f) {
  ::testing::internal::CaptureStdout();
  f();
  return ::testing::internal::GetCapturedStdout();
}

// The vault's own lines among what a call printed (the daemon log shares standard output).
template <class F>
std::string vault_lines_of(F&& f) {
  std::string out;
  std::istringstream printed(console_of(f));
  // getline drops the line end, so it is added back; an expected text therefore needs its final
  // newline even for a single line.
  for (std::string line; std::getline(printed, line);)
    if (line.rfind("[token_crypt] ", 0) == 0) out += line + "\n";
  return out;
}

// Each test starts with an empty libsecret fake and its own settings folder, so nothing stored by
// one test is seen by the next.
class VaultTest : public ::testing::Test {
 protected:
  void SetUp() override { use(BACKEND_LIBSECRET); }
  void TearDown() override { reset_credential_store_for_testing(); }

  // Replaces the store with a fresh fake: entries, recorded calls and scripted errors of the
  // former one are gone. Loops over cases call it first so that call lists compare exactly, and
  // scripted errors must be set after it.
  void use(const std::string& backend) {
    store = std::make_shared<FakeStore>(backend);
    set_credential_store_for_testing(store);
  }
  fs::path file() const { return fs::path(dir.str()) / testing::CONFIG_FOLDER / "config.json"; }
  // Reads the JSON itself instead of calling load_settings, which would turn the marker back into
  // the clear token and hide the form under test.
  std::string stored_token() const { return Json::parse(read_file(file()))["github_token"]; }
  static Settings with_token(const std::string& token) {
    Settings cfg;
    cfg.github_token = token;
    return cfg;
  }

  std::shared_ptr<FakeStore> store;
  TempDir dir;
  // Must stay declared after dir: members are initialized in declaration order and this one takes
  // the folder's path from it. Destruction runs the other way, so the variable's scope ends before
  // the folder object does.
  ScopedEnv xdg{testing::CONFIG_HOME_VAR, dir.str()};
};

TEST_F(VaultTest, SecureStoreKeepsTheTokenOutOfTheSettingsFile) {
  const std::string out = console_of([&] {
    const Settings cfg = with_token("ghp_first");
    save_settings(cfg);
    EXPECT_EQ(cfg.github_token, "ghp_first");  // the caller keeps the clear token
    EXPECT_EQ(stored_token(), MARKER);
    EXPECT_THAT(read_file(file()), ::testing::Not(HasSubstr("ghp_first")));
    EXPECT_EQ(load_settings().github_token, "ghp_first");

    save_settings(with_token("ghp_second"));
    EXPECT_EQ(load_settings().github_token, "ghp_second");

    save_settings(with_token(""));
    EXPECT_EQ(stored_token(), "");
    EXPECT_TRUE(store->entries.empty());
    save_settings(with_token(""));  // nothing left to delete: still silent
  });
  EXPECT_EQ(out, "");
  // One store call per step: set and get for the first token, the same for the second, then a
  // delete for each of the two saves of an empty token, although the second finds no entry.
  EXPECT_THAT(store->calls,
              ElementsAre("set tolvo-daemon/github_token", "get tolvo-daemon/github_token",
                          "set tolvo-daemon/github_token", "get tolvo-daemon/github_token",
                          "delete tolvo-daemon/github_token", "delete tolvo-daemon/github_token"));
}

// The choice goes by the backend's name alone: the same fake, able to store in either case, gets
// the token under the five listed names and is passed over under the others.
TEST_F(VaultTest, OnlyTheFiveEncryptingBackendsAreTrusted) {
  struct Case {
    std::string backend;
    bool secure;
  } cases[] = {
      {"WinVault", true}, {"macOS Keychain", true},    {"SecretService", true},
      {"KWallet", true},  {"libsecret", true},         {"null", false},
      {"fail", false},    {"PlaintextKeyring", false}, {"ChainerBackend", false},
  };
  for (const auto& c : cases) {
    use(c.backend);
    EXPECT_EQ(tc::is_secure(), c.secure) << c.backend;
    EXPECT_EQ(tc::detail::_active_backend_name(), c.backend);
    std::string stored;
    const std::string out = console_of([&] { stored = tc::encrypt("ghp_x"); });
    if (c.secure) {
      EXPECT_EQ(stored, MARKER) << c.backend;
      EXPECT_EQ(out, "");
    } else {
      EXPECT_EQ(stored, "plain:ghp_x") << c.backend;
      EXPECT_EQ(out, "[token_crypt] WARNING: no secure keyring backend (" + c.backend +
                         ") — token stored in plaintext\n");
      // Not even an attempted write: the recorded call list would show one that had failed.
      EXPECT_THAT(store->calls, IsEmpty()) << c.backend;
    }
  }
}

TEST_F(VaultTest, WithoutAnyStore) {
  // A null store stands for a system with none; its backend name then reads as "missing", which is
  // not a secure one.
  set_credential_store_for_testing(nullptr);
  EXPECT_EQ(tc::detail::_active_backend_name(), "missing");
  EXPECT_FALSE(tc::is_secure());

  std::string stored;
  std::string out = console_of([&] { stored = tc::encrypt("ghp_x"); });
  EXPECT_EQ(stored, "plain:ghp_x");
  EXPECT_THAT(out, StartsWith("[token_crypt] WARNING: "));
  EXPECT_THAT(out, HasSubstr("plaintext"));
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);

  // An empty token has nothing to expose, so it gives neither the "plain:" prefix nor the warning
  // that a real token causes above.
  out = console_of([&] { stored = tc::encrypt(""); });
  EXPECT_EQ(stored, "");
  EXPECT_EQ(out, "");

  // The marker points to an entry that cannot be fetched, so the result is the empty token with a
  // message, not the marker text itself.
  out = console_of([&] { stored = tc::decrypt(MARKER); });
  EXPECT_EQ(stored, "");
  EXPECT_THAT(out, StartsWith("[token_crypt] "));
  EXPECT_THAT(out, HasSubstr("keyring:"));
}

TEST_F(VaultTest, FailedWriteFallsBackToPlainWithoutTheWarning) {
  // The backend name still counts as secure here; only the write fails. That is why the line gives
  // the store's own error and the plaintext warning is absent.
  store->set_error = "collection is locked";
  std::string stored;
  const std::string out = console_of([&] { stored = tc::encrypt("ghp_x"); });
  EXPECT_EQ(stored, "plain:ghp_x");
  EXPECT_EQ(out, "[token_crypt] keyring write failed (collection is locked) — storing plain\n");
}

// Only a store error is worth a line. A missing entry and an empty one are ordinary states and
// give the empty token silently.
TEST_F(VaultTest, UnreadableEntriesGiveTheEmptyToken) {
  struct Case {
    const char* name;
    std::optional<std::string> entry;
    std::optional<std::string> error;
    std::string console;
  } cases[] = {
      {"store error", "ghp_x", "bus went away",
       "[token_crypt] keyring read failed: bus went away\n"},
      {"entry deleted by the user", std::nullopt, std::nullopt, ""},
      {"empty entry", "", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    use(BACKEND_LIBSECRET);
    if (c.entry) store->entries[{"tolvo-daemon", "github_token"}] = *c.entry;
    store->get_error = c.error;
    // Starts as a text no case expects, so the empty result is shown to come from decrypt.
    std::string token = "unset";
    const std::string out = console_of([&] { token = tc::decrypt(MARKER); });
    EXPECT_EQ(token, "") << c.name;
    EXPECT_EQ(out, c.console) << c.name;
  }
}

TEST_F(VaultTest, EmptyTokenDeletesTheEntry) {
  store->entries[{"tolvo-daemon", "github_token"}] = "ghp_x";
  std::string out = console_of([&] { EXPECT_EQ(tc::encrypt(""), ""); });
  EXPECT_TRUE(store->entries.empty());
  EXPECT_EQ(out, "");

  // The entry is already gone, but the scripted error comes first. A failed delete is reported and
  // still yields the empty stored form.
  store->delete_error = "permission denied";
  out = console_of([&] { EXPECT_EQ(tc::encrypt(""), ""); });
  EXPECT_EQ(out, "[token_crypt] keyring delete: permission denied\n");
}

// The text after the prefix is split at its first colon: "a:b:c" is service "a" and user "b:c". An
// empty service takes the default, as does a user with no colon before it; a colon with nothing
// after it, as in "abc:", keeps the user empty.
TEST_F(VaultTest, KeyringMarkerNamesTheEntry) {
  struct Case {
    std::string stored;
    std::string service, user;
  } cases[] = {
      {"keyring:", "tolvo-daemon", "github_token"},
      {"keyring:abc", "abc", "github_token"},
      {"keyring:abc:", "abc", ""},
      {"keyring:a:b:c", "a", "b:c"},
      {"keyring::x", "tolvo-daemon", "x"},
  };
  for (const auto& c : cases) {
    use(BACKEND_LIBSECRET);
    store->entries[{c.service, c.user}] = "secret of " + c.service + "/" + c.user;
    EXPECT_EQ(tc::decrypt(c.stored), "secret of " + c.service + "/" + c.user) << c.stored;
    EXPECT_THAT(store->calls, ElementsAre("get " + c.service + "/" + c.user)) << c.stored;
  }
}

// One prefix is removed and the rest is taken literally: "plain:keyring:x" is the token
// "keyring:x", not a marker to look up. Text without a known prefix is a bare token, which
// includes prefixes in another case.
TEST_F(VaultTest, OtherStoredFormsNeedNoStore) {
  struct Case {
    std::string stored, plain;
  } cases[] = {
      {"", ""},
      {"plain:", ""},
      {"plain:ghp_1", "ghp_1"},
      {"plain:keyring:x", "keyring:x"},
      {"ghp_bare", "ghp_bare"},
      {"Plain:x", "Plain:x"},  // markers are case-sensitive
      {"KEYRING:x", "KEYRING:x"},
  };
  for (const auto& c : cases) EXPECT_EQ(tc::decrypt(c.stored), c.plain) << c.stored;
  EXPECT_THAT(store->calls, IsEmpty());
}

// Every save writes the token in its current form: the window's save of the settings as stored
// and the worker's device-name saves alike move a token held in the clear into the store. A
// marker stays, and a form that cannot be read here is kept, never emptied.
TEST_F(VaultTest, EverySaveWritesTheTokenInItsCurrentForm) {
  struct Saver {
    const char* name;
    std::function<void()> save;
  } savers[] = {
      {"save of the stored settings", [] { save_settings(load_settings_stored()); }},
      {"rename commit", [] { _commit_pending_rename(); }},
      {"name reset", [] { _adopt_device_name("Tolvo Controller"); }},
  };
  // The marker for "svc" and "usr" is expected unchanged with no default entry made, so a save
  // does not move a token between entries.
  struct Case {
    std::string stored, written;
    std::optional<std::string> entry;  // what the store holds afterwards
  } cases[] = {
      {"ghp_bare", MARKER, "ghp_bare"},
      {"plain:ghp_plain", MARKER, "ghp_plain"},
      {"keyring:svc:usr", "keyring:svc:usr", std::nullopt},
      {MARKER, MARKER, "ghp_kept"},
#ifndef _WIN32
      {"dpapi:QUJD", "dpapi:QUJD", std::nullopt},  // unreadable here: kept as it is
#endif
  };
  for (const auto& saver : savers) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(saver.name) + ": " + c.stored);
      use(BACKEND_LIBSECRET);
      // Seeded only for the default marker; for the other forms an entry found afterwards can only
      // have come from the save.
      if (c.stored == MARKER) store->entries[{"tolvo-daemon", "github_token"}] = "ghp_kept";
      // The stored text is pasted into the JSON unescaped, so the cases must not hold quotes or
      // backslashes.
      write_file(file(), R"({"github_token": ")" + c.stored + R"(", "pending_name": "Lab"})");
      console_of(saver.save);
      EXPECT_EQ(stored_token(), c.written);
      EXPECT_THAT(read_file(file()), ::testing::Not(HasSubstr("ghp_")));
      if (c.entry) {
        EXPECT_EQ((store->entries[{"tolvo-daemon", "github_token"}]), *c.entry);
      } else {
        EXPECT_EQ(store->entries.count({"tolvo-daemon", "github_token"}), 0u);
      }
      // The plain save keeps the queued rename, while the commit and the name reset both clear it.
      // This also shows that the saver really ran. The names are compared as pointers, which works
      // because saver refers to an element of savers.
      EXPECT_EQ(load_settings_stored().pending_name, saver.name == savers[0].name ? "Lab" : "");
    }
  }
}

// Where no store takes the token, every save writes it as "plain:" and says why: the worker's
// rename commit as well as the window's save.
TEST_F(VaultTest, WithoutAStoreThatTakesTheTokenASaveWritesPlainAndSaysWhy) {
  struct Case {
    const char* name;
    std::optional<std::string> backend;  // std::nullopt: no store at all
    std::optional<std::string> set_error;
    std::string line;
  } cases[] = {
      {"no store", std::nullopt, std::nullopt,
       "[token_crypt] WARNING: no credential store is installed — token stored in plaintext\n"},
      {"insecure backend", "PlaintextKeyring", std::nullopt,
       "[token_crypt] WARNING: no secure keyring backend (PlaintextKeyring) — token stored in "
       "plaintext\n"},
      {"no Secret Service", std::string(BACKEND_LIBSECRET),
       "The name org.freedesktop.secrets was not provided by any .service files",
       "[token_crypt] keyring write failed (The name org.freedesktop.secrets was not provided by "
       "any .service files) — storing plain\n"},
  };
  for (const auto& c : cases) {
    // Both clear forms must end as "plain:ghp_bare": the prefix is taken off before the token is
    // stored again, so repeated saves do not stack it up.
    for (const char* stored : {"ghp_bare", "plain:ghp_bare"}) {
      SCOPED_TRACE(std::string(c.name) + ": " + stored);
      if (c.backend) {
        use(*c.backend);
        store->set_error = c.set_error;
      } else {
        set_credential_store_for_testing(nullptr);
      }
      write_file(file(), R"({"github_token": ")" + std::string(stored) +
                             R"(", "device_name": "Desk", "pending_name": "Lab"})");
      // Filtered to the vault's lines because the rename may log to standard output too; the
      // compare is exact, so the reason must appear once per save.
      EXPECT_EQ(vault_lines_of([] { _commit_pending_rename(); }), c.line);
      EXPECT_EQ(stored_token(), "plain:ghp_bare");
      EXPECT_EQ(load_settings_stored().device_name, "Lab");
    }
  }
}

// A store that does not answer in time leaves the stored form as it was, never empty and never
// in the clear where it was not, says why, and the next save tries again.
TEST_F(VaultTest, AStoreWithoutAnAnswerLeavesTheStoredFormAsItWas) {
  using namespace std::chrono_literals;
  auto keyring = std::make_shared<testing::GatedStore>();
  set_credential_store_for_testing(keyring, 200ms, 200ms);
  // Opens the gate when the test body is left, by a thrown exception as well, so the store is not
  // still closed when TearDown resets it.
  struct OpenGate {
    testing::GatedStore& keyring;
    ~OpenGate() { keyring.open(); }
  } open_gate{*keyring};
  // The 200 ms in the text follows from the waits passed above; change them together.
  const std::string kept =
      "[token_crypt] keyring write failed (no answer from the credential store within 200 ms) — "
      "token kept as stored until the next save\n";

  // The worker's rename commit: the rename is saved, the bare token stays bare.
  write_file(file(),
             R"({"github_token": "ghp_bare", "device_name": "Desk", "pending_name": "Lab"})");
  EXPECT_EQ(vault_lines_of([] { _commit_pending_rename(); }), kept);
  EXPECT_EQ(stored_token(), "ghp_bare");
  EXPECT_EQ(load_settings_stored().device_name, "Lab");

  // The window's save of a new token keeps the token stored before it.
  EXPECT_EQ(vault_lines_of([&] { save_settings(with_token("ghp_new")); }), kept);
  EXPECT_EQ(stored_token(), "ghp_bare");

  // Once the store answers, the next save moves the token.
  keyring->open();
  // Loaded in the stored form, the token is still the bare "ghp_bare" from the file, so this save
  // has something to move even though only the pending name changed.
  Settings cfg = load_settings_stored();
  cfg.pending_name = "Shelf";
  save_settings(cfg);
  EXPECT_EQ(stored_token(), MARKER);
  // The entry holds the token from the file, not the "ghp_new" of the save that got no answer.
  EXPECT_EQ(load_settings().github_token, "ghp_bare");
}

// The daemon's own store with no Secret Service to talk to (test programs have no session bus),
// as on a Linux desktop without a keyring: a hand-edited bare token leaves the clear form it was
// typed in only for "plain:", with the line the README quotes.
TEST_F(VaultTest, TheRealStoreWithoutASecretServiceGivesPlainWithItsReason) {
#ifdef _WIN32
  GTEST_SKIP() << "the system's own store here is the Credential Manager, which is always there";
#endif
  // Drops the fake that SetUp installed, so the save below meets the daemon's own store.
  reset_credential_store_for_testing();
  write_file(file(), R"({"github_token": "ghp_bare", "pending_name": "Lab"})");
  const std::string out = vault_lines_of([] { _commit_pending_rename(); });
  // Only the start and the end are fixed; the reason between the parentheses comes from the system
  // and may differ between machines.
  EXPECT_THAT(out, StartsWith("[token_crypt] keyring write failed ("));
  EXPECT_THAT(out, ::testing::EndsWith(") — storing plain\n"));
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
  EXPECT_EQ(stored_token(), "plain:ghp_bare");
}

TEST_F(VaultTest, BareTokenIsReadAsItIsAndStoredAtTheNextSave) {
  write_file(file(), R"({"github_token": "ghp_old", "brightness": 40})");
  const Settings cfg = load_settings();
  EXPECT_EQ(cfg.github_token, "ghp_old");
  // Loading a bare token does not touch the store; the move happens at the save.
  EXPECT_THAT(store->calls, IsEmpty());
  save_settings(cfg);
  EXPECT_EQ(stored_token(), MARKER);
  EXPECT_EQ((store->entries[{"tolvo-daemon", "github_token"}]), "ghp_old");
}

#ifndef _WIN32
TEST_F(VaultTest, DpapiTokenIsUnreadableHereWithOneLinePerLoad) {
  write_file(file(), R"({"github_token": "dpapi:AQAAANCMnd8BFdERjHoAwE/Cl+sBAAAA"})");
  const std::string out = console_of([&] {
    EXPECT_EQ(load_settings().github_token, "");
    EXPECT_EQ(load_settings().github_token, "");
  });
  const std::string line = "[token_crypt] dpapi:… blob on non-Windows host — unreadable\n";
  // Two loads, two equal lines: the message is not held back after its first time.
  EXPECT_EQ(out, line + line);
}
#endif

// A failed read gives an empty token, and saving an empty token normally deletes the entry. The
// name saves must not take that path, or a passing store error would cost the user the token.
TEST_F(VaultTest, DeviceNameSavesKeepATokenThatCouldNotBeRead) {
  struct Case {
    const char* name;
    std::optional<std::string> get_error;
  } cases[] = {{"store error", "bus went away"}, {"entry deleted by the user", std::nullopt}};
  for (const auto& c : cases) {
    use(BACKEND_LIBSECRET);
    store->get_error = c.get_error;
    write_file(file(), R"({"github_token": ")" + MARKER + R"(", "pending_name": "Lab"})");
    console_of([&] {
      EXPECT_EQ(load_settings().github_token, "");
      _commit_pending_rename();
      _adopt_device_name("Tolvo Controller");
    });
    EXPECT_EQ(load_settings_stored().device_name, "Tolvo Controller") << c.name;
    EXPECT_EQ(stored_token(), MARKER) << c.name;
    // Reads are allowed, but a set or a delete would mean that a name save had acted on the unread
    // token.
    for (const auto& call : store->calls) EXPECT_THAT(call, StartsWith("get ")) << c.name;
  }
}

// Four digits give three bytes, and a shorter last group needs its padding: "QQ==" is one byte,
// while "QQ" and "QQ=" give no value at all. Characters outside the alphabet are skipped before
// grouping, so "-_-_" leaves no digits and decodes to empty bytes, which differs from nullopt. The
// zero bytes of "AP8A" need the explicit length 3, since a string built from the bare literal
// would end at the first one.
TEST(Base64, DecodesStandardBase64SkippingForeignCharacters) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", ""},
      {"QUJD", "ABC"},
      {"QUI=", "AB"},
      {"QQ==", "A"},
      {"Q U\nJ\tD", "ABC"},
      {"!QU*JD?", "ABC"},
      {"QQ==QUJD", "A"},  // padding ends the data
      {"+/+/", "\xfb\xff\xbf"},
      {"AP8A", std::string("\x00\xff\x00", 3)},
      {"QQ", std::nullopt},
      {"QQ=", std::nullopt},
      {"QUJDR", std::nullopt},
      {"-_-_", ""},  // the URL-safe alphabet is not standard base64
  };
  for (const auto& c : cases) EXPECT_EQ(tc::detail::_base64_decode(c.text), c.bytes) << c.text;
}

}  // namespace
}  // namespace tolvo
