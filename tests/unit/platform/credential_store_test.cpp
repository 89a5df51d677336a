#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "gated_store.h"
#include "platform/credential_store.h"

namespace tolvo {
namespace {

using ::testing::ElementsAre;
using testing::GatedStore;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Answers at once; a failure scripted per operation.
class ScriptedStore : public CredentialStore {
 public:
  std::string backend_name() const override { return "scripted"; }
  void set(const std::string&, const std::string&, const std::string& secret) override {
    if (fail) throw CredentialStoreError("set refused");
    secret_ = secret;
  }
  std::optional<std::string> get(const std::string&, const std::string&) override {
    if (fail) throw CredentialStoreError("get refused");
    return secret_;
  }
  bool remove(const std::string&, const std::string&) override {
    if (fail) throw CredentialStoreError("delete refused");
    // Noted before the reset, so a first removal gives true and a repeated one false.
    bool had = secret_.has_value();
    secret_.reset();
    return had;
  }
  // Checked first by set, get and remove, so a refused call leaves secret_ as it was.
  bool fail = false;
  // One slot for every pair of names, since the arguments are ignored; nullopt means nothing is
  // stored.
  std::optional<std::string> secret_;
};

// Other exception types pass through and fail the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const CredentialStoreError& e) {
    return e.what();
  }
  return "no error";
}

TEST(BoundedStore, AnswersAndTheStoresOwnErrorsComeBackToTheCaller) {
  auto inner = std::make_shared<ScriptedStore>();
  std::shared_ptr<CredentialStore> store = make_bounded_store(inner);
  EXPECT_EQ(store->backend_name(), "scripted");
  EXPECT_EQ(store->get("s", "u"), std::nullopt);
  store->set("s", "u", "ghp_x");
  EXPECT_EQ(store->get("s", "u"), "ghp_x");
  EXPECT_TRUE(store->remove("s", "u"));
  EXPECT_FALSE(store->remove("s", "u"));

  inner->fail = true;
  EXPECT_EQ(error_of([&] { store->set("s", "u", "x"); }), "set refused");
  EXPECT_EQ(error_of([&] { store->get("s", "u"); }), "get refused");
  EXPECT_EQ(error_of([&] { store->remove("s", "u"); }), "delete refused");
  EXPECT_EQ(make_bounded_store(nullptr), nullptr);
}

// A read that gets no answer in time fails; a read queued behind it that has also been given
// up never reaches the store, so a store that hangs does not collect a backlog.
TEST(BoundedStore, AReadWithoutAnswerIsGivenUpAndGivenUpReadsAreSkipped) {
  auto inner = std::make_shared<GatedStore>();
  inner->put("s", "u", "ghp_late");
  std::shared_ptr<CredentialStore> store = make_bounded_store(inner, 1000ms);
  EXPECT_THAT(error_of([&] { store->get("s", "u"); }),
              HasSubstr("no answer from the credential store within"));
  EXPECT_TRUE(inner->wait_for_caller());
  EXPECT_THAT(error_of([&] { store->get("s", "u"); }),
              HasSubstr("no answer from the credential store within"));
  EXPECT_THAT(inner->answered(), ::testing::IsEmpty());

  inner->open();
  // Once the first read has answered, the next one asks the store afresh.
  for (int i = 0; i < 3000 && inner->answered().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(store->get("s", "u"), "ghp_late");
  EXPECT_THAT(inner->answered(), ElementsAre("get", "get"));  // the first and the last
}

// A keyring whose unlock prompt stays open for hours: each poll's read of the token gives up in
// time, and none of them leaves a call queued behind the one that waits, so nothing grows.
// Each call waiting in the queue holds the store it is for, which the count of its owners shows.
TEST(BoundedStore, WhileAReadHangsLaterReadsOfTheEntryQueueNothing) {
  auto inner = std::make_shared<GatedStore>();
  inner->put("s", "u", "ghp_late");
  std::shared_ptr<CredentialStore> store = make_bounded_store(inner, 50ms);
  EXPECT_THAT(error_of([&] { store->get("s", "u"); }), HasSubstr("no answer"));
  ASSERT_TRUE(inner->wait_for_caller());
  const long owners = inner.use_count();
  for (int poll = 0; poll < 20; ++poll) {
    EXPECT_THAT(error_of([&] { store->get("s", "u"); }), HasSubstr("no answer"));
  }
  EXPECT_EQ(inner.use_count(), owners);

  inner->open();
  for (int i = 0; i < 3000 && inner->answered().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(store->get("s", "u"), "ghp_late");
  EXPECT_THAT(inner->answered(), ElementsAre("get", "get"));
}

}  // namespace
}  // namespace tolvo
