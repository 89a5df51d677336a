#include "fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <utility>

#include "platform/credential_store.h"

namespace fs = std::filesystem;

namespace tolvo::fuzz {

namespace {

struct Scratch {
  std::string path;
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "tolvo-fuzz-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    path = pattern;
    fs::create_directories(fs::path(path) / "config");
    setenv("HOME", path.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (fs::path(path) / "config").c_str(), 1);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

class MemoryStore : public CredentialStore {
 public:
  std::string backend_name() const override { return BACKEND_SECRET_SERVICE; }
  void set(const std::string& service, const std::string& user,
           const std::string& secret) override {
    entries_[{service, user}] = secret;
  }
  std::optional<std::string> get(const std::string& service, const std::string& user) override {
    auto it = entries_.find({service, user});
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  bool remove(const std::string& service, const std::string& user) override {
    return entries_.erase({service, user}) > 0;
  }

 private:
  std::map<std::pair<std::string, std::string>, std::string> entries_;
};

}  // namespace

void use_memory_credential_store() {
  static const bool done = [] {
    set_credential_store_for_testing(std::make_shared<MemoryStore>());
    return true;
  }();
  (void)done;
}

const std::string& scratch_dir() {
  static Scratch scratch;
  return scratch.path;
}

void quiet_stdout() {
  static const bool done = [] { return std::freopen("/dev/null", "w", stdout) != nullptr; }();
  (void)done;
}

void write_bytes(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::abort();
  }
}

void check(bool ok, const std::string& what) {
  if (ok) return;
  std::fprintf(stderr, "invariant broken: %s\n", what.c_str());
  std::abort();
}

}  // namespace tolvo::fuzz
