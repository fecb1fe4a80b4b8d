/*
 * Adds the boot files of a rootless GRUB image to a build graph, with one render function per
 * distribution. Each passes a state through an optional /etc/fstab, a script written to /tmp and
 * run with the identity's values, and the EFI wrapper files. A step exists only in the state it
 * returns, so every result has to be carried on.
 */
#include "internal/docker/rootless_grub.h"

#include <filesystem>

#include "internal/docker/texts.h"
#include "pkg/grub/identity.h"

namespace internal::docker {

namespace llb = platform::buildengine::llb;

namespace {

constexpr char kLumoraScript[] = "/tmp/mk-setup-grub.sh";
constexpr char kUbuntuCfgScript[] = "/tmp/mk-grub-cfg-rootless.sh";
constexpr char kUbuntuEfiScript[] = "/tmp/mk-efi-image-rootless.sh";

/// Runs args as they are: no shell, so every identity value stays one argument.
llb::State RunArgs(const llb::State& state, std::vector<std::string> args) {
  llb::RunOptions opts;
  opts.args = std::move(args);
  return state.Run(std::move(opts)).Root();
}

}  // namespace

// Parameters "a" and "b" give "a b"; an empty list gives an empty string, which is still passed as
// an argument.
std::string RootlessGRUBIdentity::extraCmdline() const {
  std::string out;
  for (const auto& p : KernelParameters) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

llb::State writeFstab(const llb::State& state, const RootlessGRUBIdentity& id) {
  if (id.Fstab.empty()) return state;
  return state.Mkfile("/etc/fstab", 0644, id.Fstab);
}

llb::State writeEFIWrapper(const std::string& os_name, const std::string& text, const llb::State& state) {
  // An OS name without wrapper paths is no error: the state comes back unchanged.
  auto it = pkg::grub::EFIWrapperPaths.find(os_name);
  if (it == pkg::grub::EFIWrapperPaths.end()) return state;
  llb::MkdirOptions parents;
  parents.make_parents = true;
  llb::State s = state;
  for (const auto& path : it->second)
    s = s.Mkdir(std::filesystem::path(path).parent_path().string(), 0755, parents).Mkfile(path, 0644, text);
  return s;
}

llb::State renderLumoraRootlessGRUB(const llb::State& state, const RootlessGRUBIdentity& id) {
  llb::State s = writeFstab(state, id).Mkfile(kLumoraScript, 0755, std::string(texts::kMkSetupGrub));
  // The empty strings are real arguments that hold their places, keeping RootID second and /boot
  // fourth.
  s = RunArgs(s, {kLumoraScript, "", id.RootID, "", "/boot", id.RootFstype, id.extraCmdline()});
  return writeEFIWrapper("lumora", pkg::grub::Wrappers.Lumora(id.BootUUID), s);
}

llb::State renderUbuntuRootlessGRUB(const llb::State& state, const RootlessGRUBIdentity& id) {
  llb::State s = writeFstab(state, id).Mkfile(kUbuntuCfgScript, 0755, std::string(texts::kMkGrubCfgRootless));
  s = RunArgs(s, {kUbuntuCfgScript, id.RootID, id.extraCmdline()});
  s = writeEFIWrapper("ubuntu", pkg::grub::Wrappers.Ubuntu(id.BootUUID), s);
  s = s.Mkfile(kUbuntuEfiScript, 0755, std::string(texts::kMkEfiImageRootless));
  return RunArgs(s, {kUbuntuEfiScript, pkg::grub::InstallTarget});
}

}  // namespace internal::docker
