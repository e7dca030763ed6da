/*
 * Appends log lines to one file under mu_ and leaves old files to a background thread. Write opens
 * the file on first use, rotates it when the next line would not fit, and counts a line it cannot
 * store whole. Each open or rotation raises mill_requested_, and MillLoop answers by running Mill,
 * which finds backups by name alone, so the stamp in the name decides a backup's age. A writer
 * takes mill_mu_ while holding mu_, so background code must not take them in the opposite order.
 */
#include "common/log/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <vector>

namespace varnu::log {
namespace fs = std::filesystem;
namespace {

// This layout, kStampLength and the sscanf pattern in ParseStamp describe the same text and must
// change together, or Mill stops recognising backups.
constexpr char kTimeLayout[] = "%Y-%m-%dT%H-%M-%S";  // then ".mmm"
constexpr size_t kStampLength = 23;                 // 2026-12-15T08-30-00.123

std::string Stamp(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // A count of 1700000000123 ms splits into 1700000000 seconds for localtime_r and 123 for the
  // suffix, which is padded to three digits so the length stays fixed.
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm local{};
  localtime_r(&secs, &local);
  char buf[40];
  const size_t n = std::strftime(buf, sizeof buf, kTimeLayout, &local);
  std::snprintf(buf + n, sizeof buf - n, ".%03d", static_cast<int>(ms % 1000));
  return buf;
}

bool ParseStamp(std::string_view s, std::chrono::system_clock::time_point& out) {
  if (s.size() != kStampLength) return false;
  std::tm tm{};
  int ms = 0;
  const std::string copy(s);
  if (std::sscanf(copy.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms) != 7)
    return false;
  // struct tm counts years from 1900 and months from 0, so 2026-12 becomes 126 and 11.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // -1 lets mktime work out whether daylight saving applied, since the stamp does not say.
  tm.tm_isdst = -1;
  const std::time_t secs = std::mktime(&tm);
  if (secs == -1) return false;
  out = std::chrono::system_clock::from_time_t(secs) + std::chrono::milliseconds(ms);
  return true;
}

// Returns true only when the whole of src went into dst. After a failed read, write or close the
// partial dst is removed and src stays, so a later Mill pass can try again.
bool GzipFile(const std::string& src, const std::string& dst) {
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  gzFile out = gzopen(dst.c_str(), "wb");
  if (!out) {
    ::close(in);
    return false;
  }
  char buf[64 * 1024];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    if (gzwrite(out, buf, static_cast<unsigned>(n)) != n) {
      ok = false;
      break;
    }
  }
  ::close(in);
  // gzclose writes out what zlib still buffers, so a full disk may show up only here.
  if (gzclose(out) != Z_OK) ok = false;
  if (!ok) ::unlink(dst.c_str());
  return ok;
}

}  // namespace

RotatingFile::RotatingFile(Options options) : options_(std::move(options)) {
  const fs::path p(options_.path);
  dir_ = p.parent_path().string();
  stem_ = p.stem().string();
  ext_ = p.extension().string();
  // Started last, because Mill reads dir_, stem_ and ext_ without a lock.
  mill_ = std::thread([this] { MillLoop(); });
}

RotatingFile::~RotatingFile() {
  {
    std::lock_guard lock(mill_mu_);
    stopping_ = true;
  }
  mill_cv_.notify_all();
  // MillLoop returns only when no request is pending, so this join waits for the work already
  // asked for.
  mill_.join();
  if (fd_ >= 0) ::close(fd_);
}

uint64_t RotatingFile::failed_writes() const {
  std::lock_guard lock(mu_);
  return failed_writes_;
}

bool RotatingFile::OpenLocked(size_t next_write) {
  std::error_code ec;
  fs::create_directories(dir_.empty() ? "." : dir_, ec);
  fd_ = ::open(options_.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd_ < 0) return false;
  struct stat st {};
  size_ = ::fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  // A restart also applies the retention limits to what earlier runs left behind.
  RequestMill();
  if (size_ > 0 && size_ + next_write > options_.max_bytes) RotateLocked();
  // The rotation may have failed to open a new file and left fd_ at -1.
  return fd_ >= 0;
}

void RotatingFile::RotateLocked() {
  ::close(fd_);
  fd_ = -1;
  // Two rotations within one millisecond must not share a name: step the stamp on.
  auto t = options_.now();
  std::string backup;
  for (int i = 0; i < 1000; ++i, t += std::chrono::milliseconds(1)) {
    backup = (fs::path(dir_) / (stem_ + "-" + Stamp(t) + ext_)).string();
    std::error_code ec;
    // The .gz name is checked too, because the backup with this stamp may already be compressed.
    if (!fs::exists(backup, ec) && !fs::exists(backup + ".gz", ec)) break;
  }
  ::rename(options_.path.c_str(), backup.c_str());
  fd_ = ::open(options_.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  size_ = 0;
  RequestMill();
}

void RotatingFile::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  if (fd_ < 0 && !OpenLocked(line.size())) {
    ++failed_writes_;
    return;
  }
  // With a limit of 5242880, a file of 5242800 bytes and a line of 100 would reach 5242900, so the
  // file rotates first. An empty file takes a line of any length.
  if (size_ > 0 && size_ + line.size() > options_.max_bytes) {
    RotateLocked();
    if (fd_ < 0) {
      ++failed_writes_;
      return;
    }
  }
  // write may take only part of the line; the loop sends the rest, and size_ grows by what was
  // really written.
  while (!line.empty()) {
    const ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ++failed_writes_;
      // Start over with a fresh open next time (the file may have been removed or the
      // disk may have room again).
      ::close(fd_);
      fd_ = -1;
      return;
    }
    size_ += static_cast<uint64_t>(n);
    line.remove_prefix(static_cast<size_t>(n));
  }
}

void RotatingFile::RequestMill() {
  {
    std::lock_guard lock(mill_mu_);
    ++mill_requested_;
  }
  mill_cv_.notify_all();
}

void RotatingFile::WaitIdle() {
  std::unique_lock lock(mill_mu_);
  // Taken once, so requests made during the wait do not prolong it.
  const uint64_t target = mill_requested_;
  mill_cv_.wait(lock, [&] { return mill_done_ >= target; });
}

void RotatingFile::MillLoop() {
  std::unique_lock lock(mill_mu_);
  for (;;) {
    mill_cv_.wait(lock, [&] { return stopping_ || mill_done_ < mill_requested_; });
    if (mill_done_ < mill_requested_) {
      // Read before unlocking: if a request arrives during Mill and turns 3 into 4, mill_done_
      // becomes 3 and another pass runs. Requests already waiting together share one pass.
      const uint64_t target = mill_requested_;
      // Unlocked during the slow work, so that RequestMill does not hold up a writer.
      lock.unlock();
      Mill();
      lock.lock();
      mill_done_ = target;
      mill_cv_.notify_all();
      continue;
    }
    if (stopping_) return;
  }
}

void RotatingFile::Mill() {
  struct Backup {
    std::string path;
    std::chrono::system_clock::time_point time;
    bool compressed;
  };
  std::vector<Backup> backups;
  const std::string prefix = stem_ + "-";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir_.empty() ? "." : dir_, ec)) {
    const std::string name = entry.path().filename().string();
    // The live file has no dash after its stem, so it fails this test and is neither removed nor
    // compressed here.
    if (name.rfind(prefix, 0) != 0) continue;
    std::string_view rest(name);
    rest.remove_prefix(prefix.size());
    bool compressed = false;
    if (rest.size() > 3 && rest.substr(rest.size() - 3) == ".gz") {
      compressed = true;
      rest.remove_suffix(3);
    }
    if (rest.size() < ext_.size() || rest.substr(rest.size() - ext_.size()) != ext_) continue;
    rest.remove_suffix(ext_.size());
    Backup b{entry.path().string(), {}, compressed};
    if (!ParseStamp(rest, b.time)) continue;
    backups.push_back(std::move(b));
  }
  // Newest first, so index i tells how many backups come before this one: with max_backups 10,
  // indexes 0 to 9 pass the count limit and the rest go.
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) { return a.time > b.time; });

  const auto cutoff = options_.now() - options_.max_age;
  std::vector<Backup> kept;
  for (size_t i = 0; i < backups.size(); ++i) {
    const bool too_many = options_.max_backups > 0 && i >= static_cast<size_t>(options_.max_backups);
    const bool too_old = options_.max_age.count() > 0 && backups[i].time < cutoff;
    if (too_many || too_old) {
      fs::remove(backups[i].path, ec);
    } else {
      kept.push_back(backups[i]);
    }
  }
  // Pruning has already run, so no time goes into compressing a file that is about to be removed.
  if (!options_.compress) return;
  for (const Backup& b : kept) {
    if (b.compressed) continue;
    // A .gz beside an uncompressed file is left from an interrupted run: made again.
    if (GzipFile(b.path, b.path + ".gz")) fs::remove(b.path, ec);
  }
}

}  // namespace varnu::log
