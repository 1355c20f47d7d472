// Kelvo2's main window: a sensor client that connects on Send, asks with the two-byte
// query, frames the raw reply bytes into a record itself and logs it decoded; auto-read
// asks again at an interval in seconds or minutes; a reply after its 5-second time-out
// is refused. Server, port and window placement are kept in the ini file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nuv/WSocket/TWSocket.h>
#include "clients/QueryStatus.h"
#include "forms/Forms.h"
#include "sensor/SensorReply.h"

namespace nuv {

// The runtime's error for a value outside its type's range.
NUV_DECLARE_EXCEPTION(ERangeError, Exception);

// A signed 32-bit whole number: optional leading blanks, an optional sign, then digits
// to the end of the text. False for anything else (an empty text included).
bool TryTextToInt32(const std::string& text, std::int32_t& value);

// What --help says of the controls of Kelvo2's windows.
void DescribeKelvo2Controls(TCommandLine& cmd);

class TKelvo2f1 : public TForm {
 public:
  explicit TKelvo2f1(TComponent* owner);
  ~TKelvo2f1() override;
  const char* ClassName() const override { return "TKelvo2f1"; }

  // ---- components ----------------------------------------------------------------------
  TPanel* Panel1;
  TLabel* Label1;
  TEdit* PortEdit;
  TLabel* Label2;
  TEdit* ServerEdit;
  TButton* SendButton;
  TButton* DisconnectButton;
  TButton* buAbout;
  TButton* buQuit;
  TButton* buReadAgain;
  TButton* buClearMemo;
  TPanel* paSetInterval;
  TLabel* laAutoReadInterval;
  TEdit* eAutoReadInterval;
  TRadioButton* rbSeconds;
  TRadioButton* rbMinutes;
  TLabel* laProject;
  TMemo* DisplayMemo;
  TWSocket* CliSocket;
  TTimer* tiReadAgain;
  TTimer* tiTimeoutForReplyToSend;

  // ---- event handlers --------------------------------------------------------------------
  void FormCreate(TObject* Sender);
  void FormShow(TObject* Sender);
  void FormClose(TObject* Sender, TCloseAction& Action);
  void SendButtonClick(TObject* Sender);
  void DisconnectButtonClick(TObject* Sender);
  void buReadAgainClick(TObject* Sender);
  void eAutoReadIntervalChange(TObject* Sender);
  void rbSecondsClick(TObject* Sender);
  void rbMinutesClick(TObject* Sender);
  void tiReadAgainTimer(TObject* Sender);
  void tiTimeoutForReplyToSendTimer(TObject* Sender);
  void buClearMemoClick(TObject* Sender);
  void buAboutClick(TObject* Sender);
  void buQuitClick(TObject* Sender);
  void CliSocketSessionConnected(TObject* Sender, WORD ErrCode);
  void CliSocketDataAvailable(TObject* Sender, WORD ErrCode);
  void CliSocketSessionClosed(TObject* Sender, WORD ErrCode);

  // ---- routines ----------------------------------------------------------------------------
  // tiReadAgain's interval := v seconds or minutes; ERangeError when that is negative or
  // does not fit in 32 bits (the interval then stays as it was).
  void SetReadInterval(std::int32_t v);
  // Adds a log line, trimming the memo first when it holds more than 200 lines; record
  // lines too.
  void Display(const std::string& msg);
  void SendQuery();
  void ProcessData();
  void ShowRecord(const std::string& record);

  // ---- state ----------------------------------------------------------------------------
  // The bytes of the reply to the last query, up to the piece that had it refused.
  const std::string& ReplyBuffer() const { return replyBuffer_; }
  bool TimedOut() const { return timedOut_; }
  // What the last query came to.
  const TQueryStatus& QueryStatus() const { return queryStatus_; }
  const std::string& IniFileName() const { return iniFileName_; }

 private:
  void Send();
  void SetIntervalControlsEnabled(bool on);

  char receiveBuffer_[1024] = {};
  std::string replyBuffer_;
  bool timedOut_ = false;
  bool refused_ = false;
  TQueryStatus queryStatus_;
  std::string iniFileName_;
  bool firstShown_ = false;
};

extern TKelvo2f1* Kelvo2f1;

}  // namespace nuv
