// The local proxy alone in its own process, so that its memory can be measured.
//   bench_proxy_server <gateway base URL> <local token>
// Prints "port <n>" once serving; stops when its standard input closes.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/strand.hpp>

#include "lib/runtime.hpp"
#include "proxy/proxy.hpp"

using namespace reraduz;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <gateway base URL> <local token>\n", argv[0]);
    return 2;
  }
  // As the application runs it: on the runtime's relay loop (BENCH_PROXY_POOL=1: on the
  // two-thread pool instead, for comparison).
  Runtime rt(2);
  const char* pool = std::getenv("BENCH_PROXY_POOL");
  const bool on_pool = pool && std::string(pool) == "1";
  ProxySettings s;
  s.api_key = "qtx_bench_key";
  s.gateway_base = argv[1];
  s.models = {Model{"claude-pinned", std::nullopt, false}};
  s.local_token = argv[2];
  auto start = [](boost::asio::any_io_executor ex, ProxySettings settings)
      -> boost::asio::awaitable<std::optional<Result<StartedProxy, ProxyError>>> {
    co_return co_await start_proxy(ex, std::move(settings));
  };
  auto started = std::move(*rt.block_on(
      start(on_pool ? boost::asio::any_io_executor(boost::asio::make_strand(rt.executor()))
                    : rt.relay_executor(),
            std::move(s))));
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().sentence().c_str());
    return 1;
  }
  std::printf("port %u\n", started->handle.port());
  std::fflush(stdout);
  char buf[256];
  while (read(0, buf, sizeof buf) > 0) {
  }
  started->handle.stop();
  for (int i = 0; i < 500 && !started->handle.finished(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}
