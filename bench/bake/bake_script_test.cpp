// The README's bake (scripts/bake) run for real, twice on one engine state: the first bake leaves
// a checked OVA and the metadata files and empties cache; the second, with the same
// SOURCE_DATE_EPOCH and image references, finds every RUN step in the engine's cache. The plain
// progress shows a step's output while the step runs.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/bake/bake_fixture.h"
#include "internal/buildkit/testing.h"
#include "internal/docker/testing/stubimage.h"
#include "platform/oci/testutil.h"
#include "platform/testing/testing.h"

namespace {

namespace fs = std::filesystem;
using namespace bench::bake;
using platform::testing::RunShell;

TEST(RunStepsRun, ReadsPlainProgress) {
  EXPECT_EQ(RunStepsRun("#1 RUN a\n#1 0.1 out\n#1 DONE 0.1s\n#2 RUN b\n#2 CACHED\n#1 copy /x\n#1 DONE 0.0s\n"), 1);
  EXPECT_EQ(RunStepsRun("#3 RUN sh -c 'x\ny' sh\n#3 ERROR: exit 7\n#1 RUN c\n#1 CACHED\n"), 1);
  EXPECT_EQ(RunStepsRun("time=x msg=\"#1 RUN\"\n#1 mkdir /a\n#1 DONE 0.0s\n"), 0);
}

TEST_F(BakeScriptTest, BakesTwiceTheSecondFromTheEngineCache) {
  ASSERT_EQ(Bake("first"), 0) << log_;
  const fs::path first = fs::path(work_.path()) / "first" / kName;
  for (const std::string& f : {std::string(kName) + ".ova", std::string(kName) + ".ovf", std::string(kName) + ".mf",
                              std::string(kName) + ".ova.sha256", std::string("manifest.json"),
                              std::string("version_gates.json"), std::string("generated-specs.yaml")})
    EXPECT_TRUE(fs::is_regular_file(first / f)) << f;
  EXPECT_TRUE(fs::is_empty(fs::path(work_.path()) / "cache"));
  EXPECT_NE(log_.find("msg=\"ingraph: disk assembly completed\""), std::string::npos) << log_;
  EXPECT_GT(RunStepsRun(log_), 10) << log_;
  // The stub hardening step's first line came while the step still ran (it waits 1 s).
  const auto started = Arrived("stub hardening: started"), finished = Arrived("stub hardening: finished");
  ASSERT_TRUE(started && finished) << log_;
  EXPECT_GE(*finished - *started, std::chrono::milliseconds(700));
  CheckOVA(first);

  ASSERT_EQ(Bake("second"), 0) << log_;
  EXPECT_EQ(RunStepsRun(log_), 0) << log_;
  EXPECT_TRUE(fs::is_empty(fs::path(work_.path()) / "cache"));
  CheckOVA(fs::path(work_.path()) / "second" / kName);
}

// With -s the raw disk stays in cache for the next bake, which takes it only for the same
// specification and only into an artefacts folder that holds the metadata its bake wrote; any
// other bake makes a disk of its own, of its own size. The bakes take the default size (20 GiB,
// the least a bake accepts) and, for another size, one MiB more: every bake hashes its whole
// disk.
TEST_F(BakeScriptTest, KeptDiskIsReusedOnlyForTheSameSpecification) {
  const std::string made = "msg=\"Creating new raw disk image", reused = "msg=\"Using cached raw disk image\"";
  const fs::path w = work_.path();
  const auto out = [&](const std::string& output) { return w / output / kName; };
  const auto size = [&](const std::string& output) {
    return Sh("qemu-img info -f vmdk '" + (out(output) / (std::string(kName) + "-disk1.vmdk")).string() +
              "' | sed -n 's/^virtual size: .*(\\([0-9]*\\) bytes)$/\\1/p'");
  };
  ASSERT_EQ(Bake("a", "", "-s"), 0) << log_;
  EXPECT_NE(log_.find(made), std::string::npos) << log_;
  ASSERT_TRUE(fs::is_regular_file(w / "cache/raw-disk.img"));
  const std::string record = Slurp(w / "cache/raw-disk.img.specs");
  const std::string specs = record.substr(0, record.find('\n'));
  EXPECT_EQ(record, specs + "\na/" + kName + "\n");
  // The same configuration into a new folder: the kept disk's metadata files are in "a".
  ASSERT_EQ(Bake("b", "", "-s"), 0) << log_;
  EXPECT_NE(log_.find("msg=\"Cached raw disk image's bake metadata is in another artefacts directory, building a new "
                      "one\""),
            std::string::npos)
      << log_;
  EXPECT_NE(log_.find(made), std::string::npos) << log_;
  // Again into "b", its VMDK and OVA gone: the kept disk is converted as it is.
  fs::remove(out("b") / (std::string(kName) + "-disk1.vmdk"));
  fs::remove(out("b") / (std::string(kName) + ".ova"));
  ASSERT_EQ(Bake("b", "", "-s"), 0) << log_;
  EXPECT_NE(log_.find(reused + " disk=cache/raw-disk.img specs=" + specs),
            std::string::npos)
      << log_;
  EXPECT_EQ(log_.find(made), std::string::npos) << log_;
  CheckOVA(out("b"));
  // Another disk size: a new disk of that size.
  ASSERT_EQ(Bake("c", "BAKE_DISK_SIZE=20481Mi", "-s"), 0) << log_;
  EXPECT_NE(log_.find("msg=\"Cached raw disk image was made for another specification, building a new one\""),
            std::string::npos)
      << log_;
  EXPECT_EQ(log_.find(reused), std::string::npos) << log_;
  EXPECT_EQ(size("a"), "21474836480\n");
  EXPECT_EQ(size("c"), "21475885056\n");
  EXPECT_EQ(fs::file_size(w / "cache/raw-disk.img"), 21475885056u);
  EXPECT_NE(Slurp(w / "cache/raw-disk.img.specs"), record);
  CheckOVA(out("c"));
}

// The roads that cannot finish on this machine stop with their own message, with the red line
// and status 1, and leave no loop device, mount, process or temporary directory behind.
TEST_F(BakeScriptTest, RoadsThatCannotFinishHereFailCleanly) {
  struct Case {
    std::string name, env, output, message, why_not;
  };
  const bool vfat = RunShell("grep -qw vfat /proc/filesystems").status == 0;
  // An xfsprogs source archive (a stand-in): its digest is not the published one of the real
  // archive, which the bake expects.
  auto archive = internal::docker::testing::XfsprogsStandInArchive(work_.path());
  ASSERT_TRUE(archive) << archive.error().Message();
  const std::vector<Case> cases = {
      {"the loop-device disk", "BAKE_ROOTLESS_DISK=false", "loop", "failed to mount efi partition: no such device",
       vfat ? "this kernel mounts vfat: the loop-device road can finish here"
            : (fs::exists("/dev/loop-control") ? "" : "no loop devices")},
      {"the Ubuntu in-graph disk", "BAKE_OS=ubuntu BAKER_XFSPROGS_TARBALL='" + *archive + "'", "ubuntu",
       "in-graph partition build: BAKER_XFSPROGS_TARBALL at " + *archive +
           " has digest sha256:" + Sum(*archive) +
           ", want sha256:3a6dc7b1245ce9bccd197bab00691f1b190bd3694d3ccc301d21b83afc133199",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.why_not.empty()) {
      std::cout << "skipped " << c.name << ": " << c.why_not << "\n";
      continue;
    }
    EXPECT_EQ(Bake(c.output, c.env), 1) << log_;
    EXPECT_NE(log_.find(c.message), std::string::npos) << log_;
    EXPECT_NE(log_.find("\x1b[31m\u2715 \x1b[0mbake failed: "), std::string::npos) << log_;
    EXPECT_NE(log_.find("scripts/bake: the bake stopped with status 1"), std::string::npos) << log_;
    EXPECT_EQ(LoopDevicesAndMountsIn(work_.path()), "");
    EXPECT_EQ(ProcessesIn(work_.path()), "");
    EXPECT_EQ(TemporaryDirectoriesIn(work_.path()), "");
    EXPECT_TRUE(fs::is_empty(fs::path(work_.path()) / "cache"));
    for (const auto& e : fs::recursive_directory_iterator(fs::path(work_.path()) / c.output))
      EXPECT_FALSE(e.path().string().ends_with(".ova.sha256")) << e.path();
  }
}

// Bakes that fail before any stage finishes: the red line with the cause chain, status 1, no
// checksum file and an emptied cache.
TEST(BakeFailureTest, RedLineStatusOneAndNothingLeft) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the bake's mount namespace";
  platform::testing::TempDir work("bake-failure");
  const fs::path dir = work.path();
  {
    std::ofstream(dir / "os-release") << "ID=ubuntu\nVERSION_ID=\"24.04\"\n";
  }
  // Nothing listens on the port of the images: the registry is gone.
  const std::string gone = "127.0.0.1:" + std::to_string(platform::oci::testing::FreePort());
  const auto config = [&](const std::string& name, const std::string& os) {
    return "apiVersion: imageconfiguration.corvan.com/v1alpha1\nkind: Image\nmetadata:\n  name: " + name +
           "\nspec:\n  osSpec:\n    name: " + os + "\n    version: \"5\"\n    image: " + gone +
           "/stub/lumora:5\n  kubernetesSpec:\n    image: " + gone +
           "/stub/kubernetes-distribution:v1.36.0_corvan.1\n  diskLayout:\n    usr:\n      mode: ReadOnly\n"
           "      filesystem: Ext4\n";
  };
  const struct {
    std::string name, config, cause;
  } cases[] = {
      {"a name that is not one path element", config("a/b", "lumora"),
       "bake failed: bakery/bake_specs: validation failed: bakery/bake_specs: metadata.name cannot name the "
       "image's files: \"a/b\" holds a \"/\""},
      {"the registry stopped", config(kName, "lumora"),
       "bake failed: error creating vmdk: error creating disk image: IngraphAssembler: ingraph/assemble: bake: error "
       "baking kubernetes image: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "cache");
    fs::remove_all(dir / "out");
    std::ofstream(dir / "image.yaml") << c.config;
    auto r = RunShell("cd '" + dir.string() + "' && XDG_DATA_HOME='" + dir.string() +
                      "/state' BAKER_FF_ROOTLESS_BUILDKIT=true BAKER_FF_ROOTLESS_DISK=true unshare -m --propagation "
                      "private sh -c 'mount --bind os-release /etc/os-release && exec \"$@\"' sh '" OZV_BINARY_DIR
                      "/bin/darivarura-razurer' bake -f image.yaml -o out --log-format plain");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("\x1b[31m\u2715 \x1b[0m" + c.cause), std::string::npos) << r.output;
    EXPECT_TRUE(!fs::exists(dir / "cache") || fs::is_empty(dir / "cache"));
    if (fs::exists(dir / "out")) {
      for (const auto& e : fs::recursive_directory_iterator(dir / "out")) EXPECT_FALSE(e.is_regular_file()) << e.path();
    }
  }
}

// A signal in every stage of a bake: in the solve (a build step stopped), in the disk's checksum,
// in the VMDK conversion and in the OVA writer's hash of the VMDK, as TERM to the script (which
// passes it on) and as INT to the bake itself; and SIGKILL of the bake in the conversion. The bake
// stops where it is, runs its clean-ups and ends by the signal, with no success line, no VMDK or
// OVA and no process left (the registry stops with the script; a conversion held past the bake's
// death does not go on); a bake into the same folder then succeeds. Both rows of the first two
// stages come before that bake (the second reaches the same point past the first one's leftovers):
// until a bake finishes, the stopped steps stay out of the engine's cache, and every bake that
// makes a disk hashes 20 GiB. From the conversion on the bakes keep their disk (-s) and take it
// again; a slow stand-in converter holds the conversion or grows the VMDK for the OVA writer to
// hash.
TEST_F(BakeScriptTest, ASignalStopsTheBakeInEveryStage) {
  UseSlowConverter();
  const std::string w = work_.path();
  const fs::path out = fs::path(w) / "out" / kName;
  const std::string held = w + "/converter-held";
  // The moments: the graph that holds the slow stub step starts (its cached steps take moments, the
  // step a second: the bake's own record, not the step's output, which the engine may pass on
  // late); the disk's 20 GiB checksum starts; the converter holds; the OVA writer, past its
  // quick first steps, hashes 3 GiB.
  const std::string solve = "grep -q 'msg=\"Building Lumora Sysprep layer\"' log",
                    checksum = "grep -q 'ingraph: placed partition image' log",
                    conversion = "[ -e '" + held + "' ]",
                    ova = "grep -q 'msg=\"Generating OVA package...\"' log && sleep 0.4";
  const std::string hold = "SLOW_CONVERT='" + held + "' SLOW_CONVERT_SECONDS=2",
                    tail = "SLOW_TAIL=3G";
  struct Case {
    std::string name;
    int signal;
    bool to_bake;
    std::string ready, env, args;
    std::string never;       // what a step after the stop logs
    std::string stopped_in;  // the failure's text
    bool then_bake;          // a bake into the same folder follows, and succeeds
    std::string then_args;
  };
  const std::vector<Case> cases = {
      {"in the solve, TERM to the script", SIGTERM, false, solve, "", "",
       "partition images exported", "solve: context canceled", false, ""},
      {"in the solve, INT to the bake", SIGINT, true, solve, "", "", "partition images exported",
       "solve: context canceled", false, ""},
      {"in the disk's checksum, TERM to the script", SIGTERM, false, checksum, "", "",
       "ingraph: disk assembly completed", "ingraph/assemble: checksum: hash ", false, ""},
      {"in the disk's checksum, INT to the bake", SIGINT, true, checksum, "", "",
       "ingraph: disk assembly completed", "ingraph/assemble: checksum: hash ", true, "-s"},
      {"in the conversion, TERM to the script", SIGTERM, false, conversion, hold, "-s",
       "VMDK disk image created successfully", "error converting raw disk image to VMDK: run ",
       true, "-s"},
      {"in the conversion, INT to the bake", SIGINT, true, conversion, hold, "-s",
       "VMDK disk image created successfully", "error converting raw disk image to VMDK: run ",
       true, "-s"},
      {"in the conversion, KILL of the bake", SIGKILL, true, conversion, hold, "-s",
       "VMDK disk image created successfully", "", true, "-s"},
      {"in the OVA's hash of the VMDK, TERM to the script", SIGTERM, false, ova, tail, "-s",
       "OVA package generated successfully",
       "failed to create OVA manifest: failed to calculate checksum for ", true, "-s"},
      {"in the OVA's hash of the VMDK, INT to the bake", SIGINT, true, ova, tail, "-s",
       "OVA package generated successfully",
       "failed to create OVA manifest: failed to calculate checksum for ", true, ""},
  };
  const auto count = [](const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  const std::vector<std::string> stage_files = {"-disk1.vmdk", ".ovf", ".mf", ".ova",
                                                ".ova.sha256"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(held);
    const auto started = std::chrono::steady_clock::now();
    const auto stopped = BakeAndSignal("out", c.ready, c.signal, c.to_bake, c.env, c.args);
    const bool kept = c.args == "-s";
    EXPECT_EQ(stopped.status, 1) << log_;
    EXPECT_NE(
        log_.find("scripts/bake: the bake stopped with status " + std::to_string(128 + c.signal)),
        std::string::npos)
        << log_;
    // Stopped where it was, not after the bake.
    EXPECT_LT(stopped.after_signal, std::chrono::seconds(5)) << log_;
    EXPECT_EQ(log_.find("Image baking completed successfully"), std::string::npos) << log_;
    EXPECT_EQ(log_.find(c.never), std::string::npos) << log_;
    if (kept) {
      EXPECT_NE(log_.find("msg=\"Using cached raw disk image\""), std::string::npos) << log_;
    }
    if (c.signal != SIGKILL) {
      const std::string name = c.signal == SIGINT ? "SIGINT" : "SIGTERM";
      EXPECT_NE(log_.find("msg=\"interrupted: stopping the bake after its clean-ups (a second "
                          "signal stops at once)\" "
                          "signal=" +
                          name),
                std::string::npos)
          << log_;
      EXPECT_NE(log_.find("\x1b[31m\u2715 \x1b[0mbake failed: "), std::string::npos) << log_;
      EXPECT_NE(log_.find(c.stopped_in), std::string::npos) << log_;
      EXPECT_NE(log_.find("context canceled"), std::string::npos) << log_;
    }
    // Started as a script's background job, the bake has SIGINT ignored and says so once.
    EXPECT_EQ(count(log_, "SIGINT was ignored when the bake started"), c.signal == SIGINT ? 0 : 1)
        << log_;
    // A conversion held past the bake's death would be done by now.
    if (c.signal == SIGKILL) std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_TRUE(platform::testing::Eventually([&] { return ProcessesIn(w).empty(); }))
        << ProcessesIn(w);
    EXPECT_EQ(LoopDevicesAndMountsIn(w), "");
    EXPECT_EQ(TemporaryDirectoriesIn(w), kept ? w + "/cache/raw-disk.img\n" : "");
    if (!kept) {
      EXPECT_TRUE(fs::is_empty(w + "/cache"));
    }
    for (const auto& f : stage_files) EXPECT_FALSE(fs::exists(out / (kName + f))) << f;
    std::cout << c.name << ": "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - started)
                     .count()
              << " ms\n";
    if (!c.then_bake) continue;
    const auto again = std::chrono::steady_clock::now();
    ASSERT_EQ(Bake("out", "", c.then_args), 0) << log_;
    CheckOVA(out);
    std::cout << "  then a bake: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - again)
                     .count()
              << " ms\n";
    // The next row bakes into the same folder again: its VMDK and package go (the metadata files
    // stay, and with them the kept disk's claim to the folder).
    for (const auto& f : stage_files) fs::remove(out / (kName + f));
  }
  EXPECT_TRUE(fs::is_empty(w + "/cache"));
}

// The same bake as an unprivileged user with subordinate ranges (the bake re-executes itself in
// a user namespace). Another half minute, so only when OZV_BAKE_ROOTLESS is set.
TEST(BakeScriptRootlessTest, BakesAsAThrowAwayUser) {
  if (!std::getenv("OZV_BAKE_ROOTLESS")) GTEST_SKIP() << "set OZV_BAKE_ROOTLESS=1 to bake as a throw-away user";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a test user";
  if (auto why = internal::docker::testing::Missing(); !why.empty()) GTEST_SKIP() << why;
  char tmpl[] = "/var/tmp/bake-rootless-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string work = tmpl;
  ASSERT_EQ(::chmod(work.c_str(), 0755), 0);
  {
    auto user = internal::buildkit::testing::TestUser::Create(work + "/home");
    ASSERT_TRUE(user) << user.error().Message();
    fs::create_directories(work + "/home");
    for (const auto& e : fs::recursive_directory_iterator(work))
      ASSERT_EQ(::lchown(e.path().c_str(), (*user)->uid, (*user)->gid), 0);
    ASSERT_EQ(::chown(work.c_str(), (*user)->uid, (*user)->gid), 0);
    auto r = (*user)->Run({"PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin", "HOME=" + work + "/home",
                           "OZV_BUILD_DIR=" OZV_BINARY_DIR, "BAKE_WORK=" + work + "/bake"},
                          {OZV_SOURCE_DIR "/scripts/bake"}, work);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->exit_code, 0) << r->out;
    const fs::path out = fs::path(work) / "bake" / "out" / kName;
    EXPECT_TRUE(fs::is_regular_file(out / (std::string(kName) + ".ova.sha256"))) << r->out;
    EXPECT_EQ(Slurp(out / (std::string(kName) + ".ova.sha256")), Sum(out / (std::string(kName) + ".ova")));
    struct stat st {};
    ASSERT_EQ(::stat((out / (std::string(kName) + ".ova")).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, (*user)->uid);
    EXPECT_TRUE(fs::is_empty(fs::path(work) / "bake" / "cache"));
  }
  fs::remove_all(work);
}

}  // namespace
