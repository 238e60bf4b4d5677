// What every clone and fetch gives libgit2 so that it never waits for a person or for ever:
// credentials answered without prompting (a user name, the SSH agent's key, the Git credential
// helper asked non-interactively, the default credential), at most three per transfer; a
// progress check that stops the transfer past its deadline or beyond 8 GiB; and a watchdog that
// interrupts the transfer thread's blocking calls once the deadline has passed, since this libgit2
// has no connect or server time-outs and a silent server would otherwise hold the locks for ever.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <git2.h>

#include "util/error.hpp"

namespace trelm {

inline constexpr std::int32_t MAX_CREDENTIAL_ATTEMPTS = 3;
inline constexpr std::uint64_t MAX_FETCH_BYTES = 8589934592ull;
inline constexpr std::string_view DEFAULT_CREDENTIAL_USER = "git";
inline constexpr std::uint64_t CREDENTIAL_HELPER_TIMEOUT_SECONDS = 30;
inline constexpr std::size_t CREDENTIAL_HELPER_OUTPUT_CAP = 65536;

using TransferClock = std::chrono::steady_clock;

// The state of one git_clone or git_remote_fetch call's callbacks.
struct TransferCallbackState {
  TransferClock::time_point deadline;
  std::int32_t attempts = 0;
  std::uint64_t byte_limit = MAX_FETCH_BYTES;  // received bytes up to which it may continue
};

// The received-byte limit given to transfers that start from now on: MAX_FETCH_BYTES. Tests
// lower it to show that libgit2 ends a transfer the progress callback stops, since sending
// 8 GiB is out of their reach.
std::uint64_t transfer_byte_limit();
void set_transfer_byte_limit(std::uint64_t bytes);

// A fresh callback state: the deadline `seconds` from now, no attempt yet, the current limit.
TransferCallbackState new_transfer_state(std::uint64_t seconds);

// The credential callbacks of fetch and clone (payload: TransferCallbackState).
int fetch_credentials_callback(git_credential** out, const char* url, const char* username_from_url,
                               unsigned int allowed_types, void* payload);
int clone_credentials_callback(git_credential** out, const char* url, const char* username_from_url,
                               unsigned int allowed_types, void* payload);
// The progress callbacks (payload: TransferCallbackState); 0 continues, -1 stops.
int fetch_progress_callback(const git_indexer_progress* stats, void* payload);
int clone_progress_callback(const git_indexer_progress* stats, void* payload);

// Whether a transfer may go on at `now` after `received_bytes`: before the deadline and with at
// most `byte_limit` bytes received.
bool transfer_may_continue(TransferClock::time_point deadline, TransferClock::time_point now,
                           std::uint64_t received_bytes, std::uint64_t byte_limit = MAX_FETCH_BYTES);

// The deadline `seconds` from now; the clock's largest point when it cannot hold it.
TransferClock::time_point transfer_deadline(std::uint64_t seconds);

// A user name and password; the password is wiped when this goes.
struct CredentialPair {
  std::string username;
  std::string password;
  CredentialPair() = default;
  CredentialPair(CredentialPair&&) = default;
  CredentialPair& operator=(CredentialPair&&) = default;
  ~CredentialPair();
};

// Parses the helper's answer ("key=value" lines, "\r\n" taken as "\n", the last line of a key wins).
Result<CredentialPair> parse_credential_output(std::string_view output);

// Asks the Git credential helper ("git credential fill") without any prompt.
Result<CredentialPair> query_credential_helper(std::string_view url, std::optional<std::string_view> username);

// query_credential_helper turned into a libgit2 user-name-and-password credential.
Result<git_credential*> git_credential_fill(std::string_view url, std::optional<std::string_view> username);

// While alive, and once `deadline` has passed, interrupts blocking system calls of the thread
// that made it with a real-time signal whose handler does nothing and does not restart them,
// again every 50 ms until destroyed. Code running on that thread must retry EINTR where an
// interruption is not meant to end it.
class TransferWatchdog {
 public:
  explicit TransferWatchdog(TransferClock::time_point deadline);
  TransferWatchdog(const TransferWatchdog&) = delete;
  TransferWatchdog& operator=(const TransferWatchdog&) = delete;
  ~TransferWatchdog();
  bool fired() const { return fired_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

// A transfer's libgit2 failure: libgit2's error, beneath "transfer deadline passed" when the
// deadline had passed.
Error transfer_error(int code, TransferClock::time_point deadline, const TransferWatchdog& watchdog);

}  // namespace trelm
