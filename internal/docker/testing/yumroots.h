#pragma once
// Stub roots of the yum-style flavours, laid over StubRoot(): stand-ins for their package,
// subscription, hardening and image tools, and the files their steps edit, so that a whole
// flavour graph can be solved on the stub engine.
//
//   auto ref = env->Push("lumora", {StubRoot(), LumoraRoot()});
//   auto k8s = env->Push("k8s", {DistributionRoot("{}"), NetworkdDispatcherTree()});

#include <string>
#include <vector>

#include "internal/docker/testing/stubimage.h"

namespace internal::docker::testing {

/// What the rpm and zopk stand-ins report as installed, in the unsorted order they print it.
/// Names with architecture ("bash.x86_64") and version-release ("5.2.15-1.lm5").
struct InstalledPackage {
  std::string name, arch, version;
};
const std::vector<InstalledPackage>& StubInstalledPackages();

/// A Lumora 5 root: stand-ins zopk ("list installed" prints StubInstalledPackages), rpm
/// (answers -qa, with or without --queryformat), mkinitrd, passwd, ssh-keygen,
/// ansible-playbook, and mkfs.erofs in /usr/sbin, which logs its arguments and builds the image
/// with the host's mkfs.erofs (copied to /usr/bin) without the -z option that tool may lack;
/// the host's jq, mke2fs and e2fsck; busybox awk; and the files the graph edits:
/// /boot/lumora.cfg, lumora.repo and lumora-updates.repo, zopk.conf (a bare "excludepkgs"
/// line), /usr/lib/os-release (with VARIANT lines; /etc/os-release links to it), tuned,
/// auditd and playbook files, /usr/bin/goss (0644), a CA bundle "DISTRO CA", and a /usr tree
/// marker. kernel_config becomes /lib/modules/6.1.10-lumora/build/.config; empty leaves no
/// kernel tree.
std::vector<LayerEntry> LumoraRoot(const std::string& kernel_config = "CONFIG_EXT4_FS=y\nCONFIG_EROFS_FS=y\n");

/// A RHEL 9 root: stand-ins dnf, yum, rpm, passwd, ssh-keygen and subscription-manager, the
/// host's jq and busybox awk, and the files the graph edits (ubi.repo, a redhat.repo that stays,
/// systemd.conf of dnf's protected list, cloud.cfg with "ssh_pwauth: false", tuned-main.conf,
/// yum.conf, os-release, the cloud-init package directory). "subscription-manager register" reads the
/// two secret files, fails when either is missing or empty, and logs instead of the values
/// their lengths and SHA-256 sums ("--username=<n>:<sha256>"); it never writes a value.
std::vector<LayerEntry> RhelRoot();

/// The networkd-dispatcher-2.1 tree of a Kubernetes distribution image.
std::vector<LayerEntry> NetworkdDispatcherTree();

}  // namespace internal::docker::testing
