#include "internal/docker/testing/yumroots.h"

#include <sys/stat.h>

#include <set>

namespace internal::docker::testing {

namespace {

// Cuts the path at each "/", so "etc/yum.repos.d/ubi.repo" gives "etc" and "etc/yum.repos.d",
// shortest first and without the path itself.
std::vector<std::string> ParentsOf(const std::string& path) {
  std::vector<std::string> out;
  for (size_t i = path.find('/'); i != std::string::npos; i = path.find('/', i + 1)) out.push_back(path.substr(0, i));
  return out;
}

/// The entries with every missing parent directory (0755) in front of them.
std::vector<LayerEntry> WithParents(std::vector<LayerEntry> entries, std::set<std::string> dirs = {}) {
  // Directories the caller lists keep their own entry and mode; they are left out of the generated
  // ones below.
  std::set<std::string> present;
  for (const auto& e : entries)
    if (S_ISDIR(e.mode)) present.insert(e.path);
  for (const auto& e : entries)
    for (const auto& p : ParentsOf(e.path)) dirs.insert(p);
  // Names passed in dirs, such as "etc/systemd/scripts", need their parents too. One pass over a
  // copy is enough, because ParentsOf returns every ancestor and not just the nearest.
  for (const auto& d : std::set<std::string>(dirs))
    for (const auto& p : ParentsOf(d)) dirs.insert(p);
  std::vector<LayerEntry> out;
  // The set is sorted and a prefix sorts before its extensions, so "etc" is emitted before
  // "etc/rpm". "tmp" and "root" get their usual modes instead of 0755, since a directory entry in
  // an upper layer also sets the mode of the one below.
  for (const auto& d : dirs)
    if (!present.contains(d)) out.push_back(Dir(d, d == "tmp" ? 01777 : d == "root" ? 0700 : 0755));
  for (auto& e : entries) out.push_back(std::move(e));
  return out;
}

/// printf arguments printing one line per installed package in the form given.
std::string PackageLines(const std::string& format, std::string (*line)(const InstalledPackage&)) {
  // The shell's printf repeats its format until the arguments run out, so one format serves all
  // packages. Each result of line is put between single quotes; a callback that needs two columns
  // returns "' '" in the middle, which closes one argument and opens the next.
  std::string out = "printf '" + format + "'";
  for (const auto& p : StubInstalledPackages()) out += " '" + line(p) + "'";
  return out;
}

/// rpm -qa, plain or with one of the query formats the export scripts use.
std::string RpmBody() {
  // Without --queryformat a package prints as "bash-5.2.15-1.lm5.x86_64". *ARCH* must be tested
  // before *NAME*, since a format asking for both matches either pattern. A format with neither
  // prints the kernel version, and only when the last argument is "kernel". The final exit 0 keeps
  // a failed test from becoming the exit status.
  return "fmt=; prev=; last=\n"
         "for a in \"$@\"; do [ \"$prev\" = --queryformat ] && fmt=$a; prev=$a; last=$a; done\n"
         "case \"$fmt\" in\n"
         "  '') " +
         PackageLines("%s\\n", [](const InstalledPackage& p) { return p.name + "-" + p.version + "." + p.arch; }) +
         ";;\n"
         "  *ARCH*) " +
         PackageLines("%s\\t%s\\n", [](const InstalledPackage& p) { return p.name + "." + p.arch + "' '" + p.version; }) +
         ";;\n"
         "  *NAME*) " +
         PackageLines("%s\\t%s\\n", [](const InstalledPackage& p) { return p.name + "' '" + p.version; }) +
         ";;\n"
         "  *) [ \"$last\" = kernel ] && printf '%s\\n' 5.14.0-427.el9;;\n"
         "esac\nexit 0";
}

std::vector<LayerEntry> CommonTools() {
  std::vector<LayerEntry> out = HostPrograms({"/usr/bin/jq"});
  // The target is relative to /bin, so it reaches the busybox of the layer below, which picks the
  // applet by the link's name.
  out.push_back(Symlink("bin/awk", "busybox"));
  out.push_back(Symlink("bin/sha256sum", "busybox"));
  out.push_back(StandIn("/usr/bin/rpm", RpmBody()));
  for (const char* p : {"/usr/bin/passwd", "/usr/bin/ssh-keygen"}) out.push_back(StandIn(p));
  return out;
}

}  // namespace

const std::vector<InstalledPackage>& StubInstalledPackages() {
  // The kernel version is repeated in RpmBody and in RhelRoot's lib/modules directory; change all
  // three together.
  static const std::vector<InstalledPackage> packages = {
      {"zopk", "noarch", "1.0.4-1.lm5"},        {"linux", "x86_64", "6.1.10-1.lm5"},
      {"bash", "x86_64", "5.2.15-1.lm5"},       {"kernel", "x86_64", "5.14.0-427.el9"},
      {"gcc-c++", "x86_64", "12.2.1-4.lm5"},    {"ca-certificates", "noarch", "2023.2.60-1.lm5"},
  };
  return packages;
}

std::vector<LayerEntry> LumoraRoot(const std::string& kernel_config) {
  std::vector<LayerEntry> out = CommonTools();
  for (auto& e : HostPrograms({"/usr/sbin/mke2fs", "/usr/sbin/e2fsck", "/usr/bin/mkfs.erofs"})) out.push_back(std::move(e));
  out.push_back(File("etc/mke2fs.conf", ReadHostFile("/etc/mke2fs.conf")));

  // Only a call starting with "list installed" prints; other calls are just logged and succeed.
  std::string installed = "[ \"$1 $2\" = \"list installed\" ] && " +
                          PackageLines("%s\\n", [](const InstalledPackage& p) {
                            // One argument with blanks inside, giving "bash.x86_64 5.2.15-1.lm5
                            // @lumora".
                            return p.name + "." + p.arch + " " + p.version + " @lumora";
                          });
  out.push_back(StandIn("/usr/bin/zopk", installed + "\nexit 0"));
  for (const char* p : {"/usr/bin/mkinitrd", "/usr/bin/ansible-playbook"}) out.push_back(StandIn(p));
  // The loop's list is fixed when it starts, so each round can shift the first argument off and
  // append it again unless it begins with -z: "-zlz4 -T0 out in" becomes "-T0 out in", order kept.
  // The full path in exec reaches the host's copy and not this script again.
  out.push_back(StandIn("/usr/sbin/mkfs.erofs",
                        "for a do shift; case \"$a\" in -z*) ;; *) set -- \"$@\" \"$a\";; esac; done\n"
                        "exec /usr/bin/mkfs.erofs \"$@\""));

  out.push_back(File("boot/lumora.cfg", "lumora_linux=vmlinuz-6.1.10\nlumora_cmdline=init=/lib/systemd/systemd apparmor=0\n"));
  out.push_back(File("etc/yum.repos.d/lumora.repo", "[lumora]\nname=Lumora\nenabled=1\n"));
  out.push_back(File("etc/yum.repos.d/lumora-updates.repo", "[lumora-updates]\nname=Updates\nenabled=1\n"));
  out.push_back(File("etc/zopk/zopk.conf", "[main]\ngpgcheck=1\nexcludepkgs\n"));
  out.push_back(File("usr/lib/os-release", "NAME=\"Lumora\"\nVERSION_ID=5.0\nPRETTY_NAME=\"Lumora 5.0\"\n"
                                           "VARIANT_ID=cloud\nVARIANT=\"Cloud\"\n"));
  out.push_back(Symlink("etc/os-release", "../usr/lib/os-release"));
  out.push_back(File("etc/tuned/tuned-main.conf", "daemon = 1\nprofile_dirs = /usr/lib/tuned\n"));
  out.push_back(File("usr/lib/systemd/system/apparmor.service", "[Unit]\n", 0755));
  out.push_back(File("etc/audit/auditd.conf", "log_format = ENRICHED\nlog_file = /var/log/audit/audit.log\n"));
  out.push_back(File("usr/share/ansible/stig-hardening/handlers/main.yml", "# shipped handlers\n"));
  out.push_back(File("usr/share/ansible/stig-hardening/playbook.yml", "- hosts: all\n"));
  out.push_back(File("etc/pki/tls/certs/ca-bundle.crt", "DISTRO CA\n"));
  out.push_back(File("root/anaconda-ks.cfg", "# kickstart\n", 0600));
  out.push_back(File("usr/bin/goss", "#!/bin/sh\n", 0644));
  out.push_back(File("etc/ssl/provider_fips.cnf", "fips\n"));
  out.push_back(File("etc/cloud/cloud.cfg.d/99-disable-networking-config.cfg", "network: {config: disabled}\n"));
  out.push_back(File("etc/systemd/network/99-dhcp-en.network", "[Match]\n"));
  out.push_back(File("usr/share/marker", "usr content\n"));
  if (!kernel_config.empty()) out.push_back(File("lib/modules/6.1.10-lumora/build/.config", kernel_config));
  // Directories that no entry above would bring into being.
  return WithParents(std::move(out), {"etc/rpm", "etc/modules-load.d", "etc/sysctl.d", "usr/libexec",
                                      "etc/systemd/scripts", "etc/ssl/certs"});
}

std::vector<LayerEntry> RhelRoot() {
  std::vector<LayerEntry> out = CommonTools();
  for (const char* p : {"/usr/bin/dnf", "/usr/bin/yum"}) out.push_back(StandIn(p, "exit 0"));
  // Values never reach the log: only their lengths and sums, and the secret files' modes.
  const std::string subscription_manager = std::string("#!/bin/busybox sh\n") +
      "call=subscription-manager\n"
      "for a in \"$@\"; do\n"
      "  case \"$a\" in\n"
      "    --username=*|--password=*)\n"
      "      key=${a%%=*}; v=${a#*=}\n"
      "      [ -n \"$v\" ] || { echo \"$key is empty\" >&2; exit 1; }\n"
      "      a=\"$key=${#v}:$(printf '%s' \"$v\" | sha256sum | cut -d' ' -f1)\";;\n"
      "  esac\n"
      "  call=\"$call $a\"\n"
      "done\n"
      "if [ \"$1\" = register ]; then\n"
      "  call=\"$call secrets=$(stat -c '%a:%u:%g' /run/secrets/rh_username /run/secrets/rh_password | tr '\\n' ' ')\"\n"
      "fi\n"
      "printf '%s\\n' \"$call\" >>/" + kCallsLog + "\n";
  // Written with File because StandIn logs the raw arguments before its body runs, which would put
  // the password in the log. Here "--username=bob" is logged as "--username=3:" and the sum of
  // "bob", hashed without a newline. An empty value exits with 1 before anything is logged.
  out.push_back(File("usr/bin/subscription-manager", subscription_manager, 0755));
  out.push_back(File("etc/yum.repos.d/ubi.repo", "[ubi-9-baseos]\nenabled=1\n"));
  out.push_back(File("etc/yum.repos.d/redhat.repo", "# managed by subscription-manager\n"));
  out.push_back(File("etc/dnf/protected.d/systemd.conf", "systemd\n"));
  out.push_back(File("etc/cloud/cloud.cfg", "preserve_hostname: false\nssh_pwauth: false\n"));
  out.push_back(File("etc/tuned/tuned-main.conf", "daemon = 1\nprofile_dirs = /usr/lib/tuned\n"));
  out.push_back(File("etc/yum.conf", "[main]\ngpgcheck=1\n"));
  out.push_back(File("etc/os-release", "NAME=\"Red Hat Enterprise Linux\"\nVERSION_ID=\"9.4\"\n"
                                       "PRETTY_NAME=\"Red Hat Enterprise Linux 9.4 (Plow)\"\n"));
  out.push_back(File("etc/system-release", "Red Hat Enterprise Linux release 9.4 (Plow)\n"));
  out.push_back(File("etc/pki/tls/certs/ca-bundle.crt", "DISTRO CA\n"));
  return WithParents(std::move(out), {"usr/lib/python3.9/site-packages/cloudinit", "etc/sysconfig", "etc/default",
                                      "etc/modules-load.d", "etc/cloud/cloud.cfg.d", "lib/modules/5.14.0-427.el9"});
}

// Needs no WithParents: all paths lie directly in the one directory, which is listed first.
std::vector<LayerEntry> NetworkdDispatcherTree() {
  return {Dir("networkd-dispatcher-2.1", 0755),
          File("networkd-dispatcher-2.1/networkd-dispatcher", "#!/usr/bin/python3\n# dispatcher\n", 0755),
          File("networkd-dispatcher-2.1/networkd-dispatcher.service", "[Service]\nExecStart=/usr/bin/networkd-dispatcher\n"),
          File("networkd-dispatcher-2.1/networkd-dispatcher.conf", "networkd_dispatcher_args=\"--run-startup-triggers\"\n")};
}

}  // namespace internal::docker::testing
