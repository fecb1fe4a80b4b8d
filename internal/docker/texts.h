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

}  // namespace internal::docker::texts
