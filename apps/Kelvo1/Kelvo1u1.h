// Kelvo1's main window: reads a network temperature sensor over TCP. The reply record is
// framed by the socket's line mode (line end 0xFF); auto-read asks again every 2000 ms.
// The last server, port and window placement are kept in the program's ini file.
#pragma once

#include <cstddef>
#include <string>

#include <nuv/WSocket/TWSocket.h>
#include "clients/QueryStatus.h"
#include "forms/Forms.h"

namespace nuv {

// What --help says of the controls of Kelvo1's windows.
void DescribeKelvo1Controls(TCommandLine& cmd);

class TKelvo1f1 : public TForm {
 public:
  explicit TKelvo1f1(TComponent* owner);
  ~TKelvo1f1() override;
  const char* ClassName() const override { return "TKelvo1f1"; }

  // The log line routine: trims the memo to its newest lines and scrolls to the caret.
  void Display(const std::string& msg);
  void SendQuery();
  // A line as the line layer delivered it: line end taken off, then shown as a record.
  void ProcessLine(const std::string& line);
  // The record without its terminator; its lines go to the log through Display.
  void ShowRecord(const std::string& record);

  const std::string& IniFileName() const { return iniFileName_; }
  // What the last query came to.
  const TQueryStatus& QueryStatus() const { return queryStatus_; }

  TPanel* Panel1;
  TLabel* Label1;
  TEdit* PortEdit;
  TLabel* Label2;
  TEdit* ServerEdit;
  TButton* SendButton;
  TButton* DisconnectButton;
  TButton* buReadAgain;
  TButton* Button1;
  TButton* buClearMemo;
  TButton* buQuit;
  TLabel* Label3;
  TMemo* DisplayMemo;
  TWSocket* CliSocket;
  TTimer* tiReadAgain;

  // Handlers, named after the component and the event.
  void FormCreate(TObject* Sender);
  void FormShow(TObject* Sender);
  void FormClose(TObject* Sender, TCloseAction& Action);
  void SendButtonClick(TObject* Sender);
  void DisconnectButtonClick(TObject* Sender);
  void buReadAgainClick(TObject* Sender);
  void Button1Click(TObject* Sender);
  void buClearMemoClick(TObject* Sender);
  void buQuitClick(TObject* Sender);
  void tiReadAgainTimer(TObject* Sender);
  void CliSocketSessionConnected(TObject* Sender, WORD ErrCode);
  void CliSocketDataAvailable(TObject* Sender, WORD ErrCode);
  void CliSocketSessionClosed(TObject* Sender, WORD ErrCode);

 private:
  char rcvBuf_[1024] = {};
  // Bytes of the lines received since the last query, and whether they went past one
  // reply's worth (then later lines are dropped unseen until the next query).
  std::size_t replyBytes_ = 0;
  bool refused_ = false;
  TQueryStatus queryStatus_;
  std::string iniFileName_;
  bool initialized_ = false;
};

// The program's main window, set when the start-up creates it.
extern TKelvo1f1* Kelvo1f1;

}  // namespace nuv
