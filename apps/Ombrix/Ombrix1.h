// Ombrix's one window: a simulated network temperature sensor. A server listens on all local
// addresses or the one it is told (port 5200 unless told otherwise), logs every client that
// connects, sends a line or leaves, and answers each sensor query with a ten-byte reply
// record whose third reading moves once a second.
#pragma once

#include <cstdint>
#include <string>

#include <nuv/WSocket/WSocketResolve.h>
#include <nuv/WSocketS/WSocketS.h>
#include "forms/Forms.h"
#include <nuv/platform/rtl/DateTime.h>

namespace nuv {

// The message the form posts to itself on its first show, so that the start-up runs
// from the loop once the window is on screen.
inline constexpr UINT WM_APPSTARTUP = WM_USER + 1;

class TOmbrixFaults;
struct TOmbrixOptions;

// The duration of a connection as hours, minutes and seconds, two digits each at least;
// the hours count on past a day ("25:00:00"). A negative span (the clock was set back)
// shows as "00:00:00".
std::string DurationText(TDateTime elapsed);

class TOmbrixClient : public TWSocketClient {
 public:
  using TWSocketClient::TWSocketClient;
  const char* ClassName() const override { return "TOmbrixClient"; }

  // The last line received from this client, its line end included.
  const std::string& ReceivedLine() const { return receivedLine_; }
  void SetReceivedLine(const std::string& v) { receivedLine_ = v; }
  TDateTime ConnectTime() const { return connectTime_; }
  void SetConnectTime(TDateTime v) { connectTime_ = v; }
  // Ends the connection with a reset rather than a close, as a sensor that crashes.
  void ResetConnection();

 private:
  std::string receivedLine_;
  TDateTime connectTime_ = 0;
};

class TOmbrixForm : public TForm {
 public:
  explicit TOmbrixForm(TComponent* owner);
  // Frees the server (and with it its clients, without disconnect lines) while the memo
  // is still there.
  ~TOmbrixForm() override;
  const char* ClassName() const override { return "TOmbrixForm"; }

  TPanel* ToolPanel;
  TMemo* DisplayMemo;
  TWSocketServer* WSocketServer1;
  TTimer* tiCounter;

  // Handlers.
  void FormCreate(TObject* Sender);
  void FormShow(TObject* Sender);
  void FormClose(TObject* Sender, TCloseAction& Action);
  void WSocketServer1ClientConnect(TObject* Sender, TWSocketClient* Client, WORD Error);
  void WSocketServer1ClientDisconnect(TObject* Sender, TWSocketClient* Client, WORD Error);
  void WSocketServer1BgException(TObject* Sender, Exception& E, bool& CanClose);
  void tiCounterTimer(TObject* Sender);

  // Set as each client's OnDataAvailable, OnLineLimitExceeded, OnBgException and
  // OnSendBufferLimit.
  void ClientDataAvailable(TObject* Sender, WORD ErrCode);
  void ClientLineLimit(TObject* Sender, int RcvdLength, bool& ClearData);
  void ClientBgException(TObject* Sender, Exception& E, bool& CanClose);
  // A client that leaves 64 KiB of replies unread is aborted.
  void ClientSendBufferLimit(TObject* Sender, bool Over);

  void Display(const std::string& Msg);
  // Sends the reply record when the client's last line is the sensor query.
  void AnswerQuery(TOmbrixClient* Client);

  void WndProc(TMessage& msg) override;

  std::uint8_t CounterByte() const { return counterByte_; }
  void SetCounterByte(std::uint8_t v) { counterByte_ = v; }
  const std::string& IniFileName() const { return iniFileName_; }
  void SetIniFileName(const std::string& v) { iniFileName_ = v; }
  // The port the start-up listens on: "5200", or what the command line chose.
  const std::string& ListenPort() const { return listenPort_; }
  void SetListenPort(const std::string& v) { listenPort_ = v; }
  // The local address the start-up listens on: "0.0.0.0" (every address), or what the
  // command line chose.
  const std::string& ListenAddr() const { return listenAddr_; }
  void SetListenAddr(const std::string& v) { listenAddr_ = v; }
  /// An IPv6 address listens for both families ("::": every address of both); any other
  /// listens on IPv4 as always.
  TSocketFamily ListenFamily() const { return HasIPv6Form(listenAddr_) ? sfAny : sfIPv4; }
  // The readings and faults the command line chose; nil when it chose none, and then
  // every query gets the plain record.
  TOmbrixFaults* Faults() const { return faults_; }
  // Before the start-up: makes Faults when the options ask for anything.
  void SetOptions(const TOmbrixOptions& options);

 protected:
  // The start-up steps; a failure ends them where it happens.
  void WMAppStartup(TMessage& msg);

 private:
  std::uint8_t counterByte_ = 1;
  std::string iniFileName_;
  std::string listenPort_ = "5200";
  std::string listenAddr_ = "0.0.0.0";
  TOmbrixFaults* faults_ = nullptr;  // owned as a component
  bool initialized_ = false;
};

extern TOmbrixForm* OmbrixForm;

}  // namespace nuv
