// The harness process: command line, environment, output copying, the readiness wait,
// the stop, and the failures of each step, with small fake harnesses.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect_pipe.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "lib/log.hpp"
#include "lib/runtime.hpp"
#include "sidecar/harness_support.hpp"
#include "sidecar/sidecar.hpp"
#include "util/random.hpp"
#include "util/utf8.hpp"

namespace reraduz {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace testing_support;

// use_future needs a default-constructible value; Result is not one.
template <class T>
asio::awaitable<std::optional<T>> in_optional(asio::awaitable<T> op) {
  co_return co_await std::move(op);
}

class Harness : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("reraduz-harness-" + new_uuid_v4());
    folder = root / "project";
    fs::create_directories(folder);
    fs::create_directories(root / "logs");
    log = root / "logs" / "reraduz.log";
    set_log_file_path(log);
  }

  void TearDown() override {
    EXPECT_TRUE(eventually([] { return child_pids().empty(); })) << "a child is left running";
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // A launch of the fake harness under node with `behaviour` as its fake.json.
  ReraduzLaunch launch_with(const nlohmann::json& behaviour) {
    ReraduzLaunch l;
    l.runtime_path = node_runtime();
    l.entry_path = fake_harness();
    l.working_dir = folder;
    l.profile_dir = root / "homes" / "0123456789abcdef";
    l.proxy_url = "http://127.0.0.1:1";
    l.local_token = new_local_token();
    l.models = {{"m1", "Model One", true}, {"m2", std::nullopt, false}};
    l.model = "m1";
    auto port = pick_free_port();
    EXPECT_TRUE(port) << port.error();
    l.port = port ? *port : 0;
    l.blocking_executor = runtime.blocking_executor();
    fs::create_directories(l.profile_dir);
    write_file(l.profile_dir / "fake.json",
               behaviour.is_null() ? std::string("{}") : behaviour.dump());
    return l;
  }

  Result<ReraduzProcess, SidecarError> start(ReraduzLaunch l, SidecarTimings t = {}) {
    return runtime.block_on(start_reraduz(std::move(l), t));
  }
  void stop(ReraduzProcess p, SidecarTimings t = {}) {
    runtime.block_on(stop_reraduz(std::move(p), t));
  }

  nlohmann::json observed(const ReraduzLaunch& l) {
    return nlohmann::json::parse(read_file(l.profile_dir / "observed.json"));
  }
  std::string signals(const ReraduzLaunch& l) { return read_file(l.profile_dir / "signals.log"); }

  Runtime runtime{2};
  fs::path root, folder, log;
};

TEST_F(Harness, StartsWithTheExactCommandLineEnvironmentAndDirectory) {
  auto l = launch_with({});
  l.runtime_path = "node";  // a bare name is looked up in the PATH the child receives
  const auto port = l.port;
  auto p = start(l);
  ASSERT_TRUE(p) << p.error().sentence() << "\n" << read_file(log);
  EXPECT_EQ(p->port(), port);

  const auto seen = observed(l);
  EXPECT_EQ(seen["argv"], nlohmann::json({l.entry_path.string(), "--profile", "ingrove", "--host",
                                          "127.0.0.1", "--port", std::to_string(port)}));
  EXPECT_EQ(seen["cwd"], folder.string());
  EXPECT_EQ(seen["pid"], p->pid());

  // Exactly the copied names that are set here, and the six set ones.
  std::set<std::string> expected = {
      "VUV_HOME",          "VUV_TELEMETRY_DISABLED", "VUV_PERMISSION_MODE",
      "INGROVE_PROXY_URL", "INGROVE_MODEL",          "INGROVE_MODELS"};
  for (const char* name : {"PATH", "HOME", "USERPROFILE", "TEMP", "TMP", "LANG", "TZ"}) {
    const char* v = std::getenv(name);
    if (v && is_valid_utf8(v))
      expected.insert(name);
  }
  std::set<std::string> names;
  for (auto& [k, v] : seen["env"].items())
    names.insert(k);
  EXPECT_EQ(names, expected);
  EXPECT_EQ(seen["env"]["VUV_HOME"], l.profile_dir.string());
  EXPECT_EQ(seen["env"]["VUV_TELEMETRY_DISABLED"], "1");
  EXPECT_EQ(seen["env"]["VUV_PERMISSION_MODE"], "workspace-write");
  EXPECT_EQ(seen["env"]["INGROVE_PROXY_URL"], "http://127.0.0.1:1");
  EXPECT_EQ(seen["env"]["INGROVE_MODEL"], "m1");
  EXPECT_EQ(seen["env"]["INGROVE_MODELS"],
            R"([{"id":"m1","displayName":"Model One","supportsThinking":true},)"
            R"({"id":"m2","displayName":null,"supportsThinking":false}])");
  // The token reached the profile file, nothing else of ours.
  EXPECT_EQ(read_file(l.profile_dir / ".credentials.yaml"),
            "INGROVE_PROXY_TOKEN: " + l.local_token + "\n");
  EXPECT_EQ(read_file(log).find(l.local_token), std::string::npos);

  const pid_t pid = p->pid();
  stop(std::move(p).value());
  EXPECT_FALSE(process_alive(pid));
  const auto sidecar = log_messages(log, "sidecar");
  ASSERT_EQ(sidecar.size(), 3u);
  EXPECT_EQ(sidecar[0], "spawned pid " + std::to_string(pid) + " on port " + std::to_string(port));
  EXPECT_TRUE(sidecar[1].starts_with("ready after ") && sidecar[1].ends_with(" ms")) << sidecar[1];
  EXPECT_EQ(sidecar[2], "reraduz stopped");
}

TEST_F(Harness, OutputLinesReachTheLogUnderTheirTargets) {
  auto l = launch_with({{"output", "first line\r\nsecond\n\nmid\rcr\nlast without end"},
                        {"errors", "warn: careful\r\n"}});
  auto p = start(l);
  ASSERT_TRUE(p) << p.error().sentence();
  stop(std::move(p).value());
  // The last line arrives with the end of the pipe.
  EXPECT_TRUE(eventually([&] { return log_messages(log, "reraduz").size() == 5; }));
  EXPECT_EQ(log_messages(log, "reraduz"),
            (std::vector<std::string>{"first line", "second", "", "mid\rcr", "last without end"}));
  EXPECT_EQ(log_messages(log, "reraduz/err"), std::vector<std::string>{"warn: careful"});
}

TEST_F(Harness, HarnessExitingAtOnceFailsWithItsComplaintLogged) {
  auto l = launch_with({});
  l.runtime_path = "/bin/sh";
  l.entry_path = fakes_dir() / "exit_at_once.sh";
  auto p = start(l);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), SidecarError::exited());
  EXPECT_EQ(p.error().sentence(), "Ingrove Reraduz stopped while starting up");
  EXPECT_TRUE(eventually([&] { return log_messages(log, "reraduz/err").size() == 2; }));
  EXPECT_EQ(log_messages(log, "reraduz/err"),
            (std::vector<std::string>{"fatal: the profile could not be read", "second complaint"}));
  const auto sidecar = log_messages(log, "sidecar");
  ASSERT_EQ(sidecar.size(), 2u);
  EXPECT_TRUE(sidecar[0].starts_with("spawned pid "));
  EXPECT_TRUE(sidecar[1].starts_with("failed after ") &&
              sidecar[1].ends_with(" ms: Ingrove Reraduz stopped while starting up"))
      << sidecar[1];
}

TEST_F(Harness, PageThatNeverAnswers2xxTimesOutAndIsKilled) {
  auto l = launch_with({{"status", 404}});
  SidecarTimings t;
  t.ready_deadline = 1200ms;
  const auto began = std::chrono::steady_clock::now();
  auto p = start(l, t);
  const auto waited = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().sentence(), "Ingrove Reraduz did not finish starting up in time");
  EXPECT_GE(waited, 1200ms);
  EXPECT_LT(waited, 5s);
  const pid_t pid = observed(l)["pid"];
  EXPECT_FALSE(process_alive(pid));
  EXPECT_EQ(signals(l), "");  // killed outright, not asked
  const auto sidecar = log_messages(log, "sidecar");
  ASSERT_EQ(sidecar.size(), 2u);
  EXPECT_TRUE(sidecar[1].ends_with(" ms: Ingrove Reraduz did not finish starting up in time"));
}

TEST_F(Harness, SpawnFailuresCarryTheDetailTemplate) {
  struct Case {
    const char* name;
    fs::path runtime;
    bool folder_missing;
    std::string os_text;
  };
  const std::vector<Case> cases = {
      {"missing runtime", "/nonexistent/ingrove-node", false,
       "No such file or directory (os error 2)"},
      {"bare name not in PATH", "ingrove-node-nowhere", false,
       "No such file or directory (os error 2)"},
      {"runtime not executable", fakes_dir() / "exit_at_once.sh", false,
       "Permission denied (os error 13)"},
      {"working directory gone", node_runtime(), true, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log);
    auto l = launch_with({});
    l.runtime_path = c.runtime;
    if (c.folder_missing)
      l.working_dir = root / "gone";
    auto p = start(l);
    ASSERT_FALSE(p);
    const std::string detail = c.os_text + " (node: " + l.runtime_path.string() +
                               ", entry: " + l.entry_path.string() +
                               ", cwd: " + l.working_dir.string() + ")";
    EXPECT_EQ(p.error(), SidecarError::spawn(detail));
    EXPECT_EQ(p.error().sentence(), "could not start Ingrove Reraduz: " + detail);
    EXPECT_EQ(log_messages(log, "sidecar"), std::vector<std::string>{"spawn failed: " + detail});
  }
}

TEST_F(Harness, UnpreparableWorkspaceStartsNothing) {
  auto l = launch_with({});
  write_file(root / "blocker", "x");
  l.profile_dir = root / "blocker" / "homes" / "k";
  auto p = start(l);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().sentence(),
            "could not prepare the project workspace: Not a directory (os error 20)");
  EXPECT_TRUE(log_messages(log, "sidecar").empty());
}

TEST_F(Harness, HarnessIgnoringSigtermIsKilledAfterTheGrace) {
  auto l = launch_with({{"ignore_term", true}});
  auto p = start(l);
  ASSERT_TRUE(p) << p.error().sentence();
  const pid_t pid = p->pid();
  const auto began = std::chrono::steady_clock::now();
  stop(std::move(p).value());
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 7s);
  EXPECT_FALSE(process_alive(pid));
  EXPECT_EQ(signals(l), "TERM\n");
  EXPECT_EQ(log_messages(log, "sidecar").back(), "reraduz stopped");
}

TEST_F(Harness, HarnessLeavingOnSigtermIsSignalledOnce) {
  auto l = launch_with({{"term_delay_ms", 400}});
  auto p = start(l);
  ASSERT_TRUE(p) << p.error().sentence();
  const auto began = std::chrono::steady_clock::now();
  stop(std::move(p).value());
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  EXPECT_EQ(signals(l), "TERM\n");
}

TEST_F(Harness, StoppingAHarnessThatAlreadyLeftLogsAtOnce) {
  auto l = launch_with({{"exit_after_ms", 800}});
  auto p = start(l);
  ASSERT_TRUE(p) << p.error().sentence();
  const pid_t pid = p->pid();
  ASSERT_TRUE(eventually([&] { return !process_alive(pid); }));
  const auto began = std::chrono::steady_clock::now();
  stop(std::move(p).value());
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
  EXPECT_EQ(signals(l), "");
  EXPECT_EQ(log_messages(log, "sidecar").back(), "reraduz stopped");
}

// What the harness started (a tool, a dev server) ends with it however the harness
// ends: a stop, a dropped handle or a start that failed. A child that ignores SIGTERM
// is killed once the grace is over.
TEST_F(Harness, EveryEndTakesTheHarnessesChildrenAlong) {
  enum class End { Stop, Drop, FailedStart };
  struct Case {
    const char* name;
    End end;
    const char* grandchild;
  };
  const std::vector<Case> cases = {
      {"stop", End::Stop, "plain"},
      {"stop, child ignores SIGTERM", End::Stop, "ignores_term"},
      {"dropped handle", End::Drop, "ignores_term"},
      {"start that failed", End::FailedStart, "ignores_term"},
      {"stop, child in a session of its own", End::Stop, "own_session"},
      {"dropped handle, child in a session of its own", End::Drop, "own_session"},
  };
  SidecarTimings t;
  t.stop_grace = 2s;
  t.ready_deadline = 1500ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json behaviour = {{"grandchild", c.grandchild}};
    if (c.end == End::FailedStart)
      behaviour["status"] = 404;
    auto l = launch_with(behaviour);
    const fs::path pid_file = l.profile_dir / "grandchild.pid";
    fs::remove(pid_file);
    fs::remove(l.profile_dir / "signals.log");
    auto p = start(l, t);
    ASSERT_EQ(p.ok(), c.end != End::FailedStart);
    ASSERT_TRUE(eventually([&] { return fs::exists(pid_file); }));
    const pid_t grandchild = std::stoi(read_file(pid_file));
    const auto began = std::chrono::steady_clock::now();
    if (c.end == End::Stop)
      stop(std::move(p).value(), t);
    else if (c.end == End::Drop)
      ReraduzProcess dropped = std::move(p).value();
    const auto took = std::chrono::steady_clock::now() - began;
    // A SIGKILL is sent at once; the killed process dies when it next runs.
    EXPECT_TRUE(eventually([&] { return !process_alive(grandchild); }, 2s));
    if (c.end == End::Stop) {
      EXPECT_EQ(signals(l), "TERM\n");  // asked first, the harness left at once
      if (std::string(c.grandchild) == "ignores_term")
        EXPECT_GE(took, t.stop_grace);
      else
        EXPECT_LT(took, t.stop_grace);
    }
    ::kill(grandchild, SIGKILL);  // not to leave it behind when the check above failed
  }
}

// The kB of a field of /proc/<pid>/smaps_rollup; -1 when it cannot be read.
long smaps_kb(pid_t pid, const std::string& field) {
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  std::string name;
  long kb = -1;
  while (in >> name)
    if (name == field + ":" && in >> kb)
      return kb;
  return -1;
}

// One more process runs per harness, to end the harness's group should this process
// die. It keeps nothing of ours open but its end of one pipe: not the harness's output,
// not a listening socket opened without close-on-exec (as Asio opens them), so no port
// stays taken because of it. It is not a copy of this process either: a forked copy
// would keep the memory we held at the start (the API key among it) and, page by page
// as we rewrite ours, come to own as much again. It sits outside our process group, out
// of reach of a terminal's Ctrl-C; the harness leads a group of its own.
TEST_F(Harness, TheGroupsGuardHoldsNothingOfOurs) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  std::vector<char> held(64u << 20, 'a');

  auto l = launch_with({});
  auto p = start(l);
  ASSERT_TRUE(p) << p.error().sentence();
  EXPECT_EQ(::getpgid(p->pid()), p->pid());
  std::vector<pid_t> others = child_pids();
  std::erase(others, p->pid());
  ASSERT_EQ(others.size(), 1u);
  const pid_t guard = others[0];
  std::vector<std::string> open;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(guard) + "/fd"))
    open.push_back(fs::read_symlink(e.path()).string());
  ASSERT_EQ(open.size(), 1u);
  EXPECT_TRUE(open[0].starts_with("pipe:")) << open[0];
  EXPECT_NE(::getpgid(guard), ::getpgrp());
  std::memset(held.data(), 'b', held.size());
  EXPECT_EQ(held.back(), 'b');
  EXPECT_LT(smaps_kb(guard, "Private_Dirty"), 16 * 1024);
  EXPECT_NE(fs::read_symlink("/proc/" + std::to_string(guard) + "/exe"),
            fs::read_symlink("/proc/self/exe"));

  stop(std::move(p).value());  // the fixture checks that both are collected
  ::close(listener);
}

// A launcher that dies, killed outright or by a Ctrl-C to its terminal's process group,
// leaves nothing of the harness's group behind: the harness, what it started (even a
// child that ignores SIGTERM) and the group's guard are gone within 2 s.
TEST_F(Harness, NothingOfTheGroupOutlivesADeadLauncher) {
  struct Case {
    const char* name;
    int sig;
    bool to_its_group;
  };
  const std::vector<Case> cases = {
      {"SIGKILL to the launcher", SIGKILL, false},
      {"SIGINT to the launcher's process group", SIGINT, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = launch_with({{"grandchild", "ignores_term"}});
    const fs::path pid_file = l.profile_dir / "grandchild.pid";
    fs::remove(pid_file);
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const pid_t launcher = ::fork();
    ASSERT_GE(launcher, 0);
    if (launcher == 0) {
      ::setpgid(0, 0);  // a job of its own, as a terminal's shell would start it
      ::dup2(out[1], STDOUT_FILENO);
      ::execl(RERADUZ_LAUNCHER_HELPER, RERADUZ_LAUNCHER_HELPER, node_runtime().c_str(),
              fake_harness().c_str(), folder.c_str(), l.profile_dir.c_str(), log.c_str(), nullptr);
      ::_exit(127);
    }
    ::setpgid(launcher, launcher);
    ::close(out[1]);
    FILE* said = ::fdopen(out[0], "r");
    char line[64] = {};
    const bool started = std::fgets(line, sizeof line, said) != nullptr;
    std::fclose(said);
    int harness = -1;
    EXPECT_TRUE(started && std::sscanf(line, "started %d", &harness) == 1) << read_file(log);
    const bool child_up = started && eventually([&] { return fs::exists(pid_file); });
    const pid_t grandchild = child_up ? std::stoi(read_file(pid_file)) : -1;
    const std::vector<pid_t> launched = children_of(launcher);  // the harness and the guard

    ::kill(c.to_its_group ? -launcher : launcher, c.sig);
    int status = 0;
    ASSERT_EQ(::waitpid(launcher, &status, 0), launcher);
    ASSERT_TRUE(child_up);
    EXPECT_EQ(launched.size(), 2u);
    EXPECT_TRUE(eventually(
        [&] {
          bool any = process_alive(grandchild);
          for (pid_t pid : launched)
            any = any || process_alive(pid);
          return !any;
        },
        2s));
    ::kill(grandchild, SIGKILL);
  }
}

TEST_F(Harness, DiscardingTheHandleKillsTheHarness) {
  auto l = launch_with({{"ignore_term", true}});
  pid_t pid = -1;
  {
    auto p = start(l);
    ASSERT_TRUE(p) << p.error().sentence();
    pid = p->pid();
  }
  EXPECT_FALSE(process_alive(pid));
  EXPECT_EQ(signals(l), "");
}

TEST_F(Harness, HarnessDiesWithTheThreadThatStartedIt) {
  // Stands in for a launcher that crashes: the harness does not outlive the thread of the
  // blocking pool that spawned it.
  auto l = launch_with({{"ignore_term", true}});
  asio::thread_pool blocking(1);
  l.blocking_executor = blocking.get_executor();
  auto started = start(l);
  ASSERT_TRUE(started) << started.error().sentence();
  const pid_t pid = started->pid();
  blocking.stop();
  blocking.join();
  EXPECT_TRUE(eventually([&] { return !process_alive(pid); }));
}

TEST(Models, JsonIsCompactOrderedAndEscaped) {
  EXPECT_EQ(models_json({}), "[]");
  EXPECT_EQ(models_json({{"a\"b\\c\n\x01", "Zoë \xe2\x80\x94 fast", false}}),
            "[{\"id\":\"a\\\"b\\\\c\\n\\u0001\",\"displayName\":\"Zoë \xe2\x80\x94 "
            "fast\",\"supportsThinking\":false}]");
  // Text that cannot be written gives the empty list.
  EXPECT_EQ(models_json({{"ok", std::nullopt, true}, {"bad\xff", std::nullopt, true}}), "[]");
}

TEST(Environment, CopiesOnlySetValidVariablesInOrder) {
  ReraduzLaunch l;
  l.profile_dir = "/data/homes/\xff";
  l.proxy_url = "http://127.0.0.1:4000";
  l.model = "m1";
  std::map<std::string, std::string> outside = {
      {"PATH", "/usr/bin"}, {"TMP", "/tmp"}, {"TZ", "bad\xc3"}, {"SECRET", "x"}, {"HOME", "/h"}};
  auto lookup = [&](const char* name) -> std::optional<std::string> {
    auto it = outside.find(name);
    return it == outside.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  const std::vector<std::string> without_lang = {"PATH=/usr/bin",
                                                 "HOME=/h",
                                                 "TMP=/tmp",
                                                 "VUV_HOME=/data/homes/\xef\xbf\xbd",
                                                 "VUV_TELEMETRY_DISABLED=1",
                                                 "VUV_PERMISSION_MODE=workspace-write",
                                                 "INGROVE_PROXY_URL=http://127.0.0.1:4000",
                                                 "INGROVE_MODEL=m1",
                                                 "INGROVE_MODELS=[]"};
  EXPECT_EQ(harness_environment(l, lookup), without_lang);
  outside["LANG"] = "de_DE.UTF-8";
  auto with_lang = without_lang;
  with_lang.insert(with_lang.begin() + 3, "LANG=de_DE.UTF-8");
  EXPECT_EQ(harness_environment(l, lookup), with_lang);
}

TEST(FreePort, IsALoopbackPortThatCanBeBound) {
  auto port = pick_free_port();
  ASSERT_TRUE(port) << port.error();
  EXPECT_GT(*port, 0);
  asio::io_context ctx;
  asio::ip::tcp::acceptor acceptor(ctx);
  boost::system::error_code ec;
  acceptor.open(asio::ip::tcp::v4(), ec);
  acceptor.bind({asio::ip::make_address("127.0.0.1"), *port}, ec);
  EXPECT_FALSE(ec) << ec.message();
}

// copy_lines on a pipe of our own: splitting, the 8 KiB buffer and the UTF-8 stop.
TEST(CopyLines, SplitsLinesAndStopsAtTheFirstInvalidOne) {
  const fs::path dir = fs::temp_directory_path() / ("reraduz-copy-" + new_uuid_v4());
  fs::create_directories(dir);
  struct Case {
    const char* name;
    std::string written;
    std::vector<std::string> logged;
  };
  const std::string long_line(20000, 'x');
  const std::vector<Case> cases = {
      {"crlf and last line", "a\r\nb\n\r\nlast", {"a", "b", "", "last"}},
      {"cr kept when no lf follows", "x\r", {"x\r"}},
      {"longer than the buffer", long_line + "\nshort\n", {long_line, "short"}},
      {"stops at invalid utf-8", "good\n\xff\xfe bad\nafter\n", {"good"}},
      {"multi-byte split across reads", std::string(8191, 'y') + "\xc3\xa9\n", {}},
      {"nothing", "", {}},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    if (c.logged.empty() && !c.written.empty())
      c.logged = {c.written.substr(0, c.written.size() - 1)};
    const fs::path log = dir / (std::string(c.name) + ".log");
    set_log_file_path(log);
    asio::io_context ctx;
    asio::readable_pipe reader(ctx);
    asio::writable_pipe writer(ctx);
    asio::connect_pipe(reader, writer);
    asio::co_spawn(ctx, copy_lines(std::move(reader), "reraduz"), asio::detached);
    std::thread feeder([&] {
      asio::write(writer, asio::buffer(c.written));
      writer.close();
    });
    ctx.run();
    feeder.join();
    EXPECT_EQ(log_messages(log, "reraduz"), c.logged);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace reraduz
