/*
 * Supplies the callbacks, deadlines and credentials with which libgit2 transfers run unattended. A
 * transfer owns one TransferCallbackState, passed to the callbacks as payload: the credential
 * callback counts its attempts there and the progress callback compares time and bytes with its
 * limits. Passwords come from a "git credential fill" child process, whose output is parsed into a
 * CredentialPair and wiped from the buffers used on the way. The watchdog covers the time in which
 * libgit2 is blocked and calls no callback, and transfer_error then explains a failure by the
 * deadline.
 */
#include "git/credentials.hpp"

#include <string.h>

#include <map>
#include <vector>

#include "git/git_error.hpp"
#include "platform/process_runner.hpp"
#include "platform/thread_interrupt.hpp"
#include "util/utf8.hpp"

namespace trelm {

namespace {

// A libgit2 callback reports a failure as a generic error carrying our text.
int callback_failure(const std::string& message) {
  // libgit2 keeps the last error per thread, so the text set here is what git_error_value finds
  // when the failed call returns on this thread.
  git_error_set_str(GIT_ERROR_CALLBACK, message.c_str());
  return -1;
}

// Both credential callbacks end here and differ only in the refusal text. It is noexcept and
// catches everything because an exception must not unwind through libgit2's C frames. The kinds
// are tried in a fixed order, and the first one the server allows decides the answer.
int credentials_callback(git_credential** out, const char* url, const char* username_from_url,
                         unsigned int allowed_types, void* payload, const char* refusal) noexcept {
  try {
    auto* state = static_cast<TransferCallbackState*>(payload);
    if (state->attempts < INT32_MAX) ++state->attempts;
    // libgit2 asks again after a server rejects a credential, so without this limit a rejected key
    // would be offered for ever. Calls one to three are answered and the fourth fails. A request
    // for just the user name counts as a call too.
    if (state->attempts > MAX_CREDENTIAL_ATTEMPTS) return callback_failure("noninteractive authentication failed");
    std::string user = username_from_url ? username_from_url : std::string(DEFAULT_CREDENTIAL_USER);
    if (allowed_types & GIT_CREDENTIAL_USERNAME) return git_credential_username_new(out, user.c_str());
    if (allowed_types & GIT_CREDENTIAL_SSH_KEY) return git_credential_ssh_key_from_agent(out, user.c_str());
    if (allowed_types & GIT_CREDENTIAL_USERPASS_PLAINTEXT) {
      // The helper is told a user name only if the URL holds one. The default user is left out,
      // since naming it would restrict the helper to that account.
      std::optional<std::string_view> named;
      if (username_from_url) named = std::string_view(username_from_url);
      auto filled = git_credential_fill(url ? std::string_view(url) : std::string_view(), named);
      if (!filled) return callback_failure("noninteractive Git credential helper failed");
      *out = *filled;
      return 0;
    }
    if (allowed_types & GIT_CREDENTIAL_DEFAULT) return git_credential_default_new(out);
    return callback_failure(refusal);
  } catch (...) {
    return callback_failure("noninteractive authentication failed");
  }
}

// Missing statistics count as zero bytes, so the deadline is still checked.
int progress_callback(const git_indexer_progress* stats, void* payload) noexcept {
  auto* state = static_cast<TransferCallbackState*>(payload);
  return transfer_may_continue(state->deadline, TransferClock::now(), stats ? stats->received_bytes : 0,
                               state->byte_limit)
             ? 0
             : -1;
}

// Copied into each state when a transfer starts, so a change leaves running transfers alone.
// Relaxed access is enough because no other data is published through this value.
std::atomic<std::uint64_t> byte_limit_for_new_transfers{MAX_FETCH_BYTES};

void wipe(std::string& text) {
  // The wipe must come before clear(), which sets the size to zero. explicit_bzero is used because
  // the compiler may drop an ordinary memset of memory that is not read again.
  if (!text.empty()) ::explicit_bzero(text.data(), text.size());
  text.clear();
}

}  // namespace

int fetch_credentials_callback(git_credential** out, const char* url, const char* username_from_url,
                               unsigned int allowed_types, void* payload) {
  return credentials_callback(out, url, username_from_url, allowed_types, payload, "unsupported authentication");
}

int clone_credentials_callback(git_credential** out, const char* url, const char* username_from_url,
                               unsigned int allowed_types, void* payload) {
  return credentials_callback(out, url, username_from_url, allowed_types, payload,
                              "unsupported noninteractive authentication");
}

int fetch_progress_callback(const git_indexer_progress* stats, void* payload) {
  return progress_callback(stats, payload);
}
int clone_progress_callback(const git_indexer_progress* stats, void* payload) {
  return progress_callback(stats, payload);
}

bool transfer_may_continue(TransferClock::time_point deadline, TransferClock::time_point now,
                           std::uint64_t received_bytes, std::uint64_t byte_limit) {
  // The deadline itself is already too late, while the byte limit itself is still allowed: with
  // the default, 8589934592 bytes pass and 8589934593 stop the transfer.
  if (now >= deadline) return false;
  return received_bytes <= byte_limit;
}

std::uint64_t transfer_byte_limit() { return byte_limit_for_new_transfers.load(std::memory_order_relaxed); }

void set_transfer_byte_limit(std::uint64_t bytes) {
  byte_limit_for_new_transfers.store(bytes, std::memory_order_relaxed);
}

// The time starts running here, so make the state just before the transfer and not before lengthy
// preparation.
TransferCallbackState new_transfer_state(std::uint64_t seconds) {
  TransferCallbackState state;
  state.deadline = transfer_deadline(seconds);
  state.byte_limit = transfer_byte_limit();
  return state;
}

TransferClock::time_point transfer_deadline(std::uint64_t seconds) {
  TransferClock::time_point now = TransferClock::now();
  auto room = std::chrono::duration_cast<std::chrono::seconds>(TransferClock::time_point::max() - now).count();
  // Compared before adding, because a huge count would overflow the clock's signed representation.
  // The largest time point returned here means "no deadline" to the watchdog.
  if (seconds >= static_cast<std::uint64_t>(room)) return TransferClock::time_point::max();
  return now + std::chrono::seconds(seconds);
}

CredentialPair::~CredentialPair() {
  wipe(password);
}

Result<CredentialPair> parse_credential_output(std::string_view output) {
  std::map<std::string, std::string> values;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    std::string_view line = output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? output.size() : end + 1;
    // Only a line ended by "\n" loses its "\r"; an unterminated last line keeps it. The split is
    // at the first "=", so "password=a=b\r\n" gives the key "password" and the value "a=b".
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string& slot = values[std::string(line.substr(0, eq))];
    // A repeated key finds its earlier value here. It is wiped first because assigning a longer
    // value could release the old buffer with its contents intact.
    wipe(slot);
    slot.assign(line.substr(eq + 1));
  }
  CredentialPair pair;
  auto user = values.find("username");
  auto pass = values.find("password");
  // The outcome is held back until the map has been wiped, so a missing user name or password does
  // not leave the other values in freed memory.
  Status outcome;
  if (user == values.end()) outcome = fail("missing credential username");
  else if (pass == values.end()) outcome = fail("missing credential password");
  if (outcome) {
    pair.username = user->second;
    pair.password = pass->second;
  }
  for (auto& [key, value] : values) wipe(value);
  if (!outcome) return std::unexpected(outcome.error());
  return pair;
}

Result<CredentialPair> query_credential_helper(std::string_view url, std::optional<std::string_view> username) {
  auto has_line_break = [](std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; };
  // The request has one attribute per line, so a line break inside the URL or user name would be
  // read as the start of another attribute.
  if (has_line_break(url) || (username && has_line_break(*username))) return fail("invalid credential request");
  platform::ProcessRequest request;
  request.program = "git";
  request.args = {"-c", "credential.interactive=false", "credential", "fill"};
  // "/" rather than the shared temporary directory: there any local user could plant a
  // repository whose configuration names helpers.
  request.cwd = "/";
  request.env = {{"GCM_INTERACTIVE", "never"},
                 {"GIT_TERMINAL_PROMPT", "0"},
                 {"GIT_ASKPASS", ""},
                 {"SSH_ASKPASS", ""}};
  request.timeout.seconds = CREDENTIAL_HELPER_TIMEOUT_SECONDS;
  request.max_output_bytes = CREDENTIAL_HELPER_OUTPUT_CAP;
  std::string input = "url=" + std::string(url) + "\n";
  if (username) input += "username=" + std::string(*username) + "\n";
  // The empty line marks the end of the attributes for git.
  input += "\n";
  request.stdin = std::move(input);
  auto ran = platform::run_process(request);
  if (!ran) return std::unexpected(ran.error());
  platform::ProcessOutput output = std::move(*ran);
  // Wipes the captured output on every return below, the failures included, since even a rejected
  // answer may contain a password. The returned pair holds its own copy by then.
  struct Wiper {
    platform::ProcessOutput& o;
    ~Wiper() { wipe(o.stdout); }
  } wiper{output};
  // Truncated output is refused because a password cut short would still parse as a complete one.
  if (!output.success || output.stdout_truncated) return fail("noninteractive credential lookup failed");
  if (!is_valid_utf8(output.stdout)) return fail("credential helper output is not valid UTF-8");
  return parse_credential_output(output.stdout);
}

Result<git_credential*> git_credential_fill(std::string_view url, std::optional<std::string_view> username) {
  CredentialPair pair = TRELM_TRY(query_credential_helper(url, username));
  git_credential* made = nullptr;
  // libgit2 copies both strings, so the pair may wipe its password on return. The new credential
  // belongs to the caller, who passes it on to libgit2 through the callback.
  if (int rc = git_credential_userpass_plaintext_new(&made, pair.username.c_str(), pair.password.c_str()); rc < 0)
    return git_fail(rc);
  return made;
}

// Must be constructed on the thread that will run the transfer, as the current thread is recorded
// here as the target of the interrupts.
TransferWatchdog::TransferWatchdog(TransferClock::time_point deadline) {
  platform::InterruptibleThread target = platform::InterruptibleThread::current();
  thread_ = std::thread([this, deadline, target] {
    std::unique_lock lock(mutex_);
    // True means the destructor asked for the stop, false that the deadline came first. With the
    // largest time point there is no timed wait at all, so the watchdog never fires.
    bool stopped = deadline == TransferClock::time_point::max() ? (wake_.wait(lock, [this] { return stop_; }), true)
                                                                : wake_.wait_until(lock, deadline, [this] { return stop_; });
    if (!stopped && !stop_) {
      // Set before the first interrupt, so that the error handling the interrupt leads to already
      // sees fired() as true.
      fired_.store(true, std::memory_order_release);
      // Again and again: a call entered just after one signal would otherwise block.
      while (!stop_) {
        target.interrupt();
        // Some libraries retry interrupted waits (the SSH library polls its socket again):
        // their connection is ended instead.
        target.shut_down_waited_sockets();
        // Waiting releases the mutex, which lets the destructor set stop_ between two rounds and
        // end the loop without sitting out the 50 ms.
        wake_.wait_for(lock, std::chrono::milliseconds(50), [this] { return stop_; });
      }
    }
  });
}

TransferWatchdog::~TransferWatchdog() {
  {
    // Setting the flag under the mutex keeps the wake-up from falling between the thread's check
    // of stop_ and its wait. After the join no further interrupt is sent, so later blocking calls
    // are undisturbed.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

// Call it directly after the failed call, before other libgit2 work replaces the thread's last
// error. The clock is checked as well because the progress callback can stop a transfer at the
// deadline before the watchdog has fired.
Error transfer_error(int code, TransferClock::time_point deadline, const TransferWatchdog& watchdog) {
  Error error = git_error_value(code);
  if (watchdog.fired() || TransferClock::now() >= deadline) return std::move(error).context("transfer deadline passed");
  return error;
}

}  // namespace trelm
