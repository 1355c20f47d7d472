/// @file
/// A component that routes short text messages of other components to an application
/// event, a log file and the debugger output (standard error here), optionally with a
/// time stamp, one whole message at a time under one re-entrant lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nuv/platform/rtl/Classes.h>
#include <nuv/platform/rtl/Events.h>
#include <nuv/platform/rtl/Sets.h>
#include <nuv/platform/rtl/Stream.h>
#include <nuv/platform/rtl/SyncObjs.h>
#include <nuv/platform/rtl/SysUtils.h>

namespace nuv {

enum TLogOption : std::uint8_t {
  loDestEvent,     ///< destination: OnNuvLogEvent
  loDestFile,      ///< destination: the log file
  loDestOutDebug,  ///< destination: the debugger output
  loAddStamp,      ///< format: time stamp and separator first
  loWsockErr,
  loWsockInfo,
  loWsockDump,
  loSslErr,
  loSslInfo,
  loSslDump,
  loProtSpecErr,
  loProtSpecInfo,
  loProtSpecDump,
};

/// A set of TLogOption, bit n for the value of ordinal n.
using TLogOptions = TSet<TLogOption, std::uint16_t>;

enum TLogFileOption { lfoAppend, lfoOverwrite };

using TNuvLogEvent =
    TNuvEvent<void(TObject* Sender, TLogOption LogOption, const std::string& Msg)>;

NUV_DECLARE_EXCEPTION(ELoggerException, Exception);

/// @copydoc nuv/Logger/Logger.h
class TNuvLogger : public TComponent {
 public:
  explicit TNuvLogger(TComponent* owner);
  ~TNuvLogger() override;
  const char* ClassName() const override { return "TNuvLogger"; }

  /// Routes one message to the destinations in LogOptions. The category is passed to
  /// the event, not tested. May be called from any thread. Raises ELoggerException when
  /// the file destination fails ("File name empty", or the file error's text).
  void Log(TObject* sender, TLogOption logOption, const std::string& msg);
  /// Closes the log file; the next file message opens it again.
  void CloseLogFile();

  TLogOptions LogOptions() const { return TLogOptions::FromBits(logOptions_.load()); }
  void SetLogOptions(TLogOptions options);
  const std::string& LogFileName() const { return logFileName_; }
  /// A different name (exact comparison) closes the open file.
  void SetLogFileName(const std::string& name);
  TLogFileOption LogFileOption() const { return logFileOption_; }
  void SetLogFileOption(TLogFileOption option);
  /// Plain fields, written without the lock.
  /// @{
  const std::string& TimeStampFormatString() const { return timeStampFormatString_; }
  void SetTimeStampFormatString(const std::string& f) { timeStampFormatString_ = f; }
  const std::string& TimeStampSeparator() const { return timeStampSeparator_; }
  void SetTimeStampSeparator(const std::string& s) { timeStampSeparator_ = s; }
  /// @}

  TFileStream* LogStream() const { return logStream_.get(); }

  /// The event destination; SetOnNuvLogEvent changes it under the lock, for loggers
  /// that other threads are already using. The handler runs with the lock held.
  /// @{
  TNuvLogEvent OnNuvLogEvent;
  void SetOnNuvLogEvent(TNuvLogEvent handler);
  /// @}

 protected:
  virtual void OpenLogFile();
  virtual void WriteToLogFile(const std::string& s);
  virtual std::string FormatTimeStamp();

 private:
  TCriticalSection logLock_;
  std::atomic<std::uint16_t> logOptions_{0};
  std::string logFileName_;
  std::unique_ptr<TFileStream> logStream_;
  TLogFileOption logFileOption_ = lfoAppend;
  std::string timeStampFormatString_ = "hh:nn:ss:zzz";
  std::string timeStampSeparator_ = " ";
};

}  // namespace nuv
