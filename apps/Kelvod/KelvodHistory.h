// Kelvod's history: per sensor one CSV file per UTC day (RFC 4180: a header row, CR LF
// line ends, fields quoted where they must be), <folder>/<sensor>/<YYYY-MM-DD>.csv.
//
// Crash safety: a file is only ever appended to, one write per row, so a killed program
// loses nothing it has written. A background thread makes the written rows durable
// (fdatasync) once a second, so a power loss costs at most that second. A reopened file
// whose last row was torn is cut back to its last whole row, so the rows appended after
// it never join the torn one. A day file whose header names other probes (the sensor's
// probes changed) is left alone: the rows go to <YYYY-MM-DD>-2.csv, -3, ...
//
// Retention: when a sensor starts a new day, its day files Retention days old or older
// are removed (0 keeps them for ever). Only files named like day files are touched.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Kelvod/KelvodOutput.h"

namespace nuv {

// One CSV field: quoted (with quotes doubled) when it holds a comma, a quote, CR or LF.
std::string CsvField(std::string_view s);
// The fields of one CSV record without its line end.
std::vector<std::string> ParseCsvRecord(std::string_view line);
// The UTC day (days since 1970-01-01) of a day file's name ("2026-12-25.csv",
// "2026-12-25-2.csv"); false for any other name.
bool KelvodDayOfFileName(const std::string& name, std::int64_t& day);

class TKelvodHistory {
 public:
  TKelvodHistory(std::string folder, int retentionDays);
  ~TKelvodHistory();
  TKelvodHistory(const TKelvodHistory&) = delete;
  TKelvodHistory& operator=(const TKelvodHistory&) = delete;

  const std::string& Folder() const { return folder_; }
  int RetentionDays() const { return retentionDays_; }
  void SetRetentionDays(int days) { retentionDays_ = days; }

  // Appends one row to the sensor's file of the time's UTC day. Empty on success, else
  // what went wrong (the row is lost; the next record tries again).
  std::string Record(const std::string& sensor, TKelvodTime time,
                     const std::vector<TKelvodValue>& values);
  // The sensor's file is closed (after a reload that removed or renamed the sensor).
  void Forget(const std::string& sensor);
  // Makes every row durable and closes every file; Record opens them again.
  void Close();

  // The folder of a sensor's day files.
  std::string SensorFolder(const std::string& sensor) const { return folder_ + "/" + sensor; }
  // The path of a sensor's day file (suffix 1: no "-N").
  std::string DayFilePath(const std::string& sensor, std::int64_t day, int suffix = 1) const;

 private:
  struct TFile;
  struct TDayFile {
    std::shared_ptr<TFile> File;
    std::int64_t Day = 0;
    std::vector<std::string> Header;
    std::string Path;
  };

  std::string Open(const std::string& sensor, std::int64_t day,
                   const std::vector<std::string>& header, TDayFile& out);
  void RemoveOld(const std::string& sensor, std::int64_t today);
  void MarkDirty(const std::shared_ptr<TFile>& f);
  void SyncLoop();
  void StopSyncer();

  std::string folder_;
  int retentionDays_;
  std::unordered_map<std::string, TDayFile> files_;
  std::string row_;  // reused for every row

  std::mutex lock_;
  std::condition_variable wake_;
  std::vector<std::shared_ptr<TFile>> dirty_;  // under lock_
  bool stop_ = false;                          // under lock_
  std::thread syncer_;
};

}  // namespace nuv
