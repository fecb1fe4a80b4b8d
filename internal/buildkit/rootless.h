#pragma once
// Rootless re-execution: a rootless bake runs its embedded engine inside a user namespace in
// which the invoking user is root. The program gets there by replacing itself, once, with
// `unshare`, which starts the same program again with the same arguments inside new user and
// mount namespaces; the child knows itself by BAKER_ROOTLESS_CHILD and by the namespace.

#include <string>
#include <vector>

#include "platform/errors/errors.h"

namespace internal::buildkit {

/// Set to "1" in the child's environment by the re-execution and by nothing else.
inline constexpr char kRootlessChildEnv[] = "BAKER_ROOTLESS_CHILD";

/// Whether the process runs in a user namespace other than the initial one (its uid map is not
/// the identity over the whole range). False when the map cannot be read.
bool RunningInUserNS();

/// Whether BAKER_ROOTLESS_CHILD is set to a non-empty value.
bool isRootlessChild();

/// Whether the process runs in a user namespace or BAKER_ROOTLESS_CHILD is set.
bool InUserNamespaceOrChild();

/// The command line of the re-execution: unshare -r -m --map-auto -- self args...
std::vector<std::string> buildReexecArgv(const std::string& unshare, const std::string& self,
                                         const std::vector<std::string>& args);

/// Makes sure the process runs where the embedded engine can work rootless: nothing to do in a
/// user namespace or as root; otherwise the process image is replaced by unshare, which runs
/// this program again from the start (holding the locks handed on, platform::filelock), and this
/// call does not return. Fails when
/// BAKER_ROOTLESS_CHILD is set outside a user namespace, when unshare is not on PATH, or when
/// the replacement fails.
platform::errors::Status EnsureRootless();

}  // namespace internal::buildkit
