// worker_thread: a TCP client that runs on a worker thread with a message loop of its
// own, while the main thread waits for its result (or stops it).
//
//   worker_thread [-t SECONDS] HOST PORT TEXT...
//   echo_server 7000 &  worker_thread localhost 7000 one two three
//
// The worker connects, sends each TEXT as a line, one after the other's reply, and
// hands the replies to the main thread, which prints them. After SECONDS (5) without all
// the replies the main thread ends the worker's loop.
//
// What it shows:
// - the thread rule: a socket belongs to the thread that made it (its hidden window,
//   hence all its events, are on that thread), and only that thread touches it. Other
//   threads reach it through posted messages: PostThreadMessage and PostMessage are
//   safe from any thread. (A socket made on one thread moves to another with
//   ThreadDetach on the first and ThreadAttach on the second.)
// - MultiThreaded: where the socket waits inside a call (Flush, a lingering close, the
//   synchronous helpers) it then pumps this thread's queue itself, rather than through
//   the application's message processing, which belongs to the main thread;
// - the worker's loop (MessageLoop) ended from inside (PostQuitMessage) or from the
//   main thread (PostThreadMessage with WM_QUIT).
// Exit status: 0 when every TEXT got its reply, 1 otherwise, 2 for a usage error.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <nuv/WSocket/WSocket.h>

namespace {

struct TJob {
  std::string host, port;
  std::vector<std::string> lines;
  std::vector<std::string> replies;  // the worker's until it ends, then the main thread's
};

// The worker thread's whole life: the socket is made, used and destroyed here.
void RunClient(TJob& job, std::promise<nuv::DWORD>& queueReady) {
  nuv::TWSocket sock(nullptr);
  sock.SetMultiThreaded(true);
  sock.Handle();  // makes the window, and with it this thread's message queue
  queueReady.set_value(nuv::GetCurrentThreadId());  // from now on WM_QUIT can be posted here

  sock.SetAddr(job.host);
  sock.SetPort(job.port);
  sock.SetLineMode(true);
  sock.SetLineEnd("\n");
  sock.OnSessionConnected = [&](nuv::TObject*, nuv::WORD error) {
    if (error != 0) {
      std::fprintf(stderr, "worker_thread: %s\n", nuv::SocketErrorText(error).c_str());
      return;
    }
    sock.SendLine(job.lines.front());
  };
  sock.OnDataAvailable = [&](nuv::TObject*, nuv::WORD) {
    std::string line = sock.ReceiveStr();
    // Empty: the close notice's extra call; past the last reply: what the close delivers.
    if (line.empty() || job.replies.size() == job.lines.size()) return;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    job.replies.push_back(line);
    if (job.replies.size() < job.lines.size())
      sock.SendLine(job.lines[job.replies.size()]);
    else
      sock.CloseDelayed();
  };
  sock.OnSessionClosed = [](nuv::TObject*, nuv::WORD) { nuv::PostQuitMessage(0); };
  try {
    sock.Connect();
  } catch (const nuv::Exception& e) {
    std::fprintf(stderr, "worker_thread: %s\n", e.Message().c_str());
    return;
  }
  sock.MessageLoop();  // until WM_QUIT, from this thread or another
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 5;
  int first = 1;
  if (argc > 2 && std::strcmp(argv[1], "-t") == 0) {
    seconds = std::atoi(argv[2]);
    first = 3;
  }
  if (argc - first < 3 || seconds <= 0) {
    std::fprintf(stderr, "usage: worker_thread [-t SECONDS] HOST PORT TEXT...\n");
    return 2;
  }
  TJob job{argv[first], argv[first + 1], {argv + first + 2, argv + argc}, {}};

  std::promise<nuv::DWORD> queueReady;
  std::promise<void> finished;
  std::future<void> done = finished.get_future();
  std::thread worker([&] {
    RunClient(job, queueReady);
    finished.set_value();
  });
  const nuv::DWORD workerId = queueReady.get_future().get();
  if (done.wait_for(std::chrono::seconds(seconds)) == std::future_status::timeout) {
    std::fprintf(stderr, "worker_thread: no reply within %d s; stopping the worker\n", seconds);
    nuv::PostThreadMessage(workerId, nuv::WM_QUIT, 0, 0);
  }
  worker.join();  // the worker's socket is gone; its replies are ours now

  for (const std::string& reply : job.replies) std::printf("%s\n", reply.c_str());
  return job.replies.size() == job.lines.size() ? 0 : 1;
}
