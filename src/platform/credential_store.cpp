#include "platform/credential_store.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/credential_store_internal.h"

namespace tolvo {
namespace {

std::mutex g_store_mutex;
// Kept apart from the pointer because a null override is meaningful: it says no store is
// available.
bool g_overridden = false;
std::shared_ptr<CredentialStore> g_override;

// One store call waiting for its turn; skipped once its caller has stopped waiting.
struct StoreJob {
  std::function<void()> run;
  std::shared_ptr<std::atomic<bool>> given_up;
};

// The thread the store's calls run on. It is detached, not joined: a store that never answers
// must not hold whoever drops the last reference to the store.
class StoreLane : public std::enable_shared_from_this<StoreLane> {
 public:
  void post(StoreJob job) {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
    if (!started_) {
      // The thread starts with the first job and holds its own reference, so the lane outlives the
      // store that created it.
      std::thread([self = shared_from_this()] { self->serve(); }).detach();
      started_ = true;
    }
    wake_.notify_one();
  }

  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    wake_.notify_one();
  }

 private:
  void serve() {
    while (true) {
      StoreJob job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return closed_ || !jobs_.empty(); });
        // Tested after the wait, so closing still drains the queue: the thread ends only once no
        // job is left.
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Runs outside the lock, so callers can queue more while a slow store call is in progress.
      if (!job.given_up->load()) job.run();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<StoreJob> jobs_;
  bool started_ = false;
  bool closed_ = false;
};

class BoundedStore : public CredentialStore {
 public:
  BoundedStore(std::shared_ptr<CredentialStore> inner, std::chrono::milliseconds read_limit,
               std::chrono::milliseconds write_limit)
      : inner_(std::move(inner)),
        read_limit_(read_limit),
        write_limit_(write_limit),
        lane_(std::make_shared<StoreLane>()) {}
  ~BoundedStore() override { lane_->close(); }

  // Answered on the caller's thread, outside the lane and its limits.
  std::string backend_name() const override { return inner_->backend_name(); }

  void set(const std::string& service, const std::string& user,
           const std::string& secret) override {
    set_within(service, user, secret, write_limit_);
  }

  void set_within(const std::string& service, const std::string& user, const std::string& secret,
                  std::chrono::milliseconds limit) override {
    // The limit can only shorten the wait: with a write limit of 120000 ms, 5000 stays 5000 and
    // 200000 becomes 120000. The strings are captured by value since the job may run after the
    // caller has left.
    call<bool>(std::min(limit, write_limit_), [inner = inner_, service, user, secret] {
      inner->set(service, user, secret);
      return true;
    });
  }

  // A read that finds one for the same entry still queued or running (a keyring whose unlock
  // prompt is open) waits for that one's answer instead of queueing another: while the store
  // hangs, each poll would otherwise leave one more read behind it. A read whose callers have
  // all given up before its turn never reaches the store.
  std::optional<std::string> get(const std::string& service, const std::string& user) override {
    std::shared_ptr<Read> read;
    {
      std::lock_guard<std::mutex> lock(reads_->mutex);
      const auto key = std::make_pair(service, user);
      if (auto it = reads_->waiting.find(key); it != reads_->waiting.end()) {
        read = it->second;
      } else {
        read = std::make_shared<Read>();
        read->answer = read->done.get_future().share();
        reads_->waiting.emplace(key, read);
        auto body = [inner = inner_, service, user] { return inner->get(service, user); };
        lane_->post(StoreJob{[read, body, reads = reads_, key] {
                               bool wanted;
                               {
                                 std::lock_guard<std::mutex> lock(reads->mutex);
                                 wanted = read->callers > 0;
                                 if (!wanted) reads->waiting.erase(key);
                               }
                               ReadAnswer out;
                               if (wanted) out = run_body<std::optional<std::string>>(body);
                               {
                                 std::lock_guard<std::mutex> lock(reads->mutex);
                                 if (wanted) reads->waiting.erase(key);
                               }
                               read->done.set_value(std::move(out));
                             },
                             std::make_shared<std::atomic<bool>>(false)});
      }
      ++read->callers;
    }
    const bool answered = read->answer.wait_for(read_limit_) == std::future_status::ready;
    {
      std::lock_guard<std::mutex> lock(reads_->mutex);
      --read->callers;
    }
    if (!answered) throw timeout(read_limit_);
    const ReadAnswer& out = read->answer.get();
    if (!out.value) throw CredentialStoreError(out.error);
    return *out.value;
  }

  bool remove(const std::string& service, const std::string& user) override {
    return call<bool>(write_limit_,
                      [inner = inner_, service, user] { return inner->remove(service, user); });
  }

 private:
  // What a call gave: its value, or the text of its failure. Failures cross to the caller as
  // text, and the caller throws its own CredentialStoreError: no exception object is shared
  // between the two threads.
  template <class T>
  struct Outcome {
    std::optional<T> value;
    std::string error;
  };

  template <class T>
  static Outcome<T> run_body(const std::function<T()>& body) {
    Outcome<T> out;
    try {
      out.value = body();
    } catch (const std::exception& e) {
      out.error = e.what();
    } catch (...) {
      out.error = "unknown credential store failure";
    }
    return out;
  }

  static CredentialStoreTimeout timeout(std::chrono::milliseconds limit) {
    return CredentialStoreTimeout("no answer from the credential store within " +
                                  std::to_string(limit.count()) + " ms");
  }

  template <class T>
  T call(std::chrono::milliseconds limit, std::function<T()> body) {
    auto done = std::make_shared<std::promise<Outcome<T>>>();
    auto given_up = std::make_shared<std::atomic<bool>>(false);
    std::future<Outcome<T>> answer = done->get_future();
    lane_->post(
        StoreJob{[done, body = std::move(body)] { done->set_value(run_body<T>(body)); }, given_up});
    if (answer.wait_for(limit) != std::future_status::ready) {
      given_up->store(true);
      throw timeout(limit);
    }
    Outcome<T> out = answer.get();
    if (!out.value) throw CredentialStoreError(out.error);
    return std::move(*out.value);
  }

  // The reads queued or running, one per entry, each with the answer its callers wait for. Shared
  // with the reads themselves, which may finish after the store has gone.
  using ReadAnswer = Outcome<std::optional<std::string>>;
  // One read of an entry, queued or running, and how many callers still wait for its answer.
  struct Read {
    std::promise<ReadAnswer> done;
    std::shared_future<ReadAnswer> answer;
    int callers = 0;  // under ReadsInFlight::mutex
  };
  struct ReadsInFlight {
    std::mutex mutex;
    std::map<std::pair<std::string, std::string>, std::shared_ptr<Read>> waiting;
  };

  const std::shared_ptr<CredentialStore> inner_;
  const std::chrono::milliseconds read_limit_;
  const std::chrono::milliseconds write_limit_;
  const std::shared_ptr<StoreLane> lane_;
  const std::shared_ptr<ReadsInFlight> reads_ = std::make_shared<ReadsInFlight>();
};

std::shared_ptr<CredentialStore> native_store() {
  static const std::shared_ptr<CredentialStore> store =
      make_bounded_store(detail::make_system_store());
  return store;
}

}  // namespace

std::shared_ptr<CredentialStore> make_bounded_store(std::shared_ptr<CredentialStore> inner,
                                                    std::chrono::milliseconds read_limit,
                                                    std::chrono::milliseconds write_limit) {
  // Passing null through keeps "no store available" visible to callers as a null pointer.
  if (!inner) return nullptr;
  return std::make_shared<BoundedStore>(std::move(inner), read_limit, write_limit);
}

std::shared_ptr<CredentialStore> credential_store() {
  {
    std::lock_guard<std::mutex> lock(g_store_mutex);
    // The lock ends with this block, so building the platform's store never happens under it.
    if (g_overridden) return g_override;
  }
  return native_store();
}

void set_credential_store_for_testing(std::shared_ptr<CredentialStore> store,
                                      std::chrono::milliseconds read_limit,
                                      std::chrono::milliseconds write_limit) {
  std::shared_ptr<CredentialStore> bounded =
      make_bounded_store(std::move(store), read_limit, write_limit);
  std::lock_guard<std::mutex> lock(g_store_mutex);
  g_overridden = true;
  g_override = std::move(bounded);
}

void reset_credential_store_for_testing() {
  std::lock_guard<std::mutex> lock(g_store_mutex);
  g_overridden = false;
  // Drops only this reference; a caller still holding the replacement can go on using it.
  g_override.reset();
}

}  // namespace tolvo
