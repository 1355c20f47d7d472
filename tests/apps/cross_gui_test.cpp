// Kelvo2 and Kelvo1 reading Ombrix, the three forms in one process under the offscreen
// platform, clicked through the forms layer, over real loopback connections.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Kelvo1/Kelvo1u1.h"
#include "Kelvo2/Kelvo2u1.h"
#include "Ombrix/Ombrix1.h"
#include "ombrix_gui_util.h"
#include "sensor/SensorRecord.h"

namespace nuv::test {
namespace {

const std::string kQueryLine = "Received from 127.0.0.1: '\xBB\x82'";

// The line both clients show for Ombrix's record with this counter.
std::string ReadingFor(std::uint8_t counter) {
  const std::string record =
      std::string("\xBB\x82\x03\x01\x01\x01\xFE\x01", 8) + static_cast<char>(counter) + "\xFF";
  return RecordToText(record, 3);
}

class CrossGui : public ::testing::Test {
 protected:
  void SetUp() override {
    ombrix = std::make_unique<TOmbrixForm>(nullptr);
    ombrix->DoCreate();
    ombrix->SetIniFileName(testing::TempDir() + "cross_gui_" + std::to_string(getpid()) + ".ini");
    ombrix->SetListenPort("0");
    ombrix->Show();
    ASSERT_TRUE(WaitLine(ombrix->DisplayMemo, "Waiting for clients..."));
    const std::string port = ombrix->WSocketServer1->GetXPort();

    kelvo2 = std::make_unique<TKelvo2f1>(nullptr);
    kelvo2->DoCreate();
    kelvo2->Show();
    kelvo1 = std::make_unique<TKelvo1f1>(nullptr);
    kelvo1->DoCreate();
    kelvo1->Show();
    for (TEdit* e : {kelvo2->ServerEdit, kelvo1->ServerEdit})
      ASSERT_TRUE(e->UserSetText("127.0.0.1"));
    for (TEdit* e : {kelvo2->PortEdit, kelvo1->PortEdit}) ASSERT_TRUE(e->UserSetText(port));
  }
  void TearDown() override {
    kelvo2.reset();
    kelvo1.reset();
    if (ombrix) std::filesystem::remove(ombrix->IniFileName());
    ombrix.reset();
  }

  // Clicks Send in both clients and waits until each shows line once more.
  bool SendBoth(const std::string& line) {
    const auto count = [&](TMemo* m) {
      int n = 0;
      for (const std::string& l : MemoLines(m)) n += l == line ? 1 : 0;
      return n;
    };
    const int n2 = count(kelvo2->DisplayMemo), n1 = count(kelvo1->DisplayMemo);
    if (!kelvo2->SendButton->UserClick() || !kelvo1->SendButton->UserClick()) return false;
    return RunUntil([&] {
      return count(kelvo2->DisplayMemo) == n2 + 1 && count(kelvo1->DisplayMemo) == n1 + 1;
    });
  }
  int OmbrixLines(const std::string& line) {
    int n = 0;
    for (const std::string& l : MemoLines(ombrix->DisplayMemo)) n += l == line ? 1 : 0;
    return n;
  }

  std::unique_ptr<TOmbrixForm> ombrix;
  std::unique_ptr<TKelvo2f1> kelvo2;
  std::unique_ptr<TKelvo1f1> kelvo1;
};

TEST_F(CrossGui, BothClientsReadTheSimulatorAndSeeItsCounterMove) {
  ombrix->tiCounter->SetEnabled(false);  // the counter moves when the test says so
  ombrix->SetCounterByte(5);
  ASSERT_TRUE(SendBoth("G:03 +016.06 +031.87 +016.31"));
  EXPECT_EQ(OmbrixLines("There is now 2 clients connected."), 1);
  EXPECT_EQ(OmbrixLines(kQueryLine), 2);
  EXPECT_TRUE(kelvo2->DisconnectButton->Enabled());
  EXPECT_TRUE(kelvo1->DisconnectButton->Enabled());

  // Asked again while connected: no new connection, the next counter value; the last
  // value before the counter starts again; 0xFF never comes, so Kelvo1's framing holds.
  for (const std::uint8_t counter : {6, 0x7F, 0x80, 0xFE}) {
    ombrix->SetCounterByte(counter);
    ASSERT_TRUE(SendBoth(ReadingFor(counter))) << int{counter};
  }
  ombrix->tiCounterTimer(ombrix->tiCounter);
  ASSERT_TRUE(SendBoth(ReadingFor(1)));
  EXPECT_EQ(ombrix->WSocketServer1->ClientNumber(), 2);
  EXPECT_EQ(OmbrixLines(kQueryLine), 12);
  EXPECT_EQ(LinesStarting(kelvo2->DisplayMemo, "B:").size(), 0u);
  EXPECT_EQ(LinesStarting(kelvo1->DisplayMemo, "B:").size(), 0u);

  ASSERT_TRUE(kelvo2->DisconnectButton->UserClick());
  ASSERT_TRUE(WaitLine(ombrix->DisplayMemo, "There is now 1 clients connected."));
  ASSERT_TRUE(kelvo1->DisconnectButton->UserClick());
  ASSERT_TRUE(WaitLine(ombrix->DisplayMemo, "There is now 0 clients connected."));
  EXPECT_EQ(OmbrixLines("Client disconnecting: 127.0.0.1   Duration: 00:00:00"), 2);
  EXPECT_EQ(MemoLines(kelvo2->DisplayMemo).back(), "Disconnected");
  EXPECT_EQ(MemoLines(kelvo1->DisplayMemo).back(), "Disconnected");
}

TEST_F(CrossGui, AutoReadAgainstTheRunningCounterGetsEveryQueryAnswered) {
  // Short timers, so that a few readings take a fraction of a second. Auto-read goes on
  // once the first answers are in, so that one query is out at a time (a second reply
  // in Kelvo2's buffer would rightly be refused as bytes beyond the record).
  ombrix->tiCounter->SetInterval(15);
  ASSERT_TRUE(kelvo2->SendButton->UserClick());
  ASSERT_TRUE(kelvo1->SendButton->UserClick());
  ASSERT_TRUE(RunUntil([&] {
    return LinesStarting(kelvo2->DisplayMemo, "G:").size() == 1 &&
           LinesStarting(kelvo1->DisplayMemo, "G:").size() == 1;
  }));
  // Long enough that a loaded machine's stall between a query and its answer does not
  // let the next query overtake the answer.
  kelvo2->tiReadAgain->SetInterval(150);
  kelvo1->tiReadAgain->SetInterval(150);
  ASSERT_TRUE(kelvo2->buReadAgain->UserClick());
  ASSERT_TRUE(kelvo1->buReadAgain->UserClick());
  EXPECT_EQ(kelvo2->buReadAgain->Caption(), "Stop auto-read");
  ASSERT_TRUE(RunUntil([&] {
    return LinesStarting(kelvo2->DisplayMemo, "G:").size() >= 6 &&
           LinesStarting(kelvo1->DisplayMemo, "G:").size() >= 6;
  }));
  ASSERT_TRUE(kelvo2->buReadAgain->UserClick());
  ASSERT_TRUE(kelvo1->buReadAgain->UserClick());
  RunFor(100);  // answers still on their way arrive

  for (TMemo* memo : {kelvo2->DisplayMemo, kelvo1->DisplayMemo}) {
    const std::vector<std::string> lines = MemoLines(memo);
    std::set<std::string> thirdReadings;
    for (const std::string& l : lines) {
      ASSERT_EQ(l.rfind("G:03 +016.06 +031.87 +0", 0), 0u) << l;
      thirdReadings.insert(l.substr(20));
    }
    EXPECT_GE(thirdReadings.size(), 2u) << "the third reading moves";
  }
  // Every query Ombrix logged was answered and shown once.
  EXPECT_EQ(static_cast<std::size_t>(OmbrixLines(kQueryLine)),
            LinesStarting(kelvo2->DisplayMemo, "G:").size() +
                LinesStarting(kelvo1->DisplayMemo, "G:").size());
}

TEST_F(CrossGui, ClientsSeeTheSimulatorGoAway) {
  ombrix->tiCounter->SetEnabled(false);
  ASSERT_TRUE(SendBoth(ReadingFor(ombrix->CounterByte())));
  // Auto-read on (it asks at once); the simulator goes once that query is answered.
  ASSERT_TRUE(kelvo2->buReadAgain->UserClick());
  ASSERT_TRUE(RunUntil([&] { return LinesStarting(kelvo2->DisplayMemo, "G:03").size() == 2; }));
  ombrix.reset();
  ASSERT_TRUE(WaitLine(kelvo2->DisplayMemo, "Disconnected"));
  ASSERT_TRUE(WaitLine(kelvo1->DisplayMemo, "Disconnected"));
  for (TButton* send : {kelvo2->SendButton, kelvo1->SendButton}) EXPECT_TRUE(send->Enabled());
  for (TButton* b : {kelvo2->DisconnectButton, kelvo1->DisconnectButton, kelvo2->buReadAgain,
                     kelvo1->buReadAgain})
    EXPECT_FALSE(b->Enabled()) << b->Name();
  EXPECT_EQ(kelvo2->buReadAgain->Caption(), "Start auto-read");
  EXPECT_FALSE(kelvo2->tiReadAgain->Enabled());
  EXPECT_TRUE(kelvo2->eAutoReadInterval->Enabled());
}

}  // namespace
}  // namespace nuv::test

int main(int argc, char** argv) { return nuv::test::RunGuiTests(argc, argv, "cross_gui_test"); }
