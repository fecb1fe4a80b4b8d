/*
 * Extends a build-graph state with the steps that images share: system configuration, Kubernetes
 * set-up and the clean-up before an image is generalised. Each function takes a state, chains file
 * operations and shell commands onto it and returns the result; the commands run when the graph is
 * solved, not here. Every step works on the file system left by the one before, so files come
 * before the commands that use them, and a caller must go on with the returned state.
 */
#include "internal/docker/tasks.h"

#include <string>

#include "internal/docker/texts.h"

namespace internal::docker {

using platform::buildengine::llb::MkdirOptions;
using platform::buildengine::llb::MkfileOptions;
using platform::buildengine::llb::RmOptions;
using platform::buildengine::llb::RootOwner;
using platform::buildengine::llb::State;

namespace {

const MkfileOptions kRootFile{.owner = RootOwner()};
const RmOptions kMayBeMissing{.allow_not_found = true};

std::string Text(std::string_view s) { return std::string(s); }

/// A shell step that writes the bash completion of program to the completions directory.
State Completion(const State& state, const std::string& program, const std::string& name) {
  // Runs program inside the image, so it must be installed there already and the completions
  // directory must exist. Both arguments land unquoted in a single-quoted script and must not
  // contain quotes or spaces.
  return state.Run("sh -c '" + program + " completion bash > /usr/share/bash-completion/completions/" + name + "'")
      .Root();
}

/// A shell step that deletes the regular files below dir whose names match pattern in any case.
/// Names travel NUL-separated, so white space or line ends in a name cannot split it.
State DeleteFilesNamed(const State& state, const std::string& dir, const std::string& pattern) {
  // The inner double quotes keep the shell from expanding the pattern, so find receives it whole.
  // The pipeline's status is that of xargs, hence a missing dir does not fail the step.
  return state.Run("sh -c 'find " + dir + " -type f -iname \"" + pattern + "\" -print0 | xargs -0 rm -rf'").Root();
}

}  // namespace

// The unit file of logredirector has to be written before systemctl enables it.
State CommonSysTasks(const State& state) {
  return state.Mkdir("/etc/systemd/system/gandreld.service.d/", 0755)
      .Mkfile("/etc/systemd/system/gandreld.service.d/autorestart.conf", 0644, Text(texts::kGandreldAutorestart))
      .Mkdir("/etc/corvan-tools", 0755)
      .Mkfile("/etc/corvan-tools/tools.conf", 0644, Text(texts::kToolsConf), kRootFile)
      .Mkdir("/opt", 0755)
      .Mkfile("/opt/log_redirect.sh", 0755, Text(texts::kLogRedirectScript), kRootFile)
      .Mkfile("/etc/systemd/system/logredirector.service", 0644, Text(texts::kLogRedirectUnit), kRootFile)
      .Run("systemctl enable logredirector.service")
      .Root()
      .Mkfile("/etc/profile.d/kubernetes_non_root.sh", 0644, Text(texts::kKubernetesNonRoot))
      .Mkdir("/var/log/kubernetes", 0755)
      .Mkdir("/var/log/kubernetes/audit", 0755)
      .Mkfile("/etc/modprobe.d/blocklist-nouveau.conf", 0644, Text(texts::kBlocklistNouveau))
      .Mkfile("/etc/modprobe.d/blocklist-framebuffer.conf", 0644, Text(texts::kBlocklistFramebuffer))
      .Mkfile("/etc/systemd/journald.conf", 0644, Text(texts::kJournaldConf), kRootFile)
      .Mkfile("/etc/logrotate.d/messages", 0755, Text(texts::kLogrotateMessages))
      .Mkdir("/etc/systemd/system/logrotate.timer.d", 0755)
      .Mkfile("/etc/systemd/system/logrotate.timer.d/override.conf", 0644, Text(texts::kLogrotateTimerOverride))
      .Run("systemctl enable logrotate.timer")
      .Root()
      .Run("sed -i 's/^PASS_MAX_DAYS.*$/PASS_MAX_DAYS -1/g' /etc/login.defs")
      .Root()
      .Mkdir("/var/lib/containerd", 0755);
}

// The units and binaries must be in place already. ln -s without -f fails on an existing name, so
// these steps cannot be applied twice to one state.
State CommonK8sTasks(const State& state) {
  State s = state.Run("sh -c 'ln -s /etc/systemd/system/containerd.service /usr/lib/systemd/system/docker.service'")
                .Root()
                .Run("systemctl enable containerd")
                .Root()
                .Run("sh -c 'ln -s /usr/local/bin/ctr /usr/bin/ctr'")
                .Root()
                .Run("sh -c 'ln -s /usr/local/bin/crictl /usr/bin/crictl'")
                .Root()
                .Run("sh -c 'ln -s /usr/local/bin/critest /usr/bin/critest'")
                .Root()
                .Run("systemctl enable registry")
                .Root()
                .Run("systemctl enable kubelet")
                .Root()
                .Run("systemctl enable chrony-wait.service")
                .Root();
  s = Completion(s, "/usr/bin/kubectl", "kubectl");
  s = Completion(s, "/usr/bin/kubeadm", "kubeadm");
  s = Completion(s, "/usr/bin/crictl", "crictl");
  // Undoes the enabling of containerd above, so the returned state has it disabled.
  return s.Run("systemctl disable containerd.service").Root();
}

// Removes what ties the image to the machine it was made on. The empty machine-id makes systemd
// generate a new one at boot; the file is deleted first, then recreated empty and owned by root.
State CommonSysPrepTasks(const State& state) {
  State s = state
                .Run("sh -c 'rm -rf /var/lib/cloud /var/log/cloud-init.log /var/log/cloud-init-output.log "
                     "/var/run/cloud-init'")
                .Root()
                .Run("sh -c 'cloud-init clean --machine-id'")
                .Root()
                .Rm("/etc/cloud/cloud-init.disabled", kMayBeMissing)
                .Run("sh -c 'rm -rf /etc/machine-id'")
                .Root()
                .Mkfile("/etc/machine-id", 0644, "", kRootFile)
                .Run("sh -c 'rm -rf /etc/hostname'")
                .Root()
                .Mkfile("/etc/hostname", 0644, "localhost.local\n", kRootFile)
                .Mkfile("/etc/hosts", 0644, Text(texts::kHosts), kRootFile)
                .Run("sh -c 'rm -rf /var/log/wtmp /var/log/lastlog'")
                .Root()
                .Mkfile("/var/log/wtmp", 0644, "", kRootFile)
                .Mkfile("/var/log/lastlog", 0664, "", kRootFile);
  for (const char* dir : {"/lib/netplan", "/etc/netplan", "/run/netplan"}) s = DeleteFilesNamed(s, dir, "*.yaml");
  s = DeleteFilesNamed(s, "/etc/ssh", "ssh_host_*");
  // Files named *.log are emptied but kept, while rotated ones whose path ends in a digit or "z",
  // such as syslog.1 or syslog.2.gz, are deleted. The fresh wtmp and lastlog match neither rule.
  return s.Run("rm -rf /root/.ssh/authorized_keys")
      .Root()
      .Run("sh -c 'find /var/log -type f -iname \"*.log\" -exec truncate -s 0 {} +'")
      .Root()
      .Run("sh -c \"find /var/log -type f -regex '.*[0-9z]$' -print0 | xargs -0 rm -rf\"")
      .Root()
      .Rm("/swap.img", kMayBeMissing)
      .Rm("/swapfile", kMayBeMissing)
      .Rm("/mnt/resource/swapfile", kMayBeMissing)
      .Rm("/root/.bash_history", kMayBeMissing);
}

}  // namespace internal::docker
