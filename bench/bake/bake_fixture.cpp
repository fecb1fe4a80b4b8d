/*
 * Drives the bake script from tests and inspects what it leaves behind. SetUp builds a private
 * directory of programs and a registry, and Command turns these into a shell line that Bake,
 * BakeAndSignal and BakeOnTerminal run in their own ways, keeping the output in log_. The two Use
 * methods swap a linked program for a wrapper script, so they must come before the bake they are
 * meant to affect. After each bake the stub images are checked for changes. The free functions
 * look for leftovers and reduce disks and directories to comparable text.
 */
#include "bench/bake/bake_fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "internal/docker/testing/stubimage.h"
#include "platform/oci/testutil.h"

namespace bench::bake {

namespace fs = std::filesystem;
using platform::testing::RunShell;

// Reads to the end of the stream instead of asking for a size, which also suits files under /proc
// that report size zero. A file that cannot be opened gives an empty text.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A failing command marks the test as failed but does not stop it; the caller goes on with
// whatever was printed.
std::string Sh(const std::string& cmd) {
  auto r = RunShell(cmd);
  EXPECT_EQ(r.status, 0) << cmd << "\n" << r.output;
  return r.output;
}

// Keeps the 64 hex digits of the SHA-256 and drops the file name after them. The path is put in
// single quotes, so it must not contain one.
std::string Sum(const fs::path& p) { return Sh("sha256sum '" + p.string() + "'").substr(0, 64); }

// Counts RUN steps that finished without coming from the cache. The lines "#5 RUN make" and "#5
// DONE 1.2s" count one, while "#6 RUN x" and "#6 CACHED" count none. A step that ends in ERROR
// counts too, since it did run.
int RunStepsRun(const std::string& progress) {
  static const std::regex line(R"(^#(\d+) (RUN |DONE|CACHED|ERROR)?)");
  std::map<std::string, bool> open_run;  // vertex number -> its last name was a RUN step
  int ran = 0;
  std::istringstream in(progress);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    // Output lines of a step, such as "#5 0.31 text", match the number but none of the words and
    // are passed over.
    if (!std::regex_search(l, m, line) || !m[2].matched) continue;
    const std::string id = m[1], what = m[2];
    if (what == "RUN ") {
      open_run[id] = true;
    } else if (open_run[id]) {
      if (what != "CACHED") ++ran;
      // Closing the step keeps a second DONE for the same number from being counted again.
      open_run[id] = false;
    }
  }
  return ran;
}

std::string ProcessesIn(const std::string& dir) {
  std::string out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::error_code ec;
    const fs::path cwd = fs::read_symlink(e.path() / "cwd", ec);
    // Entries of /proc that are not processes, and processes that have just ended, give an error
    // and are skipped. The slash keeps /tmp/a from matching a process in /tmp/ab.
    if (ec || !(cwd == dir || cwd.string().starts_with(dir + "/"))) continue;
    std::string cmdline = Slurp(e.path() / "cmdline");
    // The kernel separates the arguments with NUL bytes, which would make the failure message hard
    // to read.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    out += e.path().filename().string() + ": " + cmdline + "\n";
  }
  return out;
}

// Finds loop devices whose backing file lies below dir, and mounts below it. The slash after dir
// means that a mount on dir itself is not reported.
std::string LoopDevicesAndMountsIn(const std::string& dir) {
  std::string out;
  std::istringstream loops(RunShell("losetup -l -n -O NAME,BACK-FILE").output);
  for (std::string l; std::getline(loops, l);)
    if (l.find(dir + "/") != std::string::npos) out += "loop: " + l + "\n";
  std::istringstream mounts(Slurp("/proc/self/mountinfo"));
  for (std::string l; std::getline(mounts, l);)
    if (l.find(" " + dir + "/") != std::string::npos) out += "mount: " + l + "\n";
  return out;
}

// Lists the working files and directories of a bake by name. A raw-disk.img is listed wherever it
// lies, so a caller that expects a kept one has to allow for it, as ExpectNothingLeftIn does.
std::string TemporaryDirectoriesIn(const std::string& dir) {
  std::string out;
  for (const auto& e :
       fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".raw-disk-") || name.starts_with("baker-bake-") || name == "raw-disk.img")
      out += e.path().string() + "\n";
  }
  return out;
}

// Walks with error codes, so a missing directory or one that vanishes during the walk ends the
// search without throwing, and what was found so far is returned.
std::string BakeScratchIn(const std::string& dir) {
  std::string out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Skips the script's state and registry at the top level; a directory of the same name further
    // down is still searched. Recursion has to be switched off before the iterator moves on.
    if (it.depth() == 0 && (name == "state" || name == "registry")) {
      it.disable_recursion_pending();
      continue;
    }
    // The last pattern needs both the leading dot and the marker: .x.bake-1 is listed, x.bake-1 is
    // not.
    if (name.starts_with("tmp-") || name.ends_with("-final.tar") || name.starts_with("usr-erofs") ||
        (name.starts_with(".") && name.find(".bake-") != std::string::npos))
      out += it->path().string() + "\n";
  }
  return out;
}

// Makes the environment text that the wrapper from UseStandInBake reads. Both values go into
// single quotes, so neither may contain one.
std::string StreamsOfTheBake(const std::string& line, const std::string& status_file) {
  return "BAKE_STREAMS='" + line + "' BAKE_STATUS='" + status_file + "'";
}

// A status file that is missing or empty gives -1, which no exit status can equal.
int BakeStatusIn(const std::string& status_file) {
  const std::string s = Slurp(status_file);
  return s.empty() ? -1 : std::stoi(s);
}

// Processes may take a moment to end, so they are waited for first; mounts, loop devices and files
// are then looked at once. With kept set, the raw disk in the cache is the one leftover expected,
// and its absence fails as well.
void ExpectNothingLeftIn(const std::string& dir, bool kept) {
  EXPECT_TRUE(platform::testing::Eventually([&] { return ProcessesIn(dir).empty(); }))
      << ProcessesIn(dir);
  EXPECT_EQ(LoopDevicesAndMountsIn(dir), "");
  EXPECT_EQ(TemporaryDirectoriesIn(dir), kept ? dir + "/cache/raw-disk.img\n" : "");
  EXPECT_EQ(BakeScratchIn(dir), "");
  if (!kept) {
    EXPECT_TRUE(fs::is_empty(dir + "/cache")) << EntriesBelow(dir + "/cache");
  }
}

long long MillisecondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
      .count();
}

// Sorted because directory order is not fixed. Directories end in a slash, so a file and a
// directory of the same name give different texts.
std::string EntriesBelow(const fs::path& dir) {
  std::vector<std::string> entries;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    entries.push_back(fs::relative(it->path(), dir).string() + (it->is_directory() ? "/" : ""));
  std::sort(entries.begin(), entries.end());
  std::string out;
  for (const auto& e : entries) out += e + "\n";
  return out;
}

// Keyed by the path relative to dir, so two trees in different places compare equal when their
// files do. Directories do not appear.
std::map<std::string, std::string> SumsBelow(const fs::path& dir) {
  std::map<std::string, std::string> sums;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) sums[fs::relative(e.path(), dir).string()] = Sum(e.path());
  return sums;
}

// Returns the first reason why a bake cannot run here, or an empty text. SetUp turns a reason into
// a skipped test.
std::string BakeMissing() {
  if (::geteuid() != 0) return "needs root for the bake's mount namespace";
  if (auto why = internal::docker::testing::Missing(); !why.empty()) return why;
  if (RunShell("command -v docker-registry unshare mkfs.erofs mke2fs qemu-img xmllint").status != 0)
    return "needs docker-registry, util-linux, erofs-utils, e2fsprogs, qemu-utils and xmllint";
  return "";
}

void CheckOVA(const fs::path& dir, const fs::path& extract) {
  const fs::path ova = dir / (std::string(kName) + ".ova");
  const std::string vmdk = std::string(kName) + "-disk1.vmdk";
  // The listing is compared whole, so the order of the members counts and an additional one fails.
  EXPECT_EQ(Sh("tar -tf '" + ova.string() + "'"),
            std::string(kName) + ".ovf\n" + kName + ".mf\n" + vmdk + "\n");
  // The manifest is rebuilt from the files beside it and must match to the byte, with the
  // descriptor before the disk.
  EXPECT_EQ(Slurp(dir / (std::string(kName) + ".mf")),
            "SHA256(" + std::string(kName) + ".ovf)= " + Sum(dir / (std::string(kName) + ".ovf")) +
                "\nSHA256(" + vmdk + ")= " + Sum(dir / vmdk) + "\n");
  // The checksum file holds the bare hex digits, with no file name and no line end.
  EXPECT_EQ(Slurp(dir / (std::string(kName) + ".ova.sha256")), Sum(ova));
  Sh("xmllint --noout '" + (dir / (std::string(kName) + ".ovf")).string() + "'");
  fs::create_directories(extract);
  Sh("tar -xf '" + ova.string() + "' -C '" + extract.string() + "'");
  Sh("qemu-img check -f vmdk '" + (extract / vmdk).string() + "'");
  EXPECT_NE(Sh("qemu-img info -f vmdk '" + (extract / vmdk).string() + "'").find("streamOptimized"),
            std::string::npos);
  fs::remove_all(extract);
}

// Describes a disk as text, so that two images can be compared by content although their bytes
// differ. Each matched partition gives its name followed by a digest, and partitions other than
// the ESP also give a few header fields.
std::string DiskContent(const fs::path& vmdk, const fs::path& scratch) {
  fs::create_directories(scratch);
  const fs::path raw = scratch / "disk.raw";
  fs::remove(raw);
  Sh("qemu-img convert -f vmdk -O raw '" + vmdk.string() + "' '" + raw.string() + "'");
  static const std::regex part(
      R"re(start=\s*(\d+), size=\s*(\d+), type=([0-9A-F-]+),.*name="([^"]*)")re");
  constexpr char kESP[] = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
  std::string out;
  std::istringstream table(Sh("sfdisk -d '" + raw.string() + "'"));
  for (std::string l; std::getline(table, l);) {
    std::smatch m;
    if (!std::regex_search(l, m, part)) continue;
    // sfdisk counts in sectors of 512 bytes, while the tools below want bytes: a start of 2048
    // becomes 1048576.
    const std::string start = std::to_string(std::stoull(m[1]) * 512),
                      size = std::to_string(std::stoull(m[2]) * 512);
    out += m[4].str() + ": ";
    // The ESP is digested byte by byte, so a change in its layout shows even when its files are
    // the same. The flags make dd read skip and count as bytes, leaving bs as the transfer size.
    if (m[3] == kESP) {
      out += Sh("dd if='" + raw.string() + "' bs=1M iflag=skip_bytes,count_bytes skip=" + start +
                " count=" + size + " status=none | sha256sum");
      continue;
    }
    // The offset suffix lets the e2fsprogs tools open the file system inside the raw image, with
    // no loop device or mount.
    const std::string fs_at = "'" + raw.string() + "?offset=" + start + "'";
    const fs::path tree = scratch / "tree";
    fs::remove_all(tree);
    fs::create_directories(tree);
    Sh("debugfs -R 'rdump / " + tree.string() + "' " + fs_at + " 2>/dev/null");
    out += Sh("dumpe2fs -h " + fs_at +
              " 2>/dev/null | grep -E '^(Filesystem volume name|Filesystem UUID|Filesystem "
              "features):' | tr -s ' '");
    // Digests a sorted list of type, mode, owner, group, link target and path, followed by the
    // digests of the file contents. The C locale fixes the order. Times are not in the list, so
    // they do not affect the result.
    out += Sh("cd '" + tree.string() +
              "' && { find . -printf '%y %m %U %G %l %p\n' | LC_ALL=C sort; find . -type f -print0 "
              "| LC_ALL=C sort -z "
              "| xargs -0r sha256sum; } | sha256sum");
    fs::remove_all(tree);
  }
  fs::remove(raw);
  return out;
}

void BakeScriptTest::SetUp() {
  if (auto why = BakeMissing(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_FALSE(work_->path().empty());
  ASSERT_FALSE(programs_dir_.path().empty());
  registry_ = std::make_unique<platform::oci::testing::RegistryProcess>(
      platform::oci::testing::RegistryProcess::Options{});
  ASSERT_EQ(registry_->failure(), "");
  // The host text ends in the port, so what follows its last colon is kept for the commands and
  // for telling this registry from others.
  port_ = registry_->Host().substr(registry_->Host().rfind(':') + 1);
  const fs::path bin = fs::path(programs_dir_.path()) / "bin";
  fs::create_directories(bin / "stub-images");
  // The programs are links, so a test can replace one in its own directory without touching the
  // build.
  for (const char* program : {"darivarura-razurer", "vmdk-convert"})
    fs::create_symlink(fs::path(OZV_BINARY_DIR) / "bin" / program, bin / program);
  // The first push to the test's registry, for one OS, is the real one; what it printed is kept,
  // and every later bake of the test is given the same references, pushed no more. A push to
  // another registry (the script's own) is the real one every time.
  std::ofstream(bin / "bake_stub_images")
      << "#!/bin/bash\n"
         "real='" OZV_BINARY_DIR "/bin/bake_stub_images'\n"
         "[ \"${1:-}\" = push ] && [ \"${2:-}\" = 127.0.0.1:" +
             port_ + " ] || exec \"$real\" \"$@\"\n"
         "kept=\"$(dirname \"$0\")/stub-images/${3:-lumora}\"\n"
         "[ -s \"$kept\" ] && exec cat \"$kept\"\n"
         "\"$real\" \"$@\" >\"$kept.new\" || exit\n"
         "mv \"$kept.new\" \"$kept\" && exec cat \"$kept\"\n";
  // The stream above is a temporary that closes at the end of its statement, so the script is
  // complete before it becomes executable.
  fs::permissions(bin / "bake_stub_images",
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  // From here on the script is told that this directory is the build directory, and so finds the
  // links and wrappers.
  build_dir_ = programs_dir_.path();
}

void BakeScriptTest::TearDown() {
  if (IsSkipped()) return;
  // Runs before the failure check, so that a changed stub image also keeps the working directory.
  CheckStubImages();
  if (HasFailure() && !work_->path().empty())
    ADD_FAILURE() << "the working directory of the failed test is kept: " << work_->Keep();
}

// Replaces the working directory, and the earlier one is destroyed with its object. Command reads
// the path at each call, so text built before this still names the old place.
void BakeScriptTest::WorkUnder(const std::string& parent) {
  work_.emplace("bake-script", parent);
  ASSERT_FALSE(work_->path().empty()) << parent;
}

// Compares what the pushed references resolve to now with what they resolved to at the first look.
// The kept lists exist once a bake has pushed, so an earlier call finds nothing to check.
void BakeScriptTest::CheckStubImages() {
  const fs::path kept = fs::path(build_dir_) / "bin" / "stub-images";
  std::error_code ec;
  if (!fs::is_directory(kept, ec)) return;
  platform::oci::RegistryClient client(platform::oci::ClientOptions{});
  for (const auto& file : fs::directory_iterator(kept, ec)) {
    // Such a file holds the output of a push that did not finish and was not moved into place.
    if (file.path().extension() == ".new") continue;
    std::istringstream lines(Slurp(file.path()));
    for (std::string line; std::getline(lines, line);) {
      // Takes what follows the first equals sign. Without one, find gives npos, adding 1 wraps to
      // 0, and the whole line is tried as a reference.
      const std::string ref = line.substr(line.find('=') + 1);
      auto parsed = platform::oci::ParseReference(ref);
      if (!parsed) continue;
      // A registry of the script's own is gone with it; only the test's own is looked into.
      if (!ref.starts_with("127.0.0.1:" + port_ + "/")) continue;
      auto now = client.Resolve(*parsed);
      // A failed lookup is recorded as text as well, so an image that disappears later differs
      // from its first digest and fails.
      const std::string digest = now ? now->digest : "nothing (" + now.error().Message() + ")";
      // emplace leaves an existing entry alone, so first still holds the digest of the first look.
      auto [first, new_ref] = stub_digests_.emplace(ref, digest);
      EXPECT_EQ(first->second, digest) << "the stub image changed under the test: " << ref;
    }
  }
}

std::string BakeScriptTest::BakeCommand(const std::string& output, const std::string& env,
                                        const std::string& args) const {
  return "cd '" + work_->path() + "' && " + Command(output, env, args);
}

// The caller's env comes first, so on a repeated name the fixed assignments after it win. The
// launcher stands between the assignments and the script, where exec or env still passes them on.
// output is not quoted and is read by the shell.
std::string BakeScriptTest::Command(const std::string& output, const std::string& env,
                                    const std::string& args, const std::string& launcher) const {
  return env + " OZV_BUILD_DIR='" + build_dir_ + "' BAKE_WORK='" + work_->path() +
         "' BAKE_OUTPUT=" + output + " BAKE_REGISTRY=127.0.0.1:" + port_ + " XDG_DATA_HOME='" +
         work_->path() + "/state' SOURCE_DATE_EPOCH=1767225600 " + launcher +
         "'" OZV_SOURCE_DIR "/scripts/bake' " + args;
}

// Starts the bake in the background, tries the shell condition ready up to 1200 times at 50 ms,
// about a minute, and then signals the script or, with to_bake, the bake process. In both cases it
// waits for the script, so status and time are the script's. SIGINT needs the launcher because a
// shell without job control starts background jobs with it ignored.
BakeScriptTest::Stopped BakeScriptTest::BakeAndSignal(const std::string& output,
                                                      const std::string& ready, int sig,
                                                      bool to_bake, const std::string& env,
                                                      const std::string& args) {
  const std::string w = work_->path();
  // A signal other than the three named here is sent as TERM.
  const std::string name = sig == SIGINT    ? "INT"
                           : sig == SIGKILL ? "KILL"
                           : sig == SIGHUP  ? "HUP"
                                            : "TERM";
  // The bake, found by its working directory (the script's own is the one it was started in).
  const std::string bake_pid =
      "$(for d in /proc/[0-9]*; do [ \"$(readlink $d/cwd)\" = '" + w +
      "' ] && tr '\\0' ' ' <$d/cmdline | grep -q '^darivarura-razurer bake ' && "
      "echo ${d#/proc/}; done 2>/dev/null)";
  // The log is emptied before the bake starts, not by the background job's redirection, which
  // a loaded machine may make only after the first look for the moment: that look would find it
  // in the log of the bake before. The bake is looked for until it is there; a signal that finds
  // no process fails the row instead of letting the bake run to its end.
  auto r = platform::testing::RunShell(
      "cd '" + w + "' || exit 9; : >log; " +
      Command(output, env, args, sig == SIGINT ? "env --default-signal=INT " : "") +
      " >>log 2>&1 & p=$!; for i in $(seq 1200); do " + ready +
      " && break; sleep 0.05; done; t=$p; " +
      (to_bake ? "t=; for i in $(seq 100); do t=" + bake_pid +
                     "; [ -n \"$t\" ] && break; sleep 0.05; done; "
               : "") +
      "s=$(date +%s%N); kill -" + name +
      " $t || { echo no bake to signal; kill -TERM $p; }; wait $p; echo status=$? ms=$((($(date "
      "+%s%N) - s) / 1000000))");
  log_ = Slurp(w + "/log");
  CheckStubImages();
  Stopped out;
  const auto at = r.output.find("status=");
  // Without a status line the shell gave up early, and the caller gets the default Stopped.
  if (at == std::string::npos) return out;
  std::istringstream fields(r.output.substr(at));
  std::string status, ms;
  fields >> status >> ms;
  // Cuts the labels off: "status=143 ms=250" gives 143, which is 128 plus SIGTERM's 15, and 250
  // milliseconds.
  out.status = std::stoi(status.substr(7));
  out.after_signal = std::chrono::milliseconds(std::stol(ms.substr(3)));
  return out;
}

// With SLOW_CONVERT set, the wrapper holds before converting, for 3 seconds by default. The hold
// is a read with a timeout, a shell builtin, so no sleep process is left when the wrapper is
// killed. SLOW_TAIL lengthens the finished file by that much; with neither set, the real converter
// simply takes over.
void BakeScriptTest::UseSlowConverter() {
  const fs::path bin = fs::path(build_dir_) / "bin";
  // Removes the link first; opening it for writing would follow it and overwrite the real program.
  fs::remove(bin / "vmdk-convert");
  std::ofstream(bin / "vmdk-convert")
      << "#!/bin/bash\n"
         // The hold is armed (a FIFO of this run's own, which nothing writes) before the marker
         // says that the converter holds: a row that signals at the marker always finds it
         // holding, and a converter stopped while arming leaves nothing that disarms the next.
         "if [ -n \"${SLOW_CONVERT:-}\" ]; then\n"
         "  f=\"$SLOW_CONVERT.$$.fifo\"\n"
         "  mkfifo \"$f\" && exec 3<>\"$f\" && rm \"$f\" || exit 1\n"
         "  " << platform::testing::ShellWriteWhole("$$", "\"$SLOW_CONVERT\"") << "\n"
         "  read -r -t \"${SLOW_CONVERT_SECONDS:-3}\" -u 3 || :\n"
         "fi\n"
         "[ -n \"${SLOW_TAIL:-}\" ] || exec '" OZV_BINARY_DIR
         "/bin/vmdk-convert' \"$@\"\n"
         "'" OZV_BINARY_DIR
         "/bin/vmdk-convert' \"$@\" && exec truncate -s +\"$SLOW_TAIL\" \"$2\"\n";
  fs::permissions(bin / "vmdk-convert",
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
}

// With BAKE_STREAMS set, the wrapper runs that line in bash, where "$@" stands for the real
// program and its arguments. It passes INT, TERM and HUP on to that shell. A trapped signal makes
// wait return early, so it waits again until the process is gone, then writes the status to
// BAKE_STATUS and exits with it.
void BakeScriptTest::UseStandInBake() {
  const fs::path bin = fs::path(build_dir_) / "bin";
  // As in UseSlowConverter, the link must go before the file is written.
  fs::remove(bin / "darivarura-razurer");
  std::ofstream(bin / "darivarura-razurer")
      << "#!/bin/bash\n"
         "real='" OZV_BINARY_DIR "/bin/darivarura-razurer'\n"
         "[ -n \"${BAKE_STREAMS:-}\" ] || exec \"$real\" \"$@\"\n"
         // A background job's standard input would be /dev/null, and its SIGINT ignored: the bake
         // gets both as the stand-in had them.
         "as_given=env\n"
         "(( 0x$(awk '/^SigIgn:/ {print $2}' /proc/$$/status) & 2 )) || as_given='env --default-signal=INT'\n"
         "for s in INT TERM HUP; do trap \"kill -$s \\$p 2>/dev/null\" $s; done\n"
         "$as_given bash -c \"$BAKE_STREAMS\" bake \"$real\" \"$@\" <&0 &\n"
         "p=$!\n"
         "while :; do wait $p && s=0 || s=$?; kill -0 $p 2>/dev/null || break; done\n"
         << platform::testing::ShellWriteWhole("$s", "\"$BAKE_STATUS\"") << "\n"
         << "exit $s\n";
  fs::permissions(bin / "darivarura-razurer",
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
}

// Runs the script on a pseudo-terminal of its own and closes the terminal once close_at accepts
// the output so far, which hangs up on the script. If the terminal cannot be set up, or the script
// has to be killed, the status keeps its default.
BakeScriptTest::OnTerminal BakeScriptTest::BakeOnTerminal(
    const std::string& output, const std::function<bool(const std::string&)>& close_at,
    const std::string& env, const std::string& args) {
  using Clock = std::chrono::steady_clock;
  OnTerminal out;
  log_.clear();
  arrivals_.clear();
  // O_NOCTTY keeps the terminal from becoming the test's own, and O_CLOEXEC keeps the descriptor
  // out of the script.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return out;
  int slave = -1;
  if (::grantpt(master) == 0 && ::unlockpt(master) == 0)
    if (const char* name = ::ptsname(master))
      slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    ::close(master);
    return out;
  }
  // The script is the session's leader, as a login shell's command is the one its terminal
  // hangs up on.
  const std::string cmd = "cd '" + work_->path() + "' && " + Command(output, env, args, "exec ");
  // The command text is built before the fork, so the child makes nothing but plain system calls
  // before it execs.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A process can take a controlling terminal only as leader of a session that has none, so
    // setsid comes first.
    if (::setsid() < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0) ::_exit(126);
    for (int fd = 0; fd <= 2; ++fd) ::dup2(slave, fd);
    ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(slave);
  if (pid < 0) {
    ::close(master);
    return out;
  }
  int st = 0;
  bool ended = false;
  const auto until = Clock::now() + std::chrono::minutes(10);
  std::string line;
  while (!ended && Clock::now() < until) {
    pollfd p{master, POLLIN, 0};
    // The timeout of 100 ms lets close_at and the check for the script's end run while nothing is
    // printed.
    if (::poll(&p, 1, 100) > 0) {
      char buf[8192];
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Every descriptor of the terminal's other side is closed: the script has ended.
        ended = ::waitpid(pid, &st, 0) == pid;
        break;
      }
      for (ssize_t i = 0; i < n; ++i) {
        // The terminal turns each line end into a carriage return and a newline; dropping the
        // former gives the log the same form as one read from a pipe.
        if (buf[i] == '\r') continue;
        log_ += buf[i];
        line += buf[i];
        // A read may end in the middle of a line, so line is carried over and timed when its
        // newline arrives.
        if (buf[i] == '\n') {
          arrivals_.emplace_back(Clock::now(), line);
          line.clear();
        }
      }
    }
    if (close_at(log_)) {
      out.closed = true;
      break;
    }
    ended = ::waitpid(pid, &st, WNOHANG) == pid;
  }
  ::close(master);
  // Closing the master sends the hangup. The script then gets five minutes to clean up, looked at
  // every 20 ms.
  for (const auto wait_until = Clock::now() + std::chrono::minutes(5);
       !ended && Clock::now() < wait_until;)
    if (!(ended = ::waitpid(pid, &st, WNOHANG) == pid)) ::usleep(20000);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
    return out;
  }
  // Follows the shell's convention: an exit status as it is, and 128 plus the number for a signal,
  // so a script ended by SIGHUP gives 129.
  out.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  CheckStubImages();
  return out;
}

// Runs a bake to its end and returns the exit status, or -1 when the shell could not be started or
// was ended by a signal.
int BakeScriptTest::Bake(const std::string& output, const std::string& env,
                         const std::string& args) {
  const std::string cmd = BakeCommand(output, env, args);
  // Read as it comes, each line with the time it arrived.
  log_.clear();
  arrivals_.clear();
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[8192];
  // fgets stops at a newline or a full buffer, so a line longer than 8191 characters makes several
  // arrivals.
  while (std::fgets(buf, sizeof buf, p)) {
    log_ += buf;
    arrivals_.emplace_back(std::chrono::steady_clock::now(), buf);
  }
  const int st = ::pclose(p);
  CheckStubImages();
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Gives the time of the first line that contains the text. Arrivals are recorded by Bake and
// BakeOnTerminal; BakeAndSignal replaces the log but leaves them as they were.
std::optional<std::chrono::steady_clock::time_point> BakeScriptTest::Arrived(
    const std::string& text) const {
  for (const auto& [when, line] : arrivals_)
    if (line.find(text) != std::string::npos) return when;
  return std::nullopt;
}

}  // namespace bench::bake
