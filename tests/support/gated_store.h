#pragma once

// A credential store that behaves like a locked keyring with its unlock prompt open: every call
// waits at a gate until the test opens it. The gate also opens by itself after GATE_LIMIT
// seconds, so that code which waits on the store shows up as a failed check, not a hung test.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/events.h"
#include "platform/credential_store.h"

namespace tolvo::testing {

class GatedStore : public CredentialStore {
 public:
  static constexpr double GATE_LIMIT = 30;

  std::string backend_name() const override { return BACKEND_LIBSECRET; }

  void set(const std::string& service, const std::string& user,
           const std::string& secret) override {
    pass();
    std::lock_guard<std::mutex> lock(mutex_);
    entries_[{service, user}] = secret;
    answered_.push_back("set");
  }
  std::optional<std::string> get(const std::string& service, const std::string& user) override {
    pass();
    std::lock_guard<std::mutex> lock(mutex_);
    answered_.push_back("get");
    auto it = entries_.find({service, user});
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  bool remove(const std::string& service, const std::string& user) override {
    pass();
    std::lock_guard<std::mutex> lock(mutex_);
    answered_.push_back("delete");
    return entries_.erase({service, user}) > 0;
  }

  void put(const std::string& service, const std::string& user, const std::string& secret) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_[{service, user}] = secret;
  }
  void open() { gate_.set(); }
  // Waits until a call has reached the gate (and, while it is shut, waits there).
  bool wait_for_caller(double seconds = GATE_LIMIT) { return reached_.wait_for(seconds); }
  // The calls that have got past the gate and answered, in order.
  std::vector<std::string> answered() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return answered_;
  }

 private:
  void pass() {
    reached_.set();
    gate_.wait_for(GATE_LIMIT);
  }

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
  std::vector<std::string> answered_;
  Event gate_;
  Event reached_;
};

}  // namespace tolvo::testing
