// open_project end to end against the in-process test gateway (TLS, fixed port 47443),
// with a harness that is ready at once. Per iteration it measures the whole command,
// a whoami call of its own made just before (the share of the gateway), and the
// harness's own start-up as the harness reports it: from its main() to the first
// request it was asked, which includes any wait for the launcher's next probe when the
// first probe came before it was listening. The launcher's own share is the total less
// the other two; the time from fork to the harness's main() stays in that share.
// Between iterations the project is closed (not timed).
//
//   bench_open_project <harness binary> [iterations]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "commands/session_commands.hpp"
#include "config/key.hpp"
#include "credentials/credentials.hpp"
#include "credentials/fake_store.hpp"
#include "http/client.hpp"
#include "lib/log.hpp"
#include "lib/runtime.hpp"
#include "lib/state.hpp"
#include "registry/registry.hpp"
#include "session/session.hpp"
#include "sidecar/profile.hpp"
#include "testsupport/test_gateway.hpp"
#include "util/random.hpp"
#include "whoami/whoami.hpp"

namespace fs = std::filesystem;
using namespace reraduz;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kKey = "qtx_" + std::string(40, 'a');
constexpr const char* kWhoami = R"({
  "user": {"id": "u1"}, "organization": {"id": "o1"}, "key": {"prefix": "qtx_aaaaaaaa"},
  "gateway": {"environment": "staging"}, "projectRequired": false,
  "projects": [{"identifier": "p1", "name": "Project One"}],
  "models": [{"id": "m1", "displayName": "Model One"}, {"id": "m2"}]})";

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

template <class T>
boost::asio::awaitable<std::optional<T>> in_optional(boost::asio::awaitable<T> op) {
  co_return co_await std::move(op);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: bench_open_project <harness binary> [iterations]\n";
    return 2;
  }
  const fs::path harness = fs::absolute(argv[1]);
  const int iterations = argc > 2 ? std::stoi(argv[2]) : 40;

  const fs::path root = fs::temp_directory_path() / ("reraduz-bench-open-" + new_uuid_v4());
  const fs::path data_dir = root / "data";
  const fs::path folder = root / "project";
  fs::create_directories(data_dir / "logs");
  fs::create_directories(folder);
  set_log_file_path(data_dir / "logs" / "reraduz.log");

  testsupport::GatewayOptions options;
  options.tls = true;
  options.port = 47443;
  auto gateway =
      testsupport::TestGateway::start(options, [](const testsupport::RecordedRequest& r) {
        if (r.path == "/gateway/v1/whoami")
          return testsupport::ScriptedResponse::json(200, kWhoami);
        return testsupport::ScriptedResponse::json(404, R"({"error":{}})");
      });
  if (!gateway) {
    std::cerr << "gateway: " << gateway.error() << "\n";
    return 1;
  }

  Runtime runtime{2};
  auto state = std::make_shared<AppState>();
  state->data_dir = data_dir;
  state->projects_file = data_dir / "projects.json";
  state->node_path = harness;
  state->entry_path = harness;
  http::ClientOptions client_options;
  client_options.total_timeout = std::chrono::seconds(30);
  state->http = http::Client::create(runtime.executor(), client_options).value();
  auto store = std::make_shared<fakes::FakeCredentialStore>();
  state->credentials = store;
  state->session = make_session_slot(runtime.executor());
  state->blocking_executor = runtime.blocking_executor();

  ProjectRecord record;
  record.id = new_uuid_v4();
  record.path = fs::canonical(folder);
  record.display_name = "project";
  record.key_prefix = key_prefix(kKey);
  record.last_opened_at = 1;
  if (!save_credential(*store, record.path, {kKey, std::nullopt}))
    return 1;
  Registry registry;
  upsert(registry, record);
  if (!save_registry(registry, state->projects_file))
    return 1;
  const fs::path startup_file = profile_dir_path(data_dir, folder_key(record.path)) / "startup.txt";
  const std::string base = *gateway_base_url(kKey);

  std::vector<double> totals, whoamis, harness_own, harness_listen, shares;
  int slow_probes = 0;
  for (int i = 0; i < iterations + 3; ++i) {
    // The gateway's share, measured with the same warm client just before.
    const auto w0 = Clock::now();
    auto who = runtime.block_on(in_optional(fetch_whoami(state->http, base, kKey)));
    const double whoami_ms = ms(Clock::now() - w0);
    if (!who || !*who) {
      std::cerr << "whoami failed\n";
      return 1;
    }

    fs::remove(startup_file);
    const auto t0 = Clock::now();
    auto opened = runtime.block_on(in_optional(commands::open_project(state, record.id)));
    const double total_ms = ms(Clock::now() - t0);
    if (!opened || !*opened) {
      std::cerr << "open failed: " << (opened ? opened->error() : "?") << "\n";
      return 1;
    }
    long long began = 0, listening = 0, asked = 0;
    std::ifstream(startup_file) >> began >> listening >> asked;
    const double own_ms = static_cast<double>(asked - began) / 1e6;
    const double listen_ms = static_cast<double>(listening - began) / 1e6;
    (void)runtime.block_on(in_optional(commands::close_project(state)));
    if (i < 3)
      continue;  // warm-up
    totals.push_back(total_ms);
    whoamis.push_back(whoami_ms);
    harness_own.push_back(own_ms);
    harness_listen.push_back(listen_ms);
    shares.push_back(total_ms - whoami_ms - own_ms);
    if (own_ms > 100)
      ++slow_probes;  // the first probe found the port closed and waited a pause
  }

  std::printf("open_project, %d iterations (after 3 warm-up)\n", iterations);
  std::printf("  total             median %7.2f ms   p90 %7.2f ms\n", median(totals),
              percentile(totals, 0.9));
  std::printf("  whoami            median %7.2f ms   p90 %7.2f ms\n", median(whoamis),
              percentile(whoamis, 0.9));
  std::printf("  harness start-up  median %7.2f ms   p90 %7.2f ms   (main to first request)\n",
              median(harness_own), percentile(harness_own, 0.9));
  std::printf("    of which listening  median %7.2f ms (main to listen)\n", median(harness_listen));
  std::printf("  launcher's share  median %7.2f ms   p90 %7.2f ms   (goal: median < 50 ms)\n",
              median(shares), percentile(shares, 0.9));
  std::printf("  opens that waited a probe pause: %d\n", slow_probes);

  runtime.shutdown();
  std::error_code ec;
  fs::remove_all(root, ec);
  return median(shares) < 50 ? 0 : 1;
}
