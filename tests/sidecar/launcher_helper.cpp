// A launcher cut down to its harness start, for the tests that kill the launcher: starts
// a harness the way a session does (start_reraduz on the runtime), prints
// "started <pid>" and waits to be killed.
//   launcher_helper <runtime> <entry> <working dir> <profile dir> <log file>
#include <unistd.h>

#include <cstdio>

#include "lib/log.hpp"
#include "lib/runtime.hpp"
#include "sidecar/sidecar.hpp"
#include "util/random.hpp"

int main(int argc, char** argv) {
  using namespace reraduz;
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s <runtime> <entry> <working dir> <profile dir> <log>\n",
                 argv[0]);
    return 2;
  }
  set_log_file_path(argv[5]);
  ReraduzLaunch launch;
  launch.runtime_path = argv[1];
  launch.entry_path = argv[2];
  launch.working_dir = argv[3];
  launch.profile_dir = argv[4];
  launch.proxy_url = "http://127.0.0.1:1";
  launch.local_token = new_local_token();
  launch.model = "m1";
  auto port = pick_free_port();
  if (!port) {
    std::fprintf(stderr, "no port: %s\n", port.error().c_str());
    return 1;
  }
  launch.port = *port;

  Runtime runtime{2};
  launch.blocking_executor = runtime.blocking_executor();
  auto started = runtime.block_on(start_reraduz(std::move(launch)));
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().sentence().c_str());
    return 1;
  }
  std::printf("started %d\n", static_cast<int>(started->pid()));
  std::fflush(stdout);
  for (;;)
    ::pause();
}
