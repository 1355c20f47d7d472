// One request-reply server of request_reply_servers.h as a process of its own, serving on
// its one thread, for net_load (which starts it) or by hand:
//   net_server --server=nuv|nuvraw|asio|libuv[@6] [--cpu=N] [--threads=N]
// Prints "<port> <pid>" on a line once it listens, then serves until SIGTERM (exit 0) or
// until its parent ends. --cpu pins it to that processor. --threads (nuv, nuvraw, asio):
// the connections are served by that many threads beside the accepting one. A name
// ending in "@6" listens on ::1 instead of 127.0.0.1.
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "request_reply_servers.h"

namespace {

template <class Server>
int Serve(Server&& server) {
  server.Serve([](int port) {
    std::printf("%d %d\n", port, static_cast<int>(getpid()));
    std::fflush(stdout);
  });
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string name;
  int cpu = -1;
  int threads = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--server=", 9) == 0) {
      name = argv[i] + 9;
    } else if (std::strncmp(argv[i], "--cpu=", 6) == 0) {
      cpu = std::atoi(argv[i] + 6);
    } else if (std::strncmp(argv[i], "--threads=", 10) == 0) {
      threads = std::max(0, std::atoi(argv[i] + 10));
    } else {
      std::fprintf(stderr, "usage: %s --server=nuv|nuvraw|asio|libuv [--cpu=N] [--threads=N]\n",
                   argv[0]);
      return 2;
    }
  }
  // Left behind by a load that ended without stopping it, the server goes too.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() == 1) return 1;
  // A peer's reset must not end the process: every server sees the same resets when the
  // load closes its connections. SIGTERM, the load's way to end it, is a normal end.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGTERM, [](int) { _exit(0); });
  // 10,000 connections need as many descriptors.
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
  if (cpu >= 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) {
      std::perror("sched_setaffinity");
      return 1;
    }
  }
  if (name.size() > 2 && name.compare(name.size() - 2, 2, "@6") == 0) {
    nuv::bench::ListenOnIPv6 = true;
    name.resize(name.size() - 2);
  }
  if (name == "nuv") return Serve(nuv::bench::TNuvServer<true>(threads));
  if (name == "nuvraw") return Serve(nuv::bench::TNuvServer<false>(threads));
  if (name == "asio") return Serve(nuv::bench::TAsioServer(threads));
  if (name == "libuv") {
    if (threads > 0) {
      std::fprintf(stderr, "%s: --threads is not offered for libuv\n", argv[0]);
      return 2;
    }
    return Serve(nuv::bench::TUvServer());
  }
  std::fprintf(stderr, "%s: unknown server '%s' (nuv, nuvraw, asio or libuv)\n", argv[0], name.c_str());
  return 2;
}
