#pragma once
// The fixed tables the validation rules of the bake specification use, and the patterns of the
// image-check tools.

#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>

namespace pkg::types {

/// Largest disk, in MiB, that the stream-optimised VMDK writer holds: its grain tables address
/// sectors with 32 bits, 2 TiB in all, less room for its own tables.
inline constexpr int64_t kMaxDiskSizeMB = (int64_t{1} << 21) - 1;

/// Keys of the OVF product properties that the OVA stage writes itself; a custom property must
/// not reuse them.
inline constexpr std::array<std::string_view, 11> kBuiltinPropertyKeys = {
    "BUILD_TIMESTAMP",
    "BUILD_DATE",
    "corvan-system.mkr.os-type",
    "corvan-system.mkr.os-name",
    "corvan-system.mkr.os-version",
    "corvan-system.mkr.os-arch",
    "corvan-system.mkr.os-variant",
    "CNI_VERSION",
    "CONTAINERD_VERSION",
    "KUBERNETES_SEMVER",
    "KUBERNETES_SOURCE_TYPE",
};

/// The first instant the Ubuntu snapshot service can serve.
inline constexpr std::chrono::sys_seconds kUbuntuSnapshotServiceStart{
    std::chrono::sys_days{std::chrono::year{2023} / std::chrono::March / 1}};

/// Name and repository path of an add-on layer.
inline constexpr std::string_view kAddonIdentifierPattern =
    "^[A-Za-z0-9](?:[A-Za-z0-9._/-]*[A-Za-z0-9])?$";
/// Whether s matches the add-on identifier pattern and holds no "..".
bool IsSafeAddonIdentifier(std::string_view s);
/// The OVF property key of an add-on layer is this prefix followed by the layer's name.
inline constexpr std::string_view kAddonOVFKeyPrefix = "corvan-system.guest.kubernetes.addons.";

/// Whether text holds a C0 control character or DEL: in a text that becomes a line of a file
/// (a repository or setting), a line break would add lines of its own.
bool HasControlCharacter(std::string_view text);

/// Why a package name or version cannot be handed to a package manager as one argument of its
/// own; empty when it can. Refused: texts starting with "-" (an option to the package manager)
/// and texts with white space, a quote, a backslash, a control character or one of "$", ";",
/// "&", "|", "<", ">" (no package name or version holds them; in "$(id)" or "a;b" they read as a
/// shell's). Nothing reaches a shell; the check keeps each text one word that cannot change the
/// command, and one a reader cannot take for more.
std::string_view PackageTextFault(std::string_view text);

/// Why a service name cannot be handed to systemctl as one argument; empty when it can. The rule
/// of package texts, but for two things unit names hold: a leading "-" ("-.mount", the root
/// file system, which the bake passes after "--") and a backslash (systemd's escapes, as in
/// "mnt-a\x2db.mount").
std::string_view ServiceNameFault(std::string_view name);

/// Virtual-machine name of the image-check tools.
inline constexpr std::string_view kVMNamePattern = "^[A-Za-z0-9._-]{1,63}$";
/// User name of the image-check tools.
inline constexpr std::string_view kUsernamePattern = "^[A-Za-z][A-Za-z0-9_-]{0,31}$";
/// One-line SSH public key of the image-check tools.
inline constexpr std::string_view kSSHPublicKeyPattern =
    "^(ssh-rsa|ssh-ed25519|ecdsa-sha2-nistp(256|384|521)) [A-Za-z0-9+/]+=*( [^\r\n]*)?$";

}  // namespace pkg::types
