/*
 * Writes probe readings as CSV rows, one file per sensor and UTC day, and flushes them to disk on
 * a thread of its own. Record keeps the sensor's current file in files_ and calls Open only when
 * the day or the list of probes has changed or no file is open. Every written row goes through
 * MarkDirty, which puts the file on dirty_ for SyncLoop. The file object is shared between files_
 * and the syncer, so its descriptor closes with the last holder. lock_ covers dirty_ and stop_ but
 * not files_ and row_, so calls of Record, Forget and Close must not overlap.
 */
#include "Kelvod/KelvodHistory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace nuv {

struct TKelvodHistory::TFile {
  explicit TFile(int f) : fd(f) {}
  ~TFile() {
    if (fd >= 0) ::close(fd);
  }
  const int fd;
  std::atomic<bool> queued{false};  // waiting in the syncer's list
};

namespace {

std::string Errno(const std::string& path) { return path + ": " + std::strerror(errno); }

// Rounds down and not towards zero, so the last hour before 1970 counts as day -1, not as day 0.
std::int64_t DayOf(TKelvodTime t) {
  return std::chrono::floor<std::chrono::days>(t).time_since_epoch().count();
}

std::string DayName(std::int64_t day) {
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{day}}};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

}  // namespace

bool KelvodDayOfFileName(const std::string& name, std::int64_t& day) {
  unsigned y = 0, m = 0, d = 0;
  int used = 0;
  // %n gives the number of characters consumed. Ten means a date at full width: "2026-1-5" scans
  // as well, but uses only eight and is refused.
  if (std::sscanf(name.c_str(), "%4u-%2u-%2u%n", &y, &m, &d, &used) != 3 || used != 10) return false;
  std::string rest = name.substr(10);
  if (rest.size() > 1 && rest[0] == '-') {
    std::size_t i = 1;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
    // The dash needs at least one digit after it: "-2.csv" leaves ".csv" in rest, while "-.csv"
    // stops with i at 1.
    if (i == 1) return false;
    rest = rest.substr(i);
  }
  if (rest != ".csv") return false;
  const std::chrono::year_month_day ymd{std::chrono::year{static_cast<int>(y)},
                                        std::chrono::month{m}, std::chrono::day{d}};
  // A date such as 2026-02-30 gets through the scan and is stopped here.
  if (!ymd.ok()) return false;
  day = std::chrono::sys_days{ymd}.time_since_epoch().count();
  return true;
}

namespace {

bool WriteAll(int fd, const std::string& s) {
  for (std::size_t off = 0; off < s.size();) {
    const ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    // A signal that came before any byte was written just repeats the call; after a short write
    // the loop goes on with the remainder from off.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Cuts a torn last row (no line end) off; returns the size kept, -1 on failure.
off_t CutTornTail(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return -1;
  off_t end = st.st_size;
  char buf[4096];
  // Searches backwards for the last line end in blocks of up to 4096 bytes: with 5000 bytes the
  // first block starts at 904, the next at 0. Without any line end, end reaches 0, the file is
  // emptied and Open writes a new header.
  while (end > 0) {
    const off_t from = end > static_cast<off_t>(sizeof buf) ? end - static_cast<off_t>(sizeof buf) : 0;
    const ssize_t n = ::pread(fd, buf, static_cast<std::size_t>(end - from), from);
    if (n != end - from) return -1;
    const void* nl = ::memrchr(buf, '\n', static_cast<std::size_t>(n));
    if (nl != nullptr) {
      end = from + (static_cast<const char*>(nl) - buf) + 1;
      break;
    }
    end = from;
  }
  if (end != st.st_size && ::ftruncate(fd, end) != 0) return -1;
  return end;
}

// The first record of the file, without its line end.
bool ReadHeader(int fd, std::string& line) {
  line.clear();
  char buf[4096];
  // Gives up after 1 MiB without a line end. A false result makes Open pass over this file to the
  // next suffix.
  for (off_t at = 0; line.size() < (1u << 20);) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n <= 0) return false;
    const void* nl = std::memchr(buf, '\n', static_cast<std::size_t>(n));
    if (nl != nullptr) {
      line.append(buf, static_cast<std::size_t>(static_cast<const char*>(nl) - buf));
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    line.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return false;
}

std::string HeaderRow(const std::vector<std::string>& header) {
  std::string row;
  for (std::size_t i = 0; i < header.size(); ++i) row += (i ? "," : "") + CsvField(header[i]);
  return row + "\r\n";
}

}  // namespace

std::string CsvField(std::string_view s) {
  if (s.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(s);
  std::string out = "\"";
  for (const char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

std::vector<std::string> ParseCsvRecord(std::string_view line) {
  // Starts with one field, so an empty line gives one empty field and "a,,b" gives three.
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c != '"')
        fields.back() += c;
      else if (i + 1 < line.size() && line[i + 1] == '"')
        fields.back() += '"', ++i;
      else
        quoted = false;
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

TKelvodHistory::TKelvodHistory(std::string folder, int retentionDays)
    : folder_(std::move(folder)), retentionDays_(retentionDays) {}

TKelvodHistory::~TKelvodHistory() { Close(); }

std::string TKelvodHistory::DayFilePath(const std::string& sensor, std::int64_t day,
                                        int suffix) const {
  return SensorFolder(sensor) + "/" + DayName(day) +
         (suffix > 1 ? "-" + std::to_string(suffix) : std::string()) + ".csv";
}

std::string TKelvodHistory::Record(const std::string& sensor, TKelvodTime time,
                                   const std::vector<TKelvodValue>& values) {
  const std::int64_t day = DayOf(time);
  auto it = files_.find(sensor);
  // The open file can take the row only if the day is the same and the header, after its "time"
  // column, names the same probes in the same order. Otherwise values would land in the wrong
  // columns.
  bool fits = it != files_.end() && it->second.Day == day &&
              it->second.Header.size() == values.size() + 1;
  for (std::size_t i = 0; fits && i < values.size(); ++i)
    fits = it->second.Header[i + 1] == values[i].Probe;
  if (!fits) {
    std::vector<std::string> header{"time"};
    for (const TKelvodValue& v : values) header.push_back(v.Probe);
    // Also true when no file is open, as on the first record; a mere change of probes does not
    // look for old files.
    const bool newDay = it == files_.end() || it->second.Day != day;
    if (it != files_.end()) files_.erase(it);
    if (newDay) RemoveOld(sensor, day);
    TDayFile f;
    if (std::string err = Open(sensor, day, header, f); !err.empty()) return err;
    it = files_.emplace(sensor, std::move(f)).first;
  }
  row_ = UtcIsoTime(time);
  for (const TKelvodValue& v : values) {
    row_ += ',';
    row_ += FormatHundredths(v.Hundredths);
  }
  row_ += "\r\n";
  // One write per row: what a crash leaves is whole rows, at most one torn last row.
  if (!WriteAll(it->second.File->fd, row_)) {
    // The text is built before the erase, because closing the file may change errno.
    std::string err = Errno(it->second.Path);
    files_.erase(it);  // reopened (and its tail repaired) by the next record
    return err;
  }
  MarkDirty(it->second.File);
  return {};
}

std::string TKelvodHistory::Open(const std::string& sensor, std::int64_t day,
                                 const std::vector<std::string>& header, TDayFile& out) {
  const std::string dir = SensorFolder(sensor);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return dir + ": " + ec.message();
  for (int suffix = 1;; ++suffix) {
    const std::string path = DayFilePath(sensor, day, suffix);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return Errno(path);
    auto file = std::make_shared<TFile>(fd);
    const off_t size = CutTornTail(fd);
    if (size < 0) return Errno(path);
    std::string first;
    // A file with another header is closed as the local pointer goes out of scope, and the next
    // suffix is tried.
    if (size > 0 && (!ReadHeader(fd, first) || ParseCsvRecord(first) != header)) continue;
    if (size == 0 && !WriteAll(fd, HeaderRow(header))) return Errno(path);
    out = TDayFile{std::move(file), day, header, path};
    MarkDirty(out.File);
    return {};
  }
}

void TKelvodHistory::RemoveOld(const std::string& sensor, std::int64_t today) {
  if (retentionDays_ <= 0) return;
  const std::string dir = SensorFolder(sensor);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> old;
  while (const dirent* e = ::readdir(d)) {
    std::int64_t day = 0;
    // With retentionDays_ at 30, a file 29 days old stays and one 30 days old goes. Names are
    // gathered first, so the folder does not change while it is read.
    if (KelvodDayOfFileName(e->d_name, day) && today - day >= retentionDays_)
      old.push_back(e->d_name);
  }
  ::closedir(d);
  for (const std::string& name : old) ::unlink((dir + "/" + name).c_str());
}

void TKelvodHistory::Forget(const std::string& sensor) { files_.erase(sensor); }

void TKelvodHistory::MarkDirty(const std::shared_ptr<TFile>& f) {
  // A flag already set means the file is waiting for the syncer, which will flush this row too. So
  // a file is queued once, and most rows need no lock.
  if (f->queued.exchange(true)) return;
  std::lock_guard<std::mutex> guard(lock_);
  dirty_.push_back(f);
  // The thread starts with the first file to flush, and again after a Close, which is why stop_ is
  // reset.
  if (!syncer_.joinable()) {
    stop_ = false;
    syncer_ = std::thread([this] { SyncLoop(); });
  }
}

void TKelvodHistory::SyncLoop() {
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    wake_.wait_for(guard, std::chrono::seconds(1), [this] { return stop_; });
    std::vector<std::shared_ptr<TFile>> batch;
    // The list is swapped out and the lock released, so a slow fdatasync does not hold up Record
    // in MarkDirty.
    batch.swap(dirty_);
    const bool stopping = stop_;
    guard.unlock();
    for (const auto& f : batch) {
      f->queued = false;  // a row written from now on queues the file again
      ::fdatasync(f->fd);
    }
    batch.clear();  // a file closed meanwhile by its owner is closed here
    guard.lock();
    // A stop that arrives during the flush is seen in the next round, whose wait returns at once,
    // so files queued before it are still flushed.
    if (stopping && dirty_.empty()) return;
  }
}

void TKelvodHistory::StopSyncer() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!syncer_.joinable()) return;
    stop_ = true;
  }
  wake_.notify_all();
  // Joined without holding lock_, which SyncLoop needs in order to finish.
  syncer_.join();
}

void TKelvodHistory::Close() {
  StopSyncer();
  files_.clear();
}

}  // namespace nuv
