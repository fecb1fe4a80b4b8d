/*
 * Supplies the pieces that disk assembly tests use in place of a real bake. Request builds the
 * input, while the factory and baker record each call in a shared script and run its optional
 * callback. Other helpers write a small root tree or ready partition images for a bake to leave
 * behind. The rest observe results from outside: text files, filesystem tags, remaining mounts and
 * loop devices, and what an unprivileged process can see.
 */
#include "internal/disk/testing/standin.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "pkg/cmd/cmd.h"
#include "pkg/file/file.h"
#include "pkg/file/path.h"

namespace internal::disk::testing {

namespace errors = platform::errors;
using pkg::file::Join;

namespace {

// Creates the parent directories first, so callers can name deep paths in a fresh tree without
// preparing them.
errors::Status Write(const std::string& path, const std::string& text, uint32_t mode = 0644) {
  if (auto st = pkg::file::MkdirAll(pkg::file::Dir(path), 0755); !st) return st;
  return pkg::file::WriteRegularFile(path, text, mode);
}

errors::Status Link(const std::string& target, const std::string& path) {
  if (::symlink(target.c_str(), path.c_str()) != 0)
    return errors::Fail(errors::Errorf("symlink {}: {}", path, std::strerror(errno)));
  return {};
}

// The command's output is dropped; a failure carries the program name and the error.
errors::Status Run(const std::string& program, const std::vector<std::string>& args) {
  auto out = pkg::cmd::CombinedOutput(platform::context::Context::Background(), program, args);
  if (!out) return errors::Fail(errors::Errorf("{}: {}", program, out.error()));
  return {};
}

// Truncating upwards sets the size without writing data, so a large image takes almost no disk
// space. Any earlier content is lost through O_TRUNC.
errors::Status Sparse(const std::string& path, uint64_t bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
    if (fd >= 0) ::close(fd);
    return errors::Fail(errors::Errorf("size {}: {}", path, std::strerror(errno)));
  }
  ::close(fd);
  return {};
}


// A scratch directory that goes with everything in it.
class Scratch {
 public:
  explicit Scratch(const std::string& parent) {
    // mkdtemp rewrites the X characters in place, which is why the template is a mutable string.
    // On failure path_ stays empty; callers must check for that, and the destructor then removes
    // nothing.
    std::string tmpl = Join(parent, ".standin-XXXXXX");
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~Scratch() {
    if (!path_.empty()) (void)pkg::file::RemoveAll(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

assembly::DiskAssembleSpecs Request(const std::string& os, const std::string& layout, int64_t size_bytes,
                                    std::vector<std::string> kernel_parameters) {
  assembly::DiskAssembleSpecs r;
  r.DiskOutputPath = kRawDisk;
  r.DiskSizeBytes = size_bytes;
  r.OSName = os;
  r.PartitionLayout = layout;
  // An empty list leaves the default kernel parameters of the request untouched.
  if (!kernel_parameters.empty()) r.GRUBConfig.KernelParameters = std::move(kernel_parameters);
  // The old value is copied into a string because setenv may invalidate the pointer from getenv.
  // The derivation runs under a fixed epoch, so its result does not depend on the caller's
  // environment, which is then restored, or unset if it had no value.
  const char* old = std::getenv("SOURCE_DATE_EPOCH");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("SOURCE_DATE_EPOCH", "1700000000", 1);
  r.Reproducible = assembly::DeriveReproducibleConfig(r);
  if (saved)
    ::setenv("SOURCE_DATE_EPOCH", saved->c_str(), 1);
  else
    ::unsetenv("SOURCE_DATE_EPOCH");
  return r;
}

// Reads through the stream to its end and does not rely on the file size, so it also works for
// /proc and /sys entries. A file that cannot be opened reads as an empty string.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The call and its options are recorded before the callback runs, so a test can inspect them even
// when the callback fails. Without a callback the bake succeeds and does nothing.
errors::Status StandInBaker::Bake(const platform::context::Context&, const pkg::types::AnyBakeSpecs&,
                                  bakery::BakeOpts opts) {
  script_->calls.push_back("bake");
  script_->received = opts;
  if (!script_->bake) return {};
  return script_->bake(opts);
}

errors::Status StandInBaker::ValidateSpecs(const pkg::types::AnyBakeSpecs&) const {
  script_->calls.push_back("validate");
  if (script_->fail_validate) return errors::Fail(errors::New(*script_->fail_validate));
  return {};
}

// The new baker gets the same script, so create, validate and bake entries land in one list in
// call order. The create entry is added even when creation is set to fail.
errors::Result<std::unique_ptr<bakery::Baker>> StandInFactory::CreateBaker(const pkg::types::AnyBakeSpecs& spec) const {
  script_->calls.push_back("create " + spec.OS().Name);
  if (script_->fail_create) return errors::Fail(errors::New(*script_->fail_create));
  return std::unique_ptr<bakery::Baker>(std::make_unique<StandInBaker>(script_));
}

// Fills dir with a minimal root tree, stopping at the first error. symlink refuses an existing
// path, so dir must not already hold such a tree.
errors::Status WriteTree(const std::string& dir, uint64_t big_bytes) {
  // A busybox shell, and boot tools that append their argument vectors to /calls.
  if (auto st = pkg::file::MkdirAll(Join(dir, "usr/bin"), 0755); !st) return st;
  if (auto st = Run("cp", {"/bin/busybox", Join(dir, "usr/bin/busybox")}); !st) return st;
  // The targets are relative, so the links still resolve when dir becomes the root directory.
  for (const char* tool : {"sh", "sed", "cat", "printf", "echo", "basename"})
    if (auto st = Link("busybox", Join(dir, std::string("usr/bin/") + tool)); !st) return st;
  if (auto st = Link("usr/bin", Join(dir, "bin")); !st) return st;
  // Each call adds one line, the tool's name and then every argument behind a bar: mount -t proc
  // proc /proc logs "mount|-t|proc|proc|/proc". Arguments containing spaces therefore stay
  // distinguishable.
  const std::string logger =
      "#!/bin/sh\n{ printf '%s' \"$(basename \"$0\")\"; for a in \"$@\"; do printf '|%s' \"$a\"; done; printf '\\n'; }"
      " >> /calls\n";
  for (const char* tool : {"mount", "dracut", "grub2-mkconfig", "lsblk", "mkinitrd", "grub-install", "grub-mkconfig",
                           "update-initramfs"})
    if (auto st = Write(Join(dir, std::string("usr/bin/") + tool), logger, 0755); !st) return st;
  if (auto st = Write(Join(dir, "usr/local/bin/mk-setup-grub.sh"), logger, 0755); !st) return st;
  // Whatever the arguments, this prints /rpm-output, so a test can change the answer by rewriting
  // that file.
  if (auto st = Write(Join(dir, "usr/bin/rpm"), "#!/bin/sh\ncat /rpm-output\n", 0755); !st) return st;
  if (auto st = Write(Join(dir, "rpm-output"), "kernel-core-5.14.0-427.el9.x86_64\n"); !st) return st;
  // Written without execute permission, unlike the other tools.
  if (auto st = Write(Join(dir, "usr/bin/goss"), "#!/bin/sh\n", 0644); !st) return st;
  if (auto st = Write(Join(dir, "usr/lib/lib.so"), "library\n"); !st) return st;
  if (auto st = Write(Join(dir, "usr/share/marker.txt"), kUsrMarker); !st) return st;
  std::string big;
  // Adds whole marker lines while they fit, then pads to exactly big_bytes. With a 10-byte marker
  // and big_bytes of 25, two lines take 22 bytes and three '#' follow.
  for (std::size_t n = std::strlen(kUsrMarker); big.size() + n + 1 <= big_bytes;) big += std::string(kUsrMarker) + "\n";
  big.resize(big_bytes, '#');
  if (auto st = Write(Join(dir, "usr/share/big.bin"), big); !st) return st;
  if (auto st = Write(Join(dir, "etc/os-release"), "ID=standin\n"); !st) return st;
  if (auto st = Write(Join(dir, "etc/resolv.conf"), "nameserver 192.0.2.1\n"); !st) return st;
  if (auto st = Write(Join(dir, "boot/vmlinuz"), "kernel\n"); !st) return st;
  if (auto st = Write(Join(dir, "boot/loader/entries/a.conf"), "linux /boot/vmlinuz\n"); !st) return st;
  if (auto st = pkg::file::MkdirAll(Join(dir, "boot/efi/EFI/redhat"), 0755); !st) return st;
  for (const char* point : {"dev", "sys", "proc"})
    if (auto st = pkg::file::MkdirAll(Join(dir, point), 0755); !st) return st;
  return {};
}

// Leaves an esp directory plus boot.img, root.img and, for an immutable plan, usr.img in
// PartitionsDir. The filesystems are filled from directories by their mkfs tools, so nothing has
// to be mounted.
errors::Status WritePartitionImages(const bakery::BakeOpts& opts) {
  if (!opts.Partitions) return errors::Fail(errors::New("stand-in bake: no partition plan"));
  const auto& plan = *opts.Partitions;
  const std::string& dir = opts.PartitionsDir;
  if (auto st = pkg::file::MkdirAll(dir, 0755); !st) return st;
  // Holds the source trees and is removed on every return below, so only the results stay in dir.
  Scratch scratch(dir);
  if (scratch.path().empty()) return errors::Fail(errors::New("stand-in bake: no scratch directory"));
  const std::string boot_uuid = opts.RootlessGRUB ? opts.RootlessGRUB->BootUUID : plan.BootUUID;

  if (auto st = Write(Join(dir, "esp/EFI/BOOT/BOOTX64.EFI"), "MZ stand-in loader\n"); !st) return st;
  if (auto st = Write(Join(dir, "esp/EFI/" + plan.OSName + "/grub.cfg"), "search --fs-uuid " + boot_uuid + "\n"); !st)
    return st;

  const std::string boot_tree = Join(scratch.path(), "boot");
  if (auto st = Write(Join(boot_tree, "grub/grub.cfg"), "set root=" + plan.BootUUID + "\n"); !st) return st;
  if (auto st = Run("mke2fs", {"-q", "-F", "-t", "ext4", "-U", plan.BootUUID, "-L", "Boot", "-d", boot_tree,
                               Join(dir, "boot.img"), "32M"});
      !st)
    return st;

  const std::string root_tree = Join(scratch.path(), "root");
  if (auto st = Write(Join(root_tree, "etc/fstab"), opts.RootlessGRUB ? opts.RootlessGRUB->Fstab : ""); !st) return st;
  // mkfs.xfs takes its size from the file, so the file is first extended to 320 << 20 = 335544320
  // bytes. root_tree is copied only into the ext4 variant; the Xfs image holds no files.
  if (plan.RootFilesystem == "Xfs") {
    if (auto st = Sparse(Join(dir, "root.img"), 320u << 20); !st) return st;
    if (auto st = Run("mkfs.xfs", {"-q", "-f", "-L", "Root", "-m", "uuid=" + plan.RootUUID, Join(dir, "root.img")}); !st)
      return st;
  } else if (auto st = Run("mke2fs", {"-q", "-F", "-t", "ext4", "-U", plan.RootUUID, "-L", "Root", "-d", root_tree,
                                      Join(dir, "root.img"), "64M"});
             !st) {
    return st;
  }

  if (plan.Immutable) {
    const std::string usr_tree = Join(scratch.path(), "usr");
    if (auto st = Write(Join(usr_tree, "share/marker.txt"), kUsrMarker); !st) return st;
    // Any filesystem name other than "Erofs" falls through to ext4. The option -T0 gives all files
    // the same timestamp, so it does not vary between runs.
    if (plan.UsrFilesystem == "Erofs") {
      if (auto st = Run("mkfs.erofs", {"-U" + plan.UsrUUID, "-T0", Join(dir, "usr.img"), usr_tree}); !st)
        return st;
    } else if (auto st = Run("mke2fs", {"-q", "-F", "-t", "ext4", "-U", plan.UsrUUID, "-L", "Usr", "-d", usr_tree,
                                        Join(dir, "usr.img"), "32M"});
               !st) {
      return st;
    }
  }
  return {};
}

// The paths are relative, so the working directory decides where the tree goes. The Erofs image is
// made from mount/usr and so must come after WriteTree.
errors::Status UnpackIntoMount(const bakery::BakeOpts& opts) {
  if (auto st = WriteTree("mount"); !st) return st;
  if (!opts.UsrFilesystemErofs) return {};
  if (auto st = pkg::file::MkdirAll("usr-erofs", 0755); !st) return st;
  return Run("mkfs.erofs", {"-T0", "usr-erofs/usr.erofs", "mount/usr"});
}

// Runs fn in a forked child under id 65534 and returns its string through a pipe. Changes fn makes
// in memory stay in the child. The child leaves with _exit, so exit handlers and buffers inherited
// from the parent do not run or flush twice.
std::string RunUnprivileged(const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    std::string answer;
    // Groups go first and the user id last, because a process that has given up root may no longer
    // change its groups. Setting the saved ids too makes the drop permanent.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
      answer = std::string("cannot become nobody: ") + std::strerror(errno);
    else
      answer = fn();
    // A pipe write may accept only part of the data, so the loop continues from what was taken.
    for (std::size_t done = 0; done < answer.size();) {
      ssize_t n = ::write(fds[1], answer.data() + done, answer.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string answer;
  char buf[4096];
  // Reads until the child closes its end, before waiting, so that a long answer cannot block the
  // child on a full pipe.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Covers a crash or a non-zero exit inside fn. A failed change of identity instead arrives as an
  // ordinary answer.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed: " + answer;
  return answer;
}

// Probes the filesystem at a byte offset inside the disk image, without a loop device. A missing
// tag and a failed command both give an empty string.
std::string ProbeAt(const std::string& disk, uint64_t offset, const std::string& tag) {
  auto out =
      pkg::cmd::OutputRun(platform::context::Context::Background(), "blkid",
                          {"-p", "-O", std::to_string(offset), "-s", tag, "-o", "value", disk});
  return out ? *out : "";
}

std::vector<std::string> MountsUnder(const std::string& dir) {
  std::vector<std::string> out;
  std::istringstream lines(ReadText("/proc/self/mountinfo"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    std::string id, parent, devno, root, point;
    f >> id >> parent >> devno >> root >> point;
    // The added slash keeps "/tmp/ab" from matching "/tmp/a". Results are relative to dir: for
    // "/tmp/a", the mount "/tmp/a/mount/dev" gives "/mount/dev", and a mount on dir itself gives
    // an empty string.
    if (point == dir || point.starts_with(dir + "/")) out.push_back(point.substr(dir.size()));
  }
  return out;
}

std::vector<std::string> LoopDevicesUnder(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir("/sys/block");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (!name.starts_with("loop")) continue;
    // A loop device with nothing attached has no backing_file, so it reads as empty and is not
    // reported. The kernel ends the path with a newline, which must go before the comparison with
    // dir.
    std::string backing = ReadText("/sys/block/" + name + "/loop/backing_file");
    while (!backing.empty() && backing.back() == '\n') backing.pop_back();
    if (backing == dir || backing.starts_with(dir + "/")) out.push_back("/dev/" + name);
  }
  ::closedir(d);
  return out;
}

}  // namespace internal::disk::testing
