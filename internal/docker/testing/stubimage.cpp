#include "internal/docker/testing/stubimage.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "pkg/cmd/cmd.h"
#include "platform/buildengine/client/client.h"
#include "platform/oci/reference.h"
#include "platform/oci/registry.h"
#include "platform/process/process.h"

namespace internal::docker::testing {

namespace errors = platform::errors;
namespace fs = std::filesystem;
namespace llb = platform::buildengine::llb;

namespace {

// Copied into images on its own, without libraries, so it has to be the statically linked build.
constexpr const char* kBusybox = "/usr/bin/busybox";
constexpr const char* kRegistry = "/usr/bin/docker-registry";

/// The directories above path ("a/b/c" gives "a", "a/b").
std::vector<std::string> Parents(const std::string& path) {
  // The path itself is not in the result, and a name without a slash gives none. Paths must be
  // relative: a leading slash would put an empty string first.
  std::vector<std::string> out;
  for (size_t i = path.find('/'); i != std::string::npos; i = path.find('/', i + 1)) out.push_back(path.substr(0, i));
  return out;
}

// Layer entries and tree keys are written without the leading slash, while callers name programs
// by absolute path.
std::string Relative(const std::string& p) { return p.starts_with("/") ? p.substr(1) : p; }

/// The absolute library paths in the output of ldd.
std::vector<std::string> LibrariesOf(const std::string& program) {
  std::vector<std::string> out;
  auto r = platform::process::RunProcess({"ldd", program}, "", std::chrono::seconds(20));
  // ldd exits non-zero for a static program, which has no libraries to copy, so a failure gives an
  // empty list.
  if (!r || r->exit_code != 0) return out;
  std::istringstream lines(r->out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string w;
    // The first word that starts with a slash is the path. "libc.so.6 => /lib/libc.so.6 (0x...)"
    // gives its third word, the loader's line gives its first, and the vdso line has none and is
    // passed over.
    while (words >> w)
      if (w.starts_with("/")) {
        out.push_back(w);
        break;
      }
  }
  return out;
}

}  // namespace

// An unreadable file gives an empty string, which is why the Missing functions are asked before
// images are built: otherwise an absent program would end up in the image as an empty file.
std::string ReadHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Returns the first unmet need as text for a skip message, or an empty string when all are met.
// Root and runc are needed only for running steps, so they are checked here and the rest is left
// to MissingForImages.
std::string Missing() {
  if (geteuid() != 0) return "needs root";
  if (!pkg::cmd::LookPath("runc")) return "needs runc on PATH";
  return MissingForImages();
}

// The part of the check that is enough for building images without running them. The programs in
// the loop are the ones StubRoot copies from the host.
std::string MissingForImages() {
  if (access(kBusybox, X_OK) != 0) return "needs busybox-static";
  if (access(kRegistry, X_OK) != 0) return "needs the registry program (docker-registry)";
  for (const char* p : {"/usr/bin/bash", "/usr/bin/find", "/usr/bin/xargs", "/usr/bin/sed", "/usr/bin/truncate"})
    if (access(p, X_OK) != 0) return std::string("needs ") + p;
  return "";
}

// Makes an executable script that logs its call and then runs body with the original arguments.
// The log line is the program's base name and its arguments joined by blanks, so
// /usr/bin/systemctl enable kubelet gives "systemctl enable kubelet"; argument boundaries are
// lost. The exit status is that of the body's last command. The interpreter is /bin/busybox, so
// the image must contain it.
LayerEntry StandIn(const std::string& path, const std::string& body) {
  std::string script =
      "#!/bin/busybox sh\n"
      // One write per call, so that stand-ins running side by side never interleave their lines.
      "stub_call=\"${0##*/}\"; for a in \"$@\"; do stub_call=\"$stub_call $a\"; done; printf '%s\\n' \"$stub_call\" >>/" +
      std::string(kCallsLog) + "\n" + body + "\n";
  return File(Relative(path), script, 0755);
}

// Copies each program together with the libraries and loader that ldd names, at the same paths as
// on the host. Reading follows links, so a library that is a link on the host becomes a regular
// file under the link's name.
std::vector<LayerEntry> HostPrograms(const std::vector<std::string>& paths) {
  std::vector<LayerEntry> out;
  std::set<std::string> done;
  auto add = [&](const std::string& host, const std::string& at) {
    // Programs share libraries such as libc; the set keeps each path to a single entry.
    if (!done.insert(at).second) return;
    out.push_back(File(Relative(at), ReadHostFile(host), 0755));
  };
  for (const auto& p : paths) {
    add(p, p);
    for (const auto& lib : LibrariesOf(p)) add(lib, lib);
  }
  return out;
}

std::vector<LayerEntry> StubRoot() {
  std::vector<LayerEntry> files;
  files.push_back(File("bin/busybox", ReadHostFile(kBusybox), 0755));
  // busybox picks the applet from the name it is called by, so a link per name is enough.
  for (const char* applet :
       {"ash", "cat", "echo", "rm", "ln", "mkdir", "mv", "cp", "chmod", "chown", "touch", "ls", "sleep", "tail", "head",
        "grep", "id", "pkill", "kill", "dirname", "basename", "printf", "test", "true", "false", "wc", "env", "tr",
        "cut", "stat", "date", "tee", "sort", "readlink", "ps"})
    files.push_back(Symlink(std::string("bin/") + applet, "busybox"));
  for (auto& e : HostPrograms({"/usr/bin/bash", "/usr/bin/find", "/usr/bin/xargs", "/usr/bin/sed", "/usr/bin/truncate"}))
    files.push_back(std::move(e));
  // Absolute targets are resolved inside the image when a step runs. Shell steps thus get bash,
  // not the busybox shell.
  files.push_back(Symlink("bin/bash", "/usr/bin/bash"));
  files.push_back(Symlink("bin/sh", "/usr/bin/bash"));

  files.push_back(File("etc/passwd", "root:x:0:0:root:/root:/bin/bash\ndev:x:1000:1000:dev:/home/dev:/bin/bash\n"));
  files.push_back(File("etc/group", "root:x:0:\ndev:x:1000:\n"));
  // The tab and the value 99999 are what the password ageing step has to find and replace.
  files.push_back(File("etc/login.defs", "MAIL_DIR /var/mail\nPASS_MAX_DAYS\t99999\nPASS_MIN_DAYS\t0\n"));
  files.push_back(File("etc/hostname", "stub\n"));
  files.push_back(File("etc/hosts", "127.0.0.1 stub\n"));
  files.push_back(File("etc/resolv.conf", ""));
  files.push_back(File("etc/machine-id", "0123456789abcdef0123456789abcdef\n", 0444));

  // The name comes from $0, so one body serves several programs: "kubectl completion bash" prints
  // "# bash completion of kubectl". Other arguments print nothing and still exit with 0.
  const std::string completion =
      "if [ \"$1 $2\" = \"completion bash\" ]; then echo \"# bash completion of ${0##*/}\"; fi";
  for (const char* p : {"/usr/bin/systemctl", "/usr/bin/cloud-init"}) files.push_back(StandIn(p));
  for (const char* p : {"/usr/bin/kubectl", "/usr/bin/kubeadm", "/usr/local/bin/crictl"})
    files.push_back(StandIn(p, completion));
  for (const char* p : {"/usr/local/bin/ctr", "/usr/local/bin/critest"}) files.push_back(StandIn(p));
  files.push_back(File(kCallsLog, "", 0666));  // stand-ins run as any user

  // Every directory a step expects, and the parents of every file above.
  std::set<std::string> dirs = {"dev", "proc", "sys", "tmp", "run", "root", "home", "home/dev", "mnt",
                                "etc/systemd/system", "etc/profile.d", "etc/modprobe.d", "etc/logrotate.d",
                                "etc/cloud", "etc/ssh", "usr/lib/systemd/system",
                                "usr/share/bash-completion/completions", "usr/sbin", "sbin", "var/log", "var/lib"};
  // Walks a copy, because the loop inserts into dirs itself.
  for (const auto& d : std::set<std::string>(dirs))
    for (const auto& p : Parents(d)) dirs.insert(p);
  for (const auto& f : files)
    for (const auto& p : Parents(f.path)) dirs.insert(p);
  std::vector<LayerEntry> out;
  // The set is sorted, and a parent is a prefix of its children, so "var" comes before "var/log"
  // and each directory is listed after the one that holds it.
  for (const auto& d : dirs) {
    auto e = Dir(d, d == "tmp" ? 01777 : d == "root" ? 0700 : 0755);
    // Matches the dev user in etc/passwd above, so that steps run as that user can write to their
    // home.
    if (d == "home/dev") e.uid = e.gid = 1000;
    out.push_back(e);
  }
  // Relative, so from /var it leads to /run.
  out.push_back(Symlink("var/run", "../run"));
  for (auto& f : files) out.push_back(std::move(f));
  return out;
}

// The smallest root that can run a shell step. sh is busybox here, not bash as in StubRoot.
std::vector<LayerEntry> BusyboxRoot() {
  return {Dir("bin", 0755), File("bin/busybox", ReadHostFile(kBusybox), 0755), Symlink("bin/sh", "busybox"),
          Dir("tmp", 01777)};
}

std::vector<LayerEntry> DistributionRoot(const std::string& kubernetes_config_json) {
  std::vector<LayerEntry> out = {Dir("metadata", 0755), Dir("metadata/release", 0755), Dir("usr", 0755),
                                 Dir("usr/bin", 0755)};
  out.push_back(File("metadata/kubernetes_config.json", kubernetes_config_json));
  out.push_back(File("metadata/release/components.txt", "kubelet\nkubeadm\nkubectl\n"));
  for (const char* p : {"/usr/bin/kubelet", "/usr/bin/kubeadm", "/usr/bin/kubectl"}) out.push_back(StandIn(p));
  return out;
}

std::vector<LayerEntry> AddonDistributionRoot() {
  std::vector<LayerEntry> out = {Dir("usr", 0755), Dir("usr/bin", 0755)};
  for (auto& e : HostPrograms({"/usr/bin/docker-registry"})) {
    // Only the program is renamed; its libraries keep their host paths, where the loader looks for
    // them.
    if (e.path == "usr/bin/docker-registry") e.path = "usr/bin/registry";
    out.push_back(std::move(e));
  }
  // Pushes the --tar file as a one-layer image to --to-repo, under the tag latest, and ignores
  // other arguments. The repository is split at its first slash, so localhost:5000/a/b gives the
  // host localhost:5000 and the name a/b. An upload location may be relative and may already carry
  // a query, so the host is put in front if needed and the digest is joined with ? or &. The
  // config is the two bytes {}, hence the fixed size 2. A repository with "fail" in it is logged,
  // then refused with exit status 1.
  const std::string tibsel = R"(tar=; repo=
while [ $# -gt 0 ]; do case "$1" in --tar) tar=$2; shift 2;; --to-repo) repo=$2; shift 2;; *) shift;; esac; done
echo "tibsel $tar $repo" >>/var/lib/registry/tibsel.calls
case "$repo" in *fail*) echo "refused: $repo"; exit 1;; esac
host=${repo%%/*}; name=${repo#*/}
push() {
  loc=$(curl -fsS -D - -o /dev/null -X POST "http://$host/v2/$name/blobs/uploads/" | tr -d '\r' | sed -n 's/^[Ll]ocation: *//p')
  case "$loc" in /*) loc="http://$host$loc";; esac
  case "$loc" in *\?*) loc="$loc&";; *) loc="$loc?";; esac
  curl -fsS -X PUT -H 'Content-Type: application/octet-stream' --data-binary "@$1" "${loc}digest=sha256:$2" >/dev/null
}
ld=$(sha256sum "$tar" | cut -d' ' -f1); ls=$(wc -c <"$tar")
printf '{}' >/tmp/tibsel-config.json; cd=$(sha256sum /tmp/tibsel-config.json | cut -d' ' -f1)
push "$tar" "$ld" && push /tmp/tibsel-config.json "$cd" || exit 1
printf '{"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":"sha256:%s","size":2},"layers":[{"mediaType":"application/vnd.oci.image.layer.v1.tar","digest":"sha256:%s","size":%s}]}' "$cd" "$ld" "$ls" >/tmp/tibsel-manifest.json
curl -fsS -X PUT -H 'Content-Type: application/vnd.oci.image.manifest.v1+json' --data-binary @/tmp/tibsel-manifest.json "http://$host/v2/$name/manifests/latest" >/dev/null)";
  // Not made by StandIn, so its calls go to tibsel.calls in the registry's data directory and
  // never to the common log.
  out.push_back(File("usr/bin/tibsel", "#!/bin/busybox sh\n" + tibsel + "\n", 0755));
  return out;
}

// What the tibsel script needs beyond StubRoot: curl with its libraries, and sha256sum, which is
// not among the applets linked there.
std::vector<LayerEntry> AddonPushTools() {
  std::vector<LayerEntry> out = HostPrograms({"/usr/bin/curl"});
  out.push_back(Symlink("bin/sha256sum", "busybox"));
  return out;
}

std::vector<LayerEntry> UbuntuImageFiles(const std::string& version) {
  // Any version other than 22.04 gets the noble source list and the plain sshd_config.
  const bool jammy = version == "22.04";
  // Gives a file a group other than root's; below, one library and one text file get it, so a step
  // that corrects ownership by file name can be told from one that touches both.
  auto owned = [](LayerEntry e) {
    e.gid = 1000;
    return e;
  };
  // The seeded files carry near misses for text edits. The package status names ncat with a
  // version, alone and before an alternative, next to the longer name libncat-extra1. fstab has
  // one live swap line and one commented out, and the 22.04 sshd_config has X11Forwarding both
  // commented out and indented.
  return {
      Dir("usr/local"), Dir("usr/local/share"), Dir("etc/apt"), Dir("etc/apt/apt.conf.d"), Dir("etc/apt/sources.list.d"),
      File("etc/apt/sources.list", "deb http://archive.ubuntu.com/ubuntu " + std::string(jammy ? "jammy" : "noble") +
                                        " main\n"),
      File("etc/os-release", "NAME=\"Ubuntu\"\nVERSION_ID=\"" + version + "\"\nPRETTY_NAME=\"Ubuntu " + version +
                                 " LTS\"\n"),
      Dir("var/lib/dpkg"),
      File("var/lib/dpkg/status",
           "Package: netcat-tools\nStatus: install ok installed\nDepends: libc6 (>= 2.34), ncat (>= 7.0), libncat-extra1\n"
           "\nPackage: only-ncat\nStatus: install ok installed\nDepends: ncat\n"
           "\nPackage: alt\nStatus: install ok installed\nDepends: ncat | netcat-openbsd, libc6\n"),
      File("etc/ssh/sshd_config", jammy ? "#X11Forwarding yes\n  X11Forwarding yes\nPort 22\n" : "Port 22\n"),
      Dir("etc/ssh/sshd_config.d"), File("etc/ssh/sshd_config.d/60-cloudimg-settings.conf", "PasswordAuthentication yes\n"),
      File("etc/fstab", "LABEL=root / ext4 defaults 0 1\n/swap.img\tnone\tswap\tsw\t0\t0\n#/old none swap sw 0 0\n"),
      File("etc/cloud/cloud.cfg", "preserve_hostname: false\n"), Dir("etc/cloud/cloud.cfg.d"),
      File("etc/cloud/cloud.cfg.d/99-installer.cfg", "datasource_list: [None]\n"),
      Dir("etc/udev"), Dir("etc/udev/rules.d"), File("etc/udev/rules.d/70-persistent-net.rules", "# net\n"),
      Dir("etc/update-motd.d"), File("etc/update-motd.d/60-unminimize", "#!/bin/sh\n", 0755),
      Dir("var/lib/apt"), Dir("var/lib/apt/lists"), File("var/lib/apt/lists/archive_jammy_InRelease", "index\n"),
      Dir("usr/lib64"), owned(File("usr/lib/libstub.so.1", "elf\n")), owned(File("usr/lib/stub-notes.txt", "text\n")),
  };
}

std::vector<LayerEntry> UbuntuStubRoot() {
  std::vector<LayerEntry> out = {Symlink("bin/sh", "busybox"), Symlink("bin/awk", "busybox"),
                                 Symlink("bin/gzip", "busybox"), Dir("usr/bin", 0755), Dir("usr/sbin", 0755)};
  for (auto& e : HostPrograms({"/usr/bin/jq"})) out.push_back(std::move(e));
  // The arguments are padded with blanks so that a pattern matches whole words, even the first and
  // last. Download-only is tested first because such a call also contains install; it leaves one
  // empty archive per package, so jq gives jq_1.0_amd64.deb in the given directory. A plain
  // install ignores the package names and writes the configuration files and directories that
  // later steps edit.
  const std::string apt_get = R"(case " $* " in
*" --download-only "*)
  dir=
  for a in "$@"; do case "$a" in Dir::Cache::archives=*) dir=${a#Dir::Cache::archives=};; esac; done
  for a in "$@"; do case "$a" in -*|Dir::*|install) ;; *) touch "$dir/${a}_1.0_amd64.deb";; esac; done;;
*" install "*)
  mkdir -p /etc/apt/apt.conf.d /etc/tuned /usr/lib/python3/dist-packages/cloudinit /etc/iptables /etc/default/grub.d \
    /etc/networkd-dispatcher/routable.d /etc/networkd-dispatcher/off.d /etc/networkd-dispatcher/no-carrier.d \
    /etc/modules-load.d /etc/cloud/cloud.cfg.d /var/lib/dbus /boot /var/cache/apt/archives
  printf '%s\n' '// Unattended-Upgrade::Remove-Unused-Kernel-Packages "false";' \
    '//Unattended-Upgrade::Remove-Unused-Dependencies "false";' 'Unattended-Upgrade::Mail "";' \
    >/etc/apt/apt.conf.d/50unattended-upgrades
  printf '%s\n' '[main]' 'daemon = 1' 'profile_dirs = /usr/lib/tuned' '#profile_dirs = /etc/tuned' >/etc/tuned/tuned-main.conf
  printf '%s\n' 'ERROR_ON_USER_DATA_FAILURE = True' >/usr/lib/python3/dist-packages/cloudinit/features.py
  printf '%s\n' 'CONFIG_XFS_FS=m' >/boot/config-6.8.0-31-generic;;
esac)";
  out.push_back(StandIn("/usr/bin/apt-get", apt_get));
  out.push_back(StandIn("/usr/bin/apt-mark"));
  // Reads the package name back from the file name up to the first underscore, so jq_1.0_amd64.deb
  // gives "Package: jq". The -e test skips the unexpanded pattern when the directory holds no
  // archive.
  out.push_back(StandIn("/usr/bin/apt-ftparchive", R"(if [ "$1" = packages ]; then
  for f in *.deb; do [ -e "$f" ] || continue; printf 'Package: %s\nVersion: 1.0\nArchitecture: amd64\n\n' "${f%%_*}"; done
fi)"));
  out.push_back(StandIn("/usr/bin/dpkg", R"(if [ "$1" = -l ]; then
  echo '||/ Name                          Version      Architecture Description'
  echo 'ii  linux-image-6.8.0-31-generic  6.8.0-31.31  amd64        Signed kernel image generic'
fi)"));
  // Takes the format in any of its three spellings and picks the answer by its content. The status
  // table includes a removed package with only its configuration left and an empty version, which
  // a list of installed packages must leave out.
  out.push_back(StandIn("/usr/bin/dpkg-query", R"(format=
while [ $# -gt 0 ]; do case "$1" in -f) format=$2; shift 2;; -f*) format=${1#-f}; shift;; --showformat=*) format=${1#*=}; shift;; *) shift;; esac; done
case "$format" in
*db:Status-Status*) printf 'installed\tbash.amd64\t5.1-6ubuntu1\ninstalled\ttzdata.all\t2024a-0ubuntu1\nconfig-files\told.amd64\t\n';;
*) printf 'bash\ntzdata\n';;
esac)"));
  out.push_back(StandIn("/usr/bin/dpkg-reconfigure", "if [ \"$1\" = dash ]; then ln -sf /bin/bash /bin/sh; fi"));
  // Keeps the piped text, since the call log holds arguments only.
  out.push_back(StandIn("/usr/bin/debconf-set-selections", "cat >>/stub/debconf"));
  out.push_back(StandIn("/usr/sbin/update-initramfs"));
  out.push_back(StandIn("/usr/bin/passwd"));
  out.push_back(StandIn("/usr/bin/python3", "if [ \"$1\" = --version ]; then echo 'Python 3.10.12'; fi"));
  return out;
}

/// An Ubuntu-like /boot, /etc/default/grub with drop-ins, GRUB's module directory and the
/// stand-ins; also kept under /fixture so a case can start from it again.
std::vector<LayerEntry> GrubRoot() {
  std::vector<LayerEntry> out = HostPrograms({"/usr/bin/sort"});
  // Scans for -o and writes a marker to the path after it. If /stub/empty-image exists the output
  // is empty instead, which lets a case simulate a tool that succeeds without producing an image.
  const std::string mkimage =
      "out=; while [ $# -gt 0 ]; do [ \"$1\" = -o ] && out=$2; shift; done\n"
      "if [ -e /stub/empty-image ]; then : >\"$out\"; else echo EFI-IMAGE >\"$out\"; fi";
  // Version order and name order differ on purpose in the data: by name, 6.8.0-100 sorts before
  // 6.8.0-49. Likewise 10-first.cfg sorts before 9-second.cfg by name, which gives "first second";
  // in numeric order the plain assignment in 10-first.cfg would come last and leave only "first".
  // README has no .cfg ending and must not be read.
  std::vector<LayerEntry> tree = {
      Dir("boot"),
      File("boot/vmlinuz-6.8.0-49-generic", "k49"),
      File("boot/vmlinuz-6.8.0-100-generic", "k100"),
      File("boot/initrd.img-6.8.0-49-generic", "i49"),
      File("boot/initrd.img-6.8.0-100-generic", "i100"),
      Dir("etc/default"),
      // Read as shell: a literal $tuned_params stays one, and unset names do no harm.
      File("etc/default/grub", "GRUB_DEFAULT=0\nGRUB_CMDLINE_LINUX_DEFAULT=\"quiet splash \\$tuned_params\"\n"
                               "GRUB_DISTRIBUTOR=$UNSET_BY_ANYONE\n"),
      Dir("etc/default/grub.d"),
      File("etc/default/grub.d/10-first.cfg", "GRUB_CMDLINE_LINUX=\"first\"\n"),
      File("etc/default/grub.d/9-second.cfg", "GRUB_CMDLINE_LINUX=\"$GRUB_CMDLINE_LINUX second\"\n"),
      File("etc/default/grub.d/README", "GRUB_CMDLINE_LINUX=never\n"),
      Dir("usr/lib/grub/x86_64-efi"),
      File("usr/lib/grub/x86_64-efi/normal.mod", "mod"),
      File("usr/lib/grub/x86_64-efi/fs.lst", "ext2\n"),
  };
  // Each entry is added twice, first at its real path and then under fixture/, so
  // boot/vmlinuz-6.8.0-49-generic also appears as fixture/boot/vmlinuz-6.8.0-49-generic. The first
  // push copies the entry, so changing its path afterwards does not affect it.
  for (auto& e : tree) {
    out.push_back(e);
    e.path = "fixture/" + e.path;
    out.push_back(e);
  }
  // The tree does not list these parents, so they are added by hand; a new path in the tree may
  // need one more here.
  out.push_back(Dir("fixture"));
  out.push_back(Dir("fixture/etc"));
  out.push_back(Dir("fixture/usr"));
  out.push_back(Dir("fixture/usr/lib"));
  out.push_back(Dir("fixture/usr/lib/grub"));
  out.push_back(Dir("usr/lib/grub"));
  out.push_back(StandIn("/usr/bin/grub-mkimage", mkimage));
  // The device is expected as the fifth argument. For /dev/nouuid the script prints nothing yet
  // exits with 0, so a caller has to notice the empty output.
  out.push_back(StandIn("/usr/sbin/blkid", "[ \"$5\" = /dev/nouuid ] || echo 0f1e-from-blkid"));
  return out;
}

// Script body that writes a report in place of a file system: the tool's name, SOURCE_DATE_EPOCH,
// the arguments one per line and a sorted listing of /mnt. The last argument is taken as the image
// path. The shell opens that file before the group runs, so a relative path still refers to the
// directory from before the cd.
std::string XfsMkfsStandIn(const std::string& tool) {
  return "for a; do last=\"$a\"; done\n"
         "{ echo \"tool=" + tool + " SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH\"; printf '%s\\n' \"$@\"; "
         "echo content:; cd /mnt && find . | sort; } > \"$last\"";
}

const char kXfsRepairStandIn[] = "for a; do last=\"$a\"; done\necho \"repair $*\" >> \"$last\"";

std::vector<LayerEntry> XfsSourceBuildTools() {
  std::vector<LayerEntry> out = {StandIn("/usr/bin/make", "if [ \"$1\" = install ]; then mkdir -p /opt/xfsprogs/sbin && "
                                                          "cp mkfs.xfs xfs_repair /opt/xfsprogs/sbin/; fi"),
                                 Symlink("bin/tar", "busybox"), Symlink("bin/xz", "busybox"),
                                 Symlink("bin/nproc", "busybox"), Dir("var", 0755), Dir("var/tmp", 0700)};
  for (auto& e : HostPrograms({"/usr/bin/install"})) out.push_back(std::move(e));
  return out;
}

errors::Result<std::string> XfsprogsStandInArchive(const std::string& dir) {
  fs::path src = fs::path(dir) / "src" / "xfsprogs-6.18.0";
  fs::create_directories(src);
  // The stream is a temporary and closes at the end of its statement, so the content is complete
  // before the file is made executable.
  auto script = [&](const std::string& name, const std::string& body) {
    std::ofstream(src / name) << "#!/bin/busybox sh\n" << body << "\n";
    fs::permissions(src / name, fs::perms(0755));
  };
  script("configure", "echo configured \"$@\" > config.log");
  // The -V answer comes first and exits, since the rest would take -V itself as the image path.
  // The word "built" in the report tells this tool from others that use the same body.
  script("mkfs.xfs", "[ \"$1\" = -V ] && { echo mkfs.xfs version 6.18.0; exit 0; }\n" + XfsMkfsStandIn("built"));
  script("xfs_repair", kXfsRepairStandIn);
  std::string archive = dir + "/xfsprogs-6.18.0.tar.xz";
  // -C makes the names in the archive start at xfsprogs-6.18.0, the single top directory that a
  // source release has.
  auto r = platform::process::RunProcess({"tar", "-C", dir + "/src", "-cJf", archive, "xfsprogs-6.18.0"}, "",
                                         std::chrono::seconds(60));
  if (!r) return errors::Fail(r.error());
  if (r->exit_code != 0) return errors::Fail(errors::Errorf("tar: {}", r->out));
  return archive;
}

// Redirects descriptor 2 itself, so output from child processes and direct writes is caught along
// with stdio. The first flush sends older buffered text to the real stderr, and the second puts
// fn's text into the file before the descriptor is restored. The redirection holds for the whole
// process, so other threads' messages land in the file too.
std::string CaptureStderr(const std::string& path, const std::function<void()>& fn) {
  fflush(stderr);
  int saved = dup(2);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(fd, 2);
  close(fd);
  fn();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  return ReadHostFile(path);
}

// A tree without the log gives the same empty string as one where nothing was called.
std::string Calls(const Tree& tree) {
  auto it = tree.find(kCallsLog);
  return it == tree.end() ? "" : it->second.data;
}

// Missing tools give success with a null pointer, so errors are left for a registry or engine that
// should have started but did not.
errors::Result<std::unique_ptr<StubEngine>> StubEngine::Start() {
  if (!Missing().empty()) return std::unique_ptr<StubEngine>();
  auto env = std::unique_ptr<StubEngine>(new StubEngine());
  env->registry_ = std::make_unique<platform::oci::testing::RegistryProcess>(
      platform::oci::testing::RegistryProcess::Options{});
  if (!env->registry_->failure().empty())
    return errors::Fail(errors::Errorf("registry: {}", env->registry_->failure()));
  // The engine's state lives in the temporary directory that this object owns, apart from any
  // engine already on the host.
  auto engine = internal::buildkit::NewEmbedded(env->ctx_, env->dir_.path() + "/engine");
  if (!engine) return errors::Fail(engine.error());
  env->engine_ = std::move(*engine);
  return env;
}

// The body runs before the members are destroyed, so the engine is closed while its directory and
// the registry still exist. The pointer is null when Start gave up before the engine was up.
StubEngine::~StubEngine() {
  if (engine_) (void)engine_->Close();
}

// Dereferences engine_, so it is for objects that Start has returned complete.
platform::context::Context StubEngine::Ctx() const {
  return internal::buildkit::WithBuildKitClientProvider(ctx_, engine_->Provider());
}

// Each inner list becomes one layer, the first at the bottom. The name "os" with the tag "t" gives
// the reference <registry host>/stub/os:t, which the caller can use directly as a base image.
errors::Result<std::string> StubEngine::Push(const std::string& name,
                                             const std::vector<std::vector<LayerEntry>>& layers,
                                             const std::map<std::string, std::string>& annotations,
                                             const std::string& tag) {
  std::vector<std::string> tars;
  for (const auto& l : layers) tars.push_back(platform::buildengine::source::testing::Tar(l));
  auto image = platform::oci::testing::BuildImageOfTars(platform::oci::DefaultPlatform(), tars,
                                                        {std::string("PATH=") + llb::kDefaultPath});
  std::string ref = registry_->Host() + "/stub/" + name + ":" + tag;
  auto parsed = platform::oci::ParseReference(ref);
  if (!parsed) return errors::Fail(parsed.error());
  platform::oci::RegistryClient client(platform::oci::ClientOptions{});
  auto pushed = platform::oci::testing::PushIndex(client, *parsed, {image}, annotations);
  if (!pushed) return errors::Fail(pushed.error());
  return ref;
}

// Runs the graph and returns the final file system. Errors from marshalling, the client, the solve
// and the reading of the export all come back as the result's error, so a failing step is reported
// through its message.
errors::Result<Tree> StubEngine::Solve(const llb::State& state) {
  auto def = state.Marshal();
  if (!def) return errors::Fail(def.error());
  auto c = engine_->Client(ctx_);
  if (!c) return errors::Fail(c.error());
  // The counter gives each solve of this object its own export file.
  std::string tar = dir_.path() + "/export-" + std::to_string(solves_++) + ".tar";
  platform::buildengine::client::SolveOpt opt;
  opt.exports.push_back({"tar", {{"dest", tar}}, -1, ""});
  // The result is examined only after the client has been closed, so a failed solve closes it as
  // well.
  auto r = (*c)->Solve(*def, opt, nullptr);
  (void)(*c)->Close();
  if (!r) return errors::Fail(r.error());
  auto tree = ReadTree(tar);
  // Removed whether or not the reading succeeded; the tree already holds all data in memory.
  fs::remove(tar);
  return tree;
}

// The old directory is saved by the initialiser before the body changes it. The working directory
// belongs to the whole process, so this also affects other threads.
ScopedCwd::ScopedCwd(const std::string& dir) : old_(fs::current_path().string()) { fs::current_path(dir); }
ScopedCwd::~ScopedCwd() {
  std::error_code ec;
  // The overload with an error code does not throw on a file system error, which matters in a
  // destructor: the old directory may have been removed meanwhile.
  fs::current_path(old_, ec);
}

errors::Result<Tree> ReadTree(const std::string& tar_path) {
  struct archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  archive_read_support_filter_all(a);
  if (archive_read_open_filename(a, tar_path.c_str(), 1 << 16) != ARCHIVE_OK) {
    // The message belongs to the archive object, so it is copied before that is freed.
    std::string why = archive_error_string(a) ? archive_error_string(a) : "unknown";
    archive_read_free(a);
    return errors::Fail(errors::Errorf("open {}: {}", tar_path, why));
  }
  Tree tree;
  struct archive_entry* e;
  int rc;
  while ((rc = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
    // Names are brought to one form, so "./etc/ssh/" becomes the key "etc/ssh" and lookups need
    // not know how the exporter writes them.
    std::string name = archive_entry_pathname(e);
    while (name.starts_with("./")) name = name.substr(2);
    if (name.ends_with("/")) name.pop_back();
    TreeEntry t;
    t.mode = archive_entry_mode(e);
    t.uid = archive_entry_uid(e);
    t.gid = archive_entry_gid(e);
    if (archive_entry_symlink(e)) t.link = archive_entry_symlink(e);
    if (S_ISREG(t.mode) && archive_entry_size(e) > 0) {
      t.data.resize(static_cast<size_t>(archive_entry_size(e)));
      // A short read and a negative error code both differ from the size, so a cut-off file fails
      // the whole read and never passes as shorter content.
      if (archive_read_data(a, t.data.data(), t.data.size()) != static_cast<la_ssize_t>(t.data.size())) {
        archive_read_free(a);
        return errors::Fail(errors::Errorf("read {} of {}", name, tar_path));
      }
    }
    tree[name] = std::move(t);
  }
  // End of archive is the only normal way out of the loop. Any other code becomes an error, so a
  // damaged archive is not mistaken for a smaller tree. The text is again copied before the
  // archive is freed.
  std::string why = rc == ARCHIVE_EOF ? "" : archive_error_string(a) ? archive_error_string(a) : "unknown";
  archive_read_free(a);
  if (!why.empty()) return errors::Fail(errors::Errorf("read {}: {}", tar_path, why));
  return tree;
}

// Gives a host directory the same form as ReadTree gives an export, so both can be checked alike.
// The directory itself gets no entry, and one that cannot be opened gives an empty tree.
Tree ReadHostTree(const std::string& dir) {
  Tree tree;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string path = it->path().string();
    struct stat st;
    // lstat describes a link itself, not its target; an entry that has vanished since it was
    // listed is skipped.
    if (lstat(path.c_str(), &st) != 0) continue;
    TreeEntry t;
    t.mode = st.st_mode;
    t.uid = st.st_uid;
    t.gid = st.st_gid;
    if (S_ISREG(st.st_mode)) t.data = ReadHostFile(path);
    if (S_ISLNK(st.st_mode)) t.link = fs::read_symlink(it->path(), ec).string();
    // Keys are relative to dir: with /tmp/x, the file /tmp/x/etc/a is found under "etc/a".
    tree[it->path().lexically_relative(dir).string()] = std::move(t);
  }
  return tree;
}

}  // namespace internal::docker::testing
