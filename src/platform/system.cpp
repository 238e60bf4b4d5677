#include "platform/system.hpp"

#include <malloc.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <system_error>

namespace trelm::platform {

Error errno_error(int error_number) {
  return Error(fmt::format("{} (os error {})", std::strerror(error_number), error_number));
}

Status fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error(errno).context("system random generator failed"));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::array<std::uint8_t, 16>> random_uuid_v4() {
  std::array<std::uint8_t, 16> bytes{};
  TRELM_TRY_VOID(fill_random(bytes));
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  return bytes;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(DIGITS[b >> 4]);
    out.push_back(DIGITS[b & 0x0f]);
  }
  return out;
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

std::int64_t unix_time_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec);
}

std::optional<std::chrono::milliseconds> user_idle_time() {
  // A terminal's access time moves whenever its user types into it, so the newest one among the
  // user's terminals tells when the user last gave input. Without any such terminal (a desktop
  // session without terminals, a service account) the idle time is unknown.
  const uid_t uid = ::getuid();
  std::optional<timespec> newest;
  std::error_code ec;
  for (const char* dir : {"/dev/pts", "/dev"}) {
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) continue;
    for (const auto& entry : it) {
      const std::string name = entry.path().filename().string();
      if (std::string_view(dir) == "/dev" && !name.starts_with("tty")) continue;
      struct stat st{};
      if (::stat(entry.path().c_str(), &st) != 0 || !S_ISCHR(st.st_mode) || st.st_uid != uid) continue;
      if (!newest || st.st_atim.tv_sec > newest->tv_sec ||
          (st.st_atim.tv_sec == newest->tv_sec && st.st_atim.tv_nsec > newest->tv_nsec)) {
        newest = st.st_atim;
      }
    }
  }
  if (!newest) return std::nullopt;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::int64_t ms = (static_cast<std::int64_t>(now.tv_sec) - newest->tv_sec) * 1000 +
                    (now.tv_nsec - newest->tv_nsec) / 1000000;
  if (ms < 0) ms = 0;
  return std::chrono::milliseconds(ms);
}

void release_free_memory() {
  // glibc's trim walks every arena and returns the whole free pages inside them as well as the
  // top of each heap.
  ::malloc_trim(0);
}

void map_large_allocations_alone(std::size_t bytes) {
  // Setting the bound also turns off its growth.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(std::min<std::size_t>(bytes, INT32_MAX)));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(std::min<std::size_t>(bytes, INT32_MAX / 2) * 2));
}

void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace trelm::platform
