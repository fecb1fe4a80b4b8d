#pragma once
// What the bake tests of this folder share: scripts/bake run for real on a scratch working
// directory (its registry, stub images and engine state inside it), and the checks of the state a
// bake leaves: the OVA's package checks, and no process, loop device, mount or temporary folder
// left below the working directory.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

class BakeScriptTest : public ::testing::Test {
 protected:
  void SetUp() override;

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

  /// When the first line holding text arrived.
  std::optional<std::chrono::steady_clock::time_point> Arrived(const std::string& text) const;

  void CheckOVA(const std::filesystem::path& dir) {
    bake::CheckOVA(dir, std::filesystem::path(work_.path()) / "extract");
  }

  /// The settings and scripts/bake (started through launcher, a command prefix), to run in the
  /// working directory.
  std::string Command(const std::string& output, const std::string& env, const std::string& args,
                      const std::string& launcher = "") const;

  platform::testing::TempDir work_{"bake-script"};
  std::string build_dir_ = OZV_BINARY_DIR;
  std::string port_;
  std::string log_;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> arrivals_;
};

}  // namespace bench::bake
