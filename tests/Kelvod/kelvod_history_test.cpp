// Kelvod's CSV day files: header and rows, appending to a reopened file, quoting,
// a torn last row, a change of probes, and retention.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Kelvod/KelvodHistory.h"
#include "Streams/TempDir.h"

namespace nuv {
namespace {

using nuvtest::ReadFile;
using nuvtest::TempDir;
using nuvtest::WriteFile;

// Counted in days from 1970-01-01.
constexpr std::int64_t kDay = 20812;  // 2026-12-25

// Builds a UTC time from a day number and an offset within that day: At(kDay, 3600, 120) is
// 2026-12-25T01:00:00.120Z.
TKelvodTime At(std::int64_t day, int seconds, int ms = 0) {
  return TKelvodTime{} + std::chrono::days(day) + std::chrono::seconds(seconds) +
         std::chrono::milliseconds(ms);
}

TEST(KelvodCsv, FieldsQuotedOnlyWhereTheyMustBeAndReadBack) {
  // A comma, a quote or a line break calls for quoting; a space alone does not. Quotes inside a
  // field are doubled.
  const struct {
    std::string field;
    std::string csv;
  } cases[] = {
      {"inlet", "inlet"},
      {"inlet air", "inlet air"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\r\nlines", "\"two\r\nlines\""},
      {"", ""},
  };
  std::string record;
  std::vector<std::string> fields;
  for (const auto& c : cases) {
    EXPECT_EQ(CsvField(c.field), c.csv);
    // The comma is left out only before the first field. The record alone could not tell, since it
    // would still be empty after a first field that is empty.
    record += (record.empty() && fields.empty() ? "" : ",") + CsvField(c.field);
    fields.push_back(c.field);
  }
  // The line break inside quotes must not end the record, and the comma at its end must yield a
  // last, empty field.
  EXPECT_EQ(ParseCsvRecord(record), fields);
}

TEST(KelvodHistory, DayFilesWithAHeaderAreAppendedToAfterAReopen) {
  TempDir dir;
  // Values are hundredths of a degree: 1606 is written as 16.06. For -6 the whole part is zero, so
  // the sign must be written on its own account to give -0.06.
  const std::vector<TKelvodValue> probes{{"inlet", 1606}, {"out,let \"2\"", -6}};
  {
    TKelvodHistory h(dir.Dir(), 30);
    // Record returns an error text; an empty one means the row was taken.
    EXPECT_EQ(h.Record("lab", At(kDay, 3600, 120), probes), "");
    EXPECT_EQ(h.Record("lab", At(kDay, 3601, 5), {{"inlet", 1612}, {"out,let \"2\"", 0}}), "");
  }
  const std::string path = dir.Dir() + "/lab/2026-12-25.csv";
  const std::string header = "time,inlet,\"out,let \"\"2\"\"\"\r\n";
  const std::string rows =
      "2026-12-25T01:00:00.120Z,16.06,-0.06\r\n"
      "2026-12-25T01:00:01.005Z,16.12,0.00\r\n";
  EXPECT_EQ(ReadFile(path), header + rows);

  // A new object (a restart) appends to the same file, header once; the next UTC day
  // starts a file of its own.
  TKelvodHistory again(dir.Dir(), 30);
  // The last millisecond of the UTC day still belongs to its file; the next call, one millisecond
  // later, opens the file of the 26th.
  EXPECT_EQ(again.Record("lab", At(kDay, 86399, 999), probes), "");
  EXPECT_EQ(again.Record("lab", At(kDay + 1, 0), probes), "");
  again.Close();
  EXPECT_EQ(ReadFile(path), header + rows + "2026-12-25T23:59:59.999Z,16.06,-0.06\r\n");
  EXPECT_EQ(ReadFile(dir.Dir() + "/lab/2026-12-26.csv"),
            header + "2026-12-26T00:00:00.000Z,16.06,-0.06\r\n");
}

TEST(KelvodHistory, ATornLastRowIsCutBeforeTheNextRow) {
  TempDir dir;
  const std::string path = dir.Dir() + "/lab/2026-12-25.csv";
  std::filesystem::create_directories(dir.Dir() + "/lab");
  const std::string kept = "time,1\r\n2026-12-25T00:00:01.000Z,16.06\r\n";
  // The last row has no line end. Appending straight after it would merge two rows into one, so
  // the file is cut back to its last complete line first.
  WriteFile(path, kept + "2026-12-25T00:00:02.000Z,16.");
  TKelvodHistory h(dir.Dir(), 30);
  EXPECT_EQ(h.Record("lab", At(kDay, 3), {{"1", 1612}}), "");
  h.Close();
  EXPECT_EQ(ReadFile(path), kept + "2026-12-25T00:00:03.000Z,16.12\r\n");

  // Even the header can be torn: the file starts again.
  WriteFile(path, "time,");
  // "time," has no line end either, so no complete line is left and the header is written anew
  // from the probes of the next record.
  TKelvodHistory h2(dir.Dir(), 30);
  EXPECT_EQ(h2.Record("lab", At(kDay, 4), {{"1", 1}}), "");
  h2.Close();
  EXPECT_EQ(ReadFile(path), "time,1\r\n2026-12-25T00:00:04.000Z,0.01\r\n");
}

TEST(KelvodHistory, OtherProbesGoToAFileOfTheirOwn) {
  TempDir dir;
  TKelvodHistory h(dir.Dir(), 30);
  EXPECT_EQ(h.Record("lab", At(kDay, 1), {{"1", 100}, {"2", 200}}), "");
  // A renamed probe no longer fits the header of the day's file, so the row goes to a second file,
  // "-2". The third call has the first names again and returns to the first file.
  EXPECT_EQ(h.Record("lab", At(kDay, 2), {{"inlet", 100}, {"2", 200}}), "");
  EXPECT_EQ(h.Record("lab", At(kDay, 3), {{"1", 101}, {"2", 201}}), "");
  h.Close();
  // After a restart the same probes find their files again.
  TKelvodHistory h2(dir.Dir(), 30);
  // The new object has no memory of the earlier files, so it must find the "-2" file by what is on
  // disk.
  EXPECT_EQ(h2.Record("lab", At(kDay, 4), {{"inlet", 102}, {"2", 202}}), "");
  h2.Close();
  EXPECT_EQ(ReadFile(dir.Dir() + "/lab/2026-12-25.csv"),
            "time,1,2\r\n2026-12-25T00:00:01.000Z,1.00,2.00\r\n2026-12-25T00:00:03.000Z,1.01,2.01\r\n");
  EXPECT_EQ(ReadFile(dir.Dir() + "/lab/2026-12-25-2.csv"),
            "time,inlet,2\r\n2026-12-25T00:00:02.000Z,1.00,2.00\r\n2026-12-25T00:00:04.000Z,1.02,2.02\r\n");
}

TEST(KelvodHistory, RetentionRemovesOnlyOldDayFiles) {
  TempDir dir;
  const std::string lab = dir.Dir() + "/lab/";
  std::filesystem::create_directories(lab);
  // With 30 days kept and 2026-12-25 as today, the oldest day that stays is 2026-11-26. The 25th
  // is just too old, along with its "-2" file.
  const std::vector<std::string> old{"2026-11-25.csv", "2026-11-25-2.csv", "2025-01-01.csv"};
  // Besides the oldest day still kept, these are names that are not quite a day file's: a further
  // extension, no date, month 13, and a dash without a number. Such files must survive whatever
  // their age.
  const std::vector<std::string> kept{"2026-11-26.csv", "2026-11-25.csv.bak", "notes.csv",
                                      "2026-13-01.csv", "2026-11-25-.csv"};
  for (const auto& n : old) WriteFile(lab + n, "x\r\n");
  for (const auto& n : kept) WriteFile(lab + n, "x\r\n");
  WriteFile(dir.Dir() + "/2020-01-01.csv", "not a sensor's\r\n");
  TKelvodHistory h(dir.Dir(), 30);
  EXPECT_EQ(h.Record("lab", At(kDay, 1), {{"1", 1}}), "");
  for (const auto& n : old) EXPECT_FALSE(std::filesystem::exists(lab + n)) << n;
  for (const auto& n : kept) EXPECT_TRUE(std::filesystem::exists(lab + n)) << n;
  EXPECT_TRUE(std::filesystem::exists(dir.Dir() + "/2020-01-01.csv"));

  TKelvodHistory forever(dir.Dir(), 0);
  // A retention of 0 removes nothing, even with the clock 400 days on.
  EXPECT_EQ(forever.Record("lab", At(kDay + 400, 1), {{"1", 1}}), "");
  EXPECT_TRUE(std::filesystem::exists(lab + "2026-11-26.csv"));
}

TEST(KelvodHistory, AFolderThatCannotBeMadeIsReportedAndTheNextRecordTriesAgain) {
  TempDir dir;
  // A plain file where a folder is needed makes creation fail even for root, whom permission bits
  // would not stop.
  WriteFile(dir.Path("file"), "in the way");
  TKelvodHistory h(dir.Path("file") + "/sub", 30);
  const std::string err = h.Record("lab", At(kDay, 1), {{"1", 1}});
  EXPECT_NE(err.find(dir.Path("file") + "/sub/lab"), std::string::npos) << err;
  std::filesystem::remove(dir.Path("file"));
  // The same object must succeed once the obstacle is gone, so a failure may not be remembered.
  EXPECT_EQ(h.Record("lab", At(kDay, 2), {{"1", 2}}), "");
}

}  // namespace
}  // namespace nuv
