// The request-reply server of the socket benchmarks, written once for each event loop:
// each client sends the sensor query 0xBB 0x82, the server answers with the 10-byte reply
// record in one send (request_reply_protocol.h), and the client sends its next query when
// the reply has come. On our
// TWSocketServer (line mode, line end 0x82, as the simulator runs its clients; and a raw
// variant whose handler counts the query ends itself), on Boost.Asio and on libuv.
//
// Each server runs on the calling thread: Serve listens on 127.0.0.1 (on ::1 once
// ListenOnIPv6 is set) at a port of the
// system's choice, calls listening(port) once it listens, and returns after Stop, which
// any thread may call once listening has been called. Used by server_bench (a server
// thread beside the load in one process) and by net_server (a server process of its own).
//
// With threads above 0 (ours and Asio's), the calling thread accepts and the connections
// are served by that many threads, each taking the next connection in turn: ours with the
// server's ClientThreads, Asio's with one io_context per thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <uv.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>  // Boost 1.74's Asio uses std::exchange without it
#include <vector>

#include <boost/asio.hpp>

#include <nuv/WSocketS/WSocketS.h>
#include "request_reply_protocol.h"

namespace nuv::bench {

using TListening = std::function<void(int port)>;

// Every server of this process listens on ::1 instead of 127.0.0.1.
inline bool ListenOnIPv6 = false;

// kLineMode: the queries come as lines ending in 0x82, as the simulator reads them;
// otherwise the handler counts the query ends in what each read brought, as the two
// other servers do, with one read per notification (wsoNoReceiveLoop: no count of the
// bytes left after it; the binding notifies again when a read leaves some).
template <bool kLineMode>
class TNuvServer {
 public:
  explicit TNuvServer(int threads = 0) : threads_(threads) {}
  void Serve(const TListening& listening) {
    auto* server = new TWSocketServer(nullptr);
    server->SetClientThreads(threads_);
    if (ListenOnIPv6) server->SetSocketFamily(sfIPv6);
    server->SetAddr(ListenOnIPv6 ? "::1" : "127.0.0.1");
    server->SetPort("0");
    server->SetListenBacklog(1024);
    server->SetBanner("");
    server->OnClientCreate = [](TObject*, TWSocketClient* c) {
      TWSocketOptions options = c->ComponentOptions().With(wsoTcpNoDelay);
      if constexpr (!kLineMode) options = options.With(wsoNoReceiveLoop);
      c->SetComponentOptions(options);
    };
    server->OnClientConnect = [](TObject*, TWSocketClient* c, WORD) {
      if constexpr (kLineMode) {
        c->SetLineEnd(std::string(1, kLineEnd));
        c->SetLineMode(true);
        c->OnDataAvailable = [c](TObject*, WORD) {
          if (c->ReceiveStr() == std::string(kQuery, sizeof kQuery)) c->Send(kReply, sizeof kReply);
        };
      } else {
        c->OnDataAvailable = [c](TObject*, WORD) {
          char buf[256];
          const int n = c->Receive(buf, sizeof buf);
          for (int q = n > 0 ? QueriesIn(buf, static_cast<std::size_t>(n)) : 0; q > 0; --q)
            c->Send(kReply, sizeof kReply);
        };
      }
    };
    server->Listen();
    threadId_ = GetCurrentThreadId();
    listening(std::stoi(server->GetXPort()));
    server->MessageLoop();  // the thread's own loop, until WM_QUIT
    delete server;
  }
  void Stop() { PostThreadMessage(threadId_, WM_QUIT, 0, 0); }

 private:
  int threads_;
  std::atomic<DWORD> threadId_{0};
};

class TAsioServer {
 public:
  explicit TAsioServer(int threads = 0) {
    for (int i = 0; i < threads; ++i) workers_.push_back(std::make_unique<TWorker>());
  }
  void Serve(const TListening& listening) {
    using boost::asio::ip::tcp;
    acceptor_ = std::make_unique<tcp::acceptor>(io_);
    const tcp::endpoint at(boost::asio::ip::make_address(ListenOnIPv6 ? "::1" : "127.0.0.1"), 0);
    acceptor_->open(at.protocol());
    acceptor_->bind(at);
    acceptor_->listen(1024);
    std::vector<std::thread> threads;
    for (auto& w : workers_) threads.emplace_back([&io = w->io] { io.run(); });
    Accept();
    listening(acceptor_->local_endpoint().port());
    io_.run();
    for (auto& w : workers_) w->io.stop();
    for (std::thread& t : threads) t.join();
  }
  void Stop() {
    io_.stop();
    for (auto& w : workers_) w->io.stop();
  }

 private:
  struct TSession : std::enable_shared_from_this<TSession> {
    explicit TSession(boost::asio::ip::tcp::socket s) : socket(std::move(s)) {}
    void Read() {
      auto self = shared_from_this();
      socket.async_read_some(boost::asio::buffer(buf), [self](boost::system::error_code ec, std::size_t n) {
        if (ec) return;
        const int queries = QueriesIn(self->buf.data(), n);
        if (queries == 0) return self->Read();
        self->reply.assign(static_cast<std::size_t>(queries) * sizeof kReply, 0);
        for (int q = 0; q < queries; ++q)
          std::memcpy(self->reply.data() + q * sizeof kReply, kReply, sizeof kReply);
        boost::asio::async_write(self->socket, boost::asio::buffer(self->reply),
                                 [self](boost::system::error_code e, std::size_t) {
                                   if (!e) self->Read();
                                 });
      });
    }
    boost::asio::ip::tcp::socket socket;
    std::array<char, 256> buf{};
    std::vector<unsigned char> reply;
  };

  // Each connection on the io_context that serves it: the acceptor's own without workers,
  // else the next worker's, where its first read is started too.
  void Accept() {
    boost::asio::io_context& serving = workers_.empty() ? io_ : workers_[next_++ % workers_.size()]->io;
    acceptor_->async_accept(serving, [this, &serving](boost::system::error_code ec,
                                                      boost::asio::ip::tcp::socket s) {
      if (ec) return;
      s.set_option(boost::asio::ip::tcp::no_delay(true));
      auto session = std::make_shared<TSession>(std::move(s));
      if (&serving == &io_)
        session->Read();
      else
        boost::asio::post(serving, [session] { session->Read(); });
      Accept();
    });
  }

  struct TWorker {
    boost::asio::io_context io{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
        boost::asio::make_work_guard(io);
  };

  boost::asio::io_context io_{1};
  std::vector<std::unique_ptr<TWorker>> workers_;
  std::size_t next_ = 0;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
};

class TUvServer {
 public:
  void Serve(const TListening& listening) {
    uv_loop_init(&loop_);
    loop_.data = this;
    uv_async_init(&loop_, &stop_, [](uv_async_t* a) {
      auto* self = static_cast<TUvServer*>(a->loop->data);
      uv_walk(&self->loop_, [](uv_handle_t* h, void*) {
        if (!uv_is_closing(h)) uv_close(h, h->type == UV_TCP && h->data ? &FreeConn : nullptr);
      }, nullptr);
    });
    uv_tcp_init(&loop_, &listener_);
    listener_.data = nullptr;
    sockaddr_storage at{};
    if (ListenOnIPv6)
      uv_ip6_addr("::1", 0, reinterpret_cast<sockaddr_in6*>(&at));
    else
      uv_ip4_addr("127.0.0.1", 0, reinterpret_cast<sockaddr_in*>(&at));
    uv_tcp_bind(&listener_, reinterpret_cast<const sockaddr*>(&at), 0);
    uv_listen(reinterpret_cast<uv_stream_t*>(&listener_), 1024, &OnConnection);
    sockaddr_storage bound{};
    int len = sizeof bound;
    uv_tcp_getsockname(&listener_, reinterpret_cast<sockaddr*>(&bound), &len);
    // The port sits at the same place in both families' addresses.
    listening(ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port));
    uv_run(&loop_, UV_RUN_DEFAULT);
    uv_loop_close(&loop_);
  }
  void Stop() { uv_async_send(&stop_); }

 private:
  struct TConn {
    uv_tcp_t tcp;
    char buf[256];
  };

  static void FreeConn(uv_handle_t* h) { delete static_cast<TConn*>(h->data); }

  static void OnConnection(uv_stream_t* listener, int status) {
    if (status < 0) return;
    auto* c = new TConn;
    uv_tcp_init(listener->loop, &c->tcp);
    c->tcp.data = c;
    if (uv_accept(listener, reinterpret_cast<uv_stream_t*>(&c->tcp)) != 0) {
      uv_close(reinterpret_cast<uv_handle_t*>(&c->tcp), &FreeConn);
      return;
    }
    uv_tcp_nodelay(&c->tcp, 1);
    uv_read_start(
        reinterpret_cast<uv_stream_t*>(&c->tcp),
        [](uv_handle_t* h, std::size_t, uv_buf_t* b) {
          auto* conn = static_cast<TConn*>(h->data);
          *b = uv_buf_init(conn->buf, sizeof conn->buf);
        },
        &OnRead);
  }

  static void OnRead(uv_stream_t* s, ssize_t n, const uv_buf_t* b) {
    if (n < 0) {
      uv_close(reinterpret_cast<uv_handle_t*>(s), &FreeConn);
      return;
    }
    for (int q = QueriesIn(b->base, static_cast<std::size_t>(n)); q > 0; --q) {
      uv_buf_t out = uv_buf_init(const_cast<char*>(reinterpret_cast<const char*>(kReply)), sizeof kReply);
      // The reply is small; a socket that cannot take it at once is not part of this load.
      if (uv_try_write(s, &out, 1) != static_cast<int>(sizeof kReply)) {
        uv_close(reinterpret_cast<uv_handle_t*>(s), &FreeConn);
        return;
      }
    }
  }

  uv_loop_t loop_{};
  uv_async_t stop_{};
  uv_tcp_t listener_{};
};

}  // namespace nuv::bench
