// Clearing a state directory while no engine runs on it: an engine that starts meanwhile waits
// and then holds the directory as it was left, so the next clear sees it running.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/buildengine/control/controller.h"
#include "platform/buildengine/snapshot/stale.h"

namespace platform::buildengine::control {
namespace {

namespace fs = std::filesystem;

/// Whether a process waits for a flock on the file with this inode (/proc/locks marks
/// waiters with "->").
bool SomeoneWaitsOn(ino_t ino) {
  std::ifstream locks("/proc/locks");
  const std::string suffix = ":" + std::to_string(ino);
  for (std::string line; std::getline(locks, line);) {
    if (line.find("->") == std::string::npos || line.find("FLOCK") == std::string::npos) continue;
    std::istringstream fields(line);
    for (std::string f; fields >> f;)
      if (f.size() > suffix.size() && f.ends_with(suffix)) return true;
  }
  return false;
}

TEST(WhileIdleTest, AnEngineThatStartsDuringAClearHoldsTheNewDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  char tmpl[] = "/tmp/idle-test-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string state = dir + "/state";
  fs::create_directories(state);
  std::ofstream(state + "/cache.db") << "old";

  Options o;
  o.state_dir = state;
  o.snapshotter = "native";
  errors::Result<std::unique_ptr<Controller>> engine = errors::Fail(errors::New("not opened"));
  std::thread opener;
  auto cleared = WhileIdle(state, [&]() -> errors::Status {
    struct stat lock {};
    if (::stat((state + "/lock").c_str(), &lock) != 0) return errors::Fail(errors::New("no lock file"));
    opener = std::thread([&] { engine = Controller::Open(o); });
    // The engine waits for the directory; clear it under it.
    for (int i = 0; i < 500 && !SomeoneWaitsOn(lock.st_ino); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!SomeoneWaitsOn(lock.st_ino)) return errors::Fail(errors::New("the engine did not wait"));
    fs::remove_all(state);
    fs::create_directory(state);
    return {};
  });
  if (opener.joinable()) opener.join();
  ASSERT_TRUE(cleared) << cleared.error().Message();
  EXPECT_TRUE(*cleared);
  ASSERT_TRUE(engine) << engine.error().Message();
  EXPECT_FALSE(fs::exists(state + "/cache.db") && fs::file_size(state + "/cache.db") == 3);
  EXPECT_TRUE(fs::is_directory(state + "/tmp"));

  // The engine holds the directory it now uses, by its lock file (an engine opening next must
  // not take it for abandoned and recover it), and a second clear is refused.
  EXPECT_TRUE(snapshot::Held(state));
  EXPECT_TRUE(InUse(state));
  bool ran = false;
  auto refused = WhileIdle(state, [&]() -> errors::Status {
    ran = true;
    return {};
  });
  ASSERT_TRUE(refused) << refused.error().Message();
  EXPECT_FALSE(*refused);
  EXPECT_FALSE(ran);
  engine->reset();
  auto after = WhileIdle(state, [] { return errors::Status{}; });
  ASSERT_TRUE(after);
  EXPECT_TRUE(*after);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace platform::buildengine::control
