// Throughput of the proxy's body rewrite on a large Messages-API-like body.
//   bench_proxy_rewrite --write <file>           write the body used by both sides
//   bench_proxy_rewrite <file> [runs] [--out f]  rewrite it `runs` times; median and GB/s
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "proxy/rewrite.hpp"
#include "proxy_body.hpp"

// CPU time of this thread: less disturbed than wall time when other work shares the cores.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

long minor_faults() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_minflt;
}

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--write") == 0) {
    const std::string body = reraduz::bench::messages_body(4800, 18 * 1000 * 1000);
    std::ofstream(argv[2], std::ios::binary) << body;
    std::printf("wrote %zu bytes\n", body.size());
    return 0;
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <file> [runs] [--out file] | --write <file>\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const int runs = argc >= 3 && argv[2][0] != '-' ? std::atoi(argv[2]) : 15;
  std::vector<double> seconds, cpu;
  long faults = 0;
  std::string last;
  for (int i = 0; i < runs + 2; ++i) {
    // As the proxy has it: the body received into the buffer made for its declared length.
    std::string received = reraduz::proxy::request_body_buffer(body.size());
    received.append(body);
    const long f0 = minor_faults();
    const double c0 = thread_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::optional<std::string> out =
        reraduz::proxy::rewrite_body(std::move(received), "claude-pinned", false);
    const auto t1 = std::chrono::steady_clock::now();
    const double c1 = thread_cpu_seconds();
    faults = minor_faults() - f0;
    if (!out || *out == body) {
      std::fprintf(stderr, "the body did not parse\n");
      return 1;
    }
    if (i >= 2) {
      seconds.push_back(std::chrono::duration<double>(t1 - t0).count());
      cpu.push_back(c1 - c0);
    }
    last = std::move(*out);
  }
  std::sort(seconds.begin(), seconds.end());
  std::sort(cpu.begin(), cpu.end());
  const double median = seconds[seconds.size() / 2];
  const double cpu_median = cpu[cpu.size() / 2];
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--out") == 0)
      std::ofstream(argv[i + 1], std::ios::binary) << last;
  }
  std::printf(
      "{\"bytes\":%zu,\"runs\":%d,\"median_ms\":%.2f,\"gb_per_s\":%.3f,\"cpu_median_ms\":%.2f,"
      "\"cpu_gb_per_s\":%.3f,\"page_faults_last_run\":%ld}\n",
      body.size(), runs, median * 1e3, static_cast<double>(body.size()) / median / 1e9,
      cpu_median * 1e3, static_cast<double>(body.size()) / cpu_median / 1e9, faults);
  return 0;
}
