#pragma once
// Fixed file contents written into every image: scripts, units, module block lists and
// configuration files. They live as files under texts/ and are built into the program.

#include <string_view>

namespace internal::docker::texts {

extern const std::string_view kGandreldAutorestart;   // gandreld-autorestart.conf
extern const std::string_view kToolsConf;             // tools.conf
extern const std::string_view kLogRedirectScript;     // log_redirect.sh
extern const std::string_view kLogRedirectUnit;       // logredirector.service
extern const std::string_view kKubernetesNonRoot;     // kubernetes_non_root.sh
extern const std::string_view kBlocklistNouveau;      // blocklist-nouveau.conf
extern const std::string_view kBlocklistFramebuffer;  // blocklist-framebuffer.conf
extern const std::string_view kJournaldConf;          // journald.conf
extern const std::string_view kLogrotateMessages;     // logrotate-messages
extern const std::string_view kLogrotateTimerOverride;  // logrotate-timer-override.conf
extern const std::string_view kHosts;                 // hosts
extern const std::string_view kMkSetupGrub;           // mk-setup-grub.sh (Lumora boot-loader configuration)
extern const std::string_view kMkGrubCfgRootless;     // mk-grub-cfg-rootless.sh
extern const std::string_view kMkEfiImageRootless;    // mk-efi-image-rootless.sh
extern const std::string_view kChronyRoutable;        // 20-chrony-routable (networkd-dispatcher hook)
extern const std::string_view kChronyOff;             // 20-chrony-off
extern const std::string_view kChronyNoCarrier;       // 20-chrony-no-carrier
extern const std::string_view kChronyHelper;          // chrony-helper
extern const std::string_view kPreserveHostnameUnit;  // preserve-hostname-cloud-init-cfg.service
extern const std::string_view kPreserveHostnameScript;  // preserve-hostname-cloud-init-cfg.sh
extern const std::string_view kCloudInitLogging;      // 05_logging.cfg
extern const std::string_view kGandreldAfterDbus;     // afterdbus.conf
extern const std::string_view kIp4Save;               // ip4save
extern const std::string_view kIp6Save;               // ip6save
extern const std::string_view kModprobeConf;          // modprobe.conf (modules never loaded)
extern const std::string_view kLogrotateRsyslog;      // logrotate-rsyslog
extern const std::string_view kSuidRules;             // suid.rules (audit of privileged binaries)
extern const std::string_view kStigHandlers;          // stig-handlers.yml (hardening playbook handlers)
extern const std::string_view kExportPackagesRpmArch;  // export-packages-rpm-arch.sh (name.arch per package)
extern const std::string_view kExportPackagesRpm;      // export-packages-rpm.sh (bare names)
extern const std::string_view kExportKernelConfig;     // export-kernel-config.sh
extern const std::string_view kExportSystemInfoLumora;  // export-system-info-lumora.sh
extern const std::string_view kExportSystemInfoRhel;   // export-system-info-rhel.sh
extern const std::string_view kRhelDefaultGrub;        // rhel-default-grub (/etc/default/grub)
extern const std::string_view kCloudInitFeatureOverrides;  // cloudinit-feature-overrides.py
extern const std::string_view kNetworkUUIDCleanup;     // 99-network-uuid-cleanup.cfg
extern const std::string_view kFeatureOverrides;      // feature_overrides.py (cloud-init)
extern const std::string_view kDisableCloudInitNetworking;      // disable-cloud-init-networking
extern const std::string_view kDisableCloudInitNetworkingUnit;  // disable-cloud-init-networking.service
extern const std::string_view kDeferCloudInitGenerator;         // defer-cloud-init-generator
extern const std::string_view kLogrotateRsyslogUbuntu;  // logrotate-rsyslog-ubuntu
extern const std::string_view kFipsOfflineInstallUnit;  // fips-offline-install.service
extern const std::string_view kGrubCloudImgSettings;  // 50-cloudimg-settings.cfg
extern const std::string_view kGrubTuned;             // 99-tuned.cfg
extern const std::string_view kExportPackagesDeb;     // export-packages-deb.sh
extern const std::string_view kExportSystemInfoDeb;   // export-system-info-deb.sh
extern const std::string_view kExportOfflinePackages;  // export-offline-packages.sh

}  // namespace internal::docker::texts
