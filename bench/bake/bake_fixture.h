#pragma once
// What the bake tests of this folder share: scripts/bake run for real on a scratch working
// directory (its registry, stub images and engine state inside it), and the checks of the state a
// bake leaves: the OVA's package checks, and no process, loop device, mount or temporary folder
// left below the working directory.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/oci/testutil.h"
#include "platform/testing/signals.h"
#include "platform/testing/testing.h"

namespace bench::bake {

inline constexpr char kName[] = "lumora-immutable-5-amd64-v1.36.0-rel.1";

/// The whole file, or "" when it cannot be read.
std::string Slurp(const std::filesystem::path& p);

/// Runs cmd through sh, expecting status 0; returns what it printed.
std::string Sh(const std::string& cmd);

/// The SHA-256 of a file in lower-case hexadecimal.
std::string Sum(const std::filesystem::path& p);

/// RUN steps of plain progress that ran (ended "DONE" or "ERROR" rather than "CACHED").
int RunStepsRun(const std::string& progress);

/// Processes whose working directory is dir or below it, with their command lines.
std::string ProcessesIn(const std::string& dir);

/// Loop devices whose backing file lies below dir, and mounts of this namespace below dir.
std::string LoopDevicesAndMountsIn(const std::string& dir);

/// Working and temporary directories of a bake left below dir.
std::string TemporaryDirectoriesIn(const std::string& dir);

/// What a bake that has ended left of its own scratch below dir, its working directory, one path
/// a line: a staging folder beside an artefacts folder (".<name>.bake-…"), the Kubernetes
/// layer's copy ("tmp-…") and the OS tree's archives ("lumora-final.tar", another system's
/// "…-final.tar", "usr-erofs…"). The engine's state and the registry's data ("state",
/// "registry") are not looked into: the images' own files are there.
std::string BakeScratchIn(const std::string& dir);

/// The settings that send a bake's standard streams where the shell line `line` does ("$@" being
/// the bake; through the stand-in of BakeScriptTest::UseStandInBake) and have the bake's own
/// status written to status_file.
std::string StreamsOfTheBake(const std::string& line, const std::string& status_file);

/// The bake's own status that the stand-in wrote to status_file; -1 when none.
int BakeStatusIn(const std::string& status_file);

/// Checks that a bake that has ended left nothing of its own below its working directory dir: no
/// process, loop device or mount, no temporary folder but the kept raw disk (with kept), no
/// scratch of its stages, and (without kept) an empty cache folder.
void ExpectNothingLeftIn(const std::string& dir, bool kept);

/// Milliseconds from t until now.
long long MillisecondsSince(std::chrono::steady_clock::time_point t);

/// Every entry below dir as a path relative to it, sorted, a folder's with a trailing "/"; ""
/// when dir is empty or missing.
std::string EntriesBelow(const std::filesystem::path& dir);

/// The SHA-256 of every regular file below dir, by path relative to it.
std::map<std::string, std::string> SumsBelow(const std::filesystem::path& dir);

/// What must be equal in the disks of two bakes of one configuration, one line per partition:
/// the bytes of the EFI system partition and, of the others, the file system's label, UUID and
/// features and its file tree (types, modes, owners, link targets, file contents). The GPT's
/// unique GUIDs and what the file-system tools draw at random (a directory hash seed) are left
/// out. scratch is a folder the disk may be converted into.
std::string DiskContent(const std::filesystem::path& vmdk, const std::filesystem::path& scratch);

/// Why the bakes of this folder cannot run here ("" when they can): root, runc, the registry and
/// the file-system tools.
std::string BakeMissing();

/// The OVA of dir (named kName) passes the package checks: members in order, manifest lines and
/// checksum file recomputed, a well-formed descriptor and a sound stream-optimised disk; scratch
/// is a folder the disk may be extracted into.
void CheckOVA(const std::filesystem::path& dir, const std::filesystem::path& scratch);

/// Bakes through scripts/bake on a working directory of the test's own, with the stub images in
/// a registry of the test's own, on one port for as long as the test runs (the image references,
/// and so the engine's cache keys, are the same in every bake of a test; a port let go between
/// them could be taken by another program, whose images the next bake would push to and pull).
/// The stub images are pushed by the first bake that asks for them and stay as they are for the
/// test's whole life: a later bake names the same ones, whatever the host's files (which the
/// images copy) are by then, and a bake after which the registry holds others fails the test
/// ("the stub image changed under the test"). A test that fails keeps its working directory and
/// names it in a failure of its own.
class BakeScriptTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  /// Runs scripts/bake into output, with env (assignments) added and args passed on to the bake;
  /// returns its status and keeps what it printed in log_.
  int Bake(const std::string& output, const std::string& env = "", const std::string& args = "");
  /// The shell command line Bake runs.
  std::string BakeCommand(const std::string& output, const std::string& env = "",
                          const std::string& args = "") const;

  /// A bake stopped by a signal: the script's status, and how long it ran on after the signal.
  struct Stopped {
    int status = -1;
    std::chrono::milliseconds after_signal{0};
  };
  /// Runs scripts/bake as Bake does and, once the shell test ready holds (such as `grep -q … log`
  /// on its output, in the file "log" of the working directory), sends sig to the script, or with
  /// to_bake to the bake process itself; keeps what it printed in log_. A run sent SIGINT starts
  /// with SIGINT at its default action (a script's background job, as this one is, has it
  /// ignored); any other keeps it ignored.
  Stopped BakeAndSignal(const std::string& output, const std::string& ready, int sig, bool to_bake,
                        const std::string& env = "", const std::string& args = "");

  /// Bakes from now on with a vmdk-convert stand-in before the real one: with SLOW_CONVERT set to
  /// a path it writes its process id there and holds the conversion for SLOW_CONVERT_SECONDS (3
  /// when unset; no child process meanwhile) before it runs the real one; with SLOW_TAIL it grows
  /// the VMDK the real one made by that many bytes (holes), so that the OVA writer has a large
  /// file to hash and copy.
  void UseSlowConverter();

  /// Bakes from now on through a stand-in for the plug-in: with BAKE_STREAMS set to a shell line
  /// (bash) that runs "$@", the real plug-in and its arguments, it runs that line instead, passes
  /// INT, TERM and HUP on to it, and writes the status it ended with to the file BAKE_STATUS; so
  /// a row sends the bake's standard streams where a user's shell would, and learns the bake's
  /// own status behind scripts/bake. Without BAKE_STREAMS it is the real plug-in.
  void UseStandInBake();

  /// A bake on a terminal that is closed under it: scripts/bake run as Bake does, as the
  /// controlling process of a session of its own whose terminal is a pseudo-terminal holding its
  /// standard input, output and error. What the terminal shows is kept in log_ (its line ends as
  /// "\n") until close_at holds on it; then the terminal's master side is closed, as when a
  /// terminal window is closed or an SSH connection drops.
  struct OnTerminal {
    int status = -1;      ///< the script's; -1 when it did not end within 5 minutes of the close
    bool closed = false;  ///< the terminal was closed while the script ran
  };
  OnTerminal BakeOnTerminal(const std::string& output,
                            const std::function<bool(const std::string&)>& close_at,
                            const std::string& env = "", const std::string& args = "");

  /// When the first line holding text arrived.
  std::optional<std::chrono::steady_clock::time_point> Arrived(const std::string& text) const;

  void CheckOVA(const std::filesystem::path& dir) {
    bake::CheckOVA(dir, std::filesystem::path(work_->path()) / "extract");
  }

  /// The settings and scripts/bake (started through launcher, a command prefix), to run in the
  /// working directory.
  std::string Command(const std::string& output, const std::string& env, const std::string& args,
                      const std::string& launcher = "") const;

  /// From now on bakes in a new working directory under parent (the one before is removed), with
  /// the programs and stub images of the one before.
  void WorkUnder(const std::string& parent);

  /// Fails the test when a stub image that an earlier bake was given is another now.
  void CheckStubImages();

  std::optional<platform::testing::TempDir> work_{std::in_place, "bake-script"};
  /// The build directory the bakes take their programs from: the build's own through links, and
  /// the stub images' stand-in (and the other stand-ins a test asks for).
  std::string build_dir_;
  std::unique_ptr<platform::oci::testing::RegistryProcess> registry_;
  std::string port_;  ///< the registry's
  std::string log_;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> arrivals_;
  std::map<std::string, std::string> stub_digests_;  ///< reference -> the digest it first named
  platform::testing::TempDir programs_dir_{"bake-programs"};
  /// The bakes start with the stop signals at their default action, as from a terminal, whether
  /// or not the test program runs as a background job.
  platform::testing::DefaultStopSignals stop_signals_;
};

}  // namespace bench::bake
