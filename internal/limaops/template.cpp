/*
 * Turns a checked description of a virtual machine into a Lima template in YAML and, when an
 * output path is set, writes it to a file. GenerateVMTemplate leads: it validates the specs, has
 * buildLimaTemplate fill a LimaTemplate, and ToYAML prints that. Along the way a guest script is
 * chosen, which either sets up a login or installs a systemd unit that runs a test suite after
 * boot. The scripts are plain text put together from the specs' values, so the input checks have
 * to run before any of them is built.
 */
#include "internal/limaops/template.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "pkg/file/file.h"
#include "pkg/file/oserror.h"
#include "pkg/file/path.h"
#include "pkg/types/errors.h"
#include "platform/gocompat/strconv.h"
#include "platform/goyaml/goyaml.h"
#include "platform/goyaml/keyorder.h"
#include "platform/slog/logger.h"
#include "platform/slog/time.h"

namespace internal::limaops {

namespace errors = platform::errors;
namespace slog = platform::slog;
namespace types = pkg::types;
using errors::Errorf;
using errors::Result;
using errors::Status;
using nlohmann::ordered_json;

namespace {

bool IsWindows(const types::OSType& os) {
  return os == types::OSTypeWindows2019 || os == types::OSTypeWindows2022;
}

bool IsRHEL(const types::OSType& os) { return os == types::OSTypeRHEL8 || os == types::OSTypeRHEL9; }

// Values the generated script writes unquoted into its lines: a suite line equal to the
// here-document's delimiter would end the document early and run the rest of the suite as
// root, and a line break in the OS type would leave its comment line.
Status CheckScriptInputs(const types::AnyVMTemplateGenerator& specs) {
  const std::string os = specs.GetOSType().value;
  if (os.find_first_of("\r\n") != std::string::npos)
    return errors::Fail(Errorf("OS type {} holds a line break", platform::gocompat::Quote(os)));
  const std::string spec = specs.GetGossSpecContent();
  // A view into spec, which therefore has to outlive the loop.
  std::string_view rest = spec;
  for (int line = 1; !rest.empty(); ++line) {
    size_t end = rest.find('\n');
    // Without a further line feed end is npos and substr takes all that is left, so an unended
    // last line is checked too. The match is exact, as in the shell: a delimiter with a blank
    // after it does not end a here-document.
    if (rest.substr(0, end) == kGossSpecDelimiter)
      return errors::Fail(Errorf("test specification line {} is the here-document delimiter {}", line,
                                 platform::gocompat::Quote(kGossSpecDelimiter)));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return {};
}

// A script built line by line, each line ending with a line feed.
struct ScriptLines {
  std::string text;
  void operator()(std::string_view line) {
    text += line;
    text += '\n';
  }
};

// The script builders unpack this by position as [user, password, key], so the order of the fields
// matters. All three are strings, and the compiler would not notice a swap.
struct Login {
  std::string user, password, key;
};

Login LoginOf(const types::AnyVMTemplateGenerator& specs) {
  return {specs.GetUsername(), specs.GetPassword(), specs.GetSSHPublicKey()};
}

// The image host uses its own names for processors: release "22.04" with "aarch64" gives a file
// name of "ubuntu-22.04-server-cloudimg-arm64.img", and any other arch gives "amd64".
std::string UbuntuImage(std::string_view release, std::string_view arch) {
  return fmt::format("https://{}/releases/{}/release/ubuntu-{}-server-cloudimg-{}.img", kUbuntuCloudImageHost,
                     release, release, arch == "aarch64" ? "arm64" : "amd64");
}

}  // namespace

// Empty strings, zeros, false flags and empty lists are left out, so that Lima's own defaults
// apply to them. The keys come out in the order they are set here, because ordered_json keeps
// insertion order and Marshal is told not to sort.
Result<std::string> LimaTemplate::ToYAML() const {
  ordered_json doc = ordered_json::object();
  if (!VMType.empty()) doc["vmType"] = VMType;
  if (CPUs != 0) doc["cpus"] = CPUs;
  if (!Memory.empty()) doc["memory"] = Memory;
  if (!Disk.empty()) doc["disk"] = Disk;
  if (!Images.empty()) {
    ordered_json list = ordered_json::array();
    for (const auto& image : Images) {
      ordered_json item = ordered_json::object();
      // Written even when empty, which happens for the systems that getImagesForOSType has no
      // image address for.
      item["location"] = image.Location;
      if (!image.Arch.empty()) item["arch"] = image.Arch;
      if (!image.Digest.empty()) item["digest"] = image.Digest;
      list.push_back(std::move(item));
    }
    doc["images"] = std::move(list);
  }
  if (!Mounts.empty()) {
    ordered_json list = ordered_json::array();
    for (const auto& mount : Mounts) {
      ordered_json item = ordered_json::object();
      item["location"] = mount.Location;
      if (mount.Writable) item["writable"] = true;
      list.push_back(std::move(item));
    }
    doc["mounts"] = std::move(list);
  }
  // The block itself being present counts: with no field set it still prints an empty "ssh" map.
  // The same goes for "containerd" below.
  if (SSH) {
    ordered_json ssh = ordered_json::object();
    if (SSH->LocalPort != 0) ssh["localPort"] = SSH->LocalPort;
    if (SSH->LoadDotSSHPubKeys) ssh["loadDotSSHPubKeys"] = true;
    if (SSH->ForwardAgent) ssh["forwardAgent"] = true;
    doc["ssh"] = std::move(ssh);
  }
  if (Containerd) {
    ordered_json containerd = ordered_json::object();
    if (Containerd->System) containerd["system"] = true;
    if (Containerd->User) containerd["user"] = true;
    doc["containerd"] = std::move(containerd);
  }
  if (!Provision.empty()) {
    ordered_json list = ordered_json::array();
    for (const auto& step : Provision) {
      ordered_json item = ordered_json::object();
      item["mode"] = step.Mode;
      item["script"] = step.Script;
      list.push_back(std::move(item));
    }
    doc["provision"] = std::move(list);
  }
  if (!Env.empty()) {
    // A copy, since this method is const and the entries are both reordered and moved from.
    std::vector<std::pair<std::string, std::string>> entries(Env.begin(), Env.end());
    // With sorting turned off in Marshal, the variables have to be put into the YAML library's key
    // order here, so that equal templates print the same text.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return platform::goyaml::KeyLess(a.first, b.first); });
    ordered_json env = ordered_json::object();
    for (auto& [k, v] : entries) env[k] = std::move(v);
    doc["env"] = std::move(env);
  }
  if (Plain) doc["plain"] = true;
  return platform::goyaml::Marshal(doc, {.sort_keys = false});
}

// The checks run from cheap to costly, and each failure is wrapped in the error of its stage, so a
// caller can tell bad specs from a failed marshal or write. Nothing touches the disk until the
// whole YAML text exists.
Result<VMTemplateGenerateResponse> GenerateVMTemplate(const types::AnyVMTemplateGenerator* specs) {
  if (!specs) return errors::Fail(types::ErrVMTemplateGenSpecsValidationFailed);
  if (auto ok = specs->ValidateSpecs(); !ok)
    return errors::Fail(Errorf("{}: {}", types::ErrVMTemplateGenFailed, ok.error()));
  if (auto ok = CheckScriptInputs(*specs); !ok)
    return errors::Fail(Errorf("{}: {}", types::ErrVMTemplateGenFailed, ok.error()));
  const std::string id = specs->GetSpecsID();
  // The clock starts after the checks, so TimeTaken covers building, printing and writing.
  const auto start = std::chrono::steady_clock::now();
  auto yaml = buildLimaTemplate(*specs).ToYAML();
  if (!yaml) {
    slog::Error("yaml marshal failed", "specsId", id, "vmName", specs->GetVMName(), "error", yaml.error());
    return errors::Fail(Errorf("{}: {}", types::ErrVMTemplateGenYAMLMarshalFailed, yaml.error()));
  }
  VMTemplateGenerateResponse response;
  response.SpecsID = id;
  response.Status = "pass";
  // The text moves into the response here, and the write below reads it from there; yaml is not to
  // be used after this.
  response.TemplateYAML = std::move(*yaml);
  // Without an output path the caller gets the text alone, and TemplatePath is not set.
  if (const std::string out = specs->GetOutputPath(); !out.empty()) {
    const std::string dir = pkg::file::Dir(out);
    if (auto made = pkg::file::MkdirAll(dir, 0755); !made) {
      slog::Error("failed to create output directory", "specsId", id, "dir", dir, "error", made.error());
      return errors::Fail(Errorf("{}: {}", types::ErrVMTemplateGenFileWriteFailed, made.error()));
    }
    // The provision script may hold a login password in plain text, so the file is asked for with
    // access for its owner alone.
    if (auto written = pkg::file::WriteRegularFile(out, response.TemplateYAML, 0600); !written) {
      slog::Error("failed to write template file", "specsId", id, "outputPath", out, "error", written.error());
      return errors::Fail(Errorf("{}: {}", types::ErrVMTemplateGenFileWriteFailed, written.error()));
    }
    response.TemplatePath = out;
  }
  response.TimeTaken = slog::FormatDuration(std::chrono::steady_clock::now() - start);
  return response;
}

// Zero in the specs means "not given": CPUs become 2, memory "4GiB" and disk "50GiB". A memory of
// 8 gives "8GiB".
LimaTemplate buildLimaTemplate(const types::AnyVMTemplateGenerator& specs) {
  LimaTemplate t;
  t.VMType = "qemu";
  t.CPUs = specs.GetCPUs() != 0 ? specs.GetCPUs() : 2;
  t.Memory = fmt::format("{}GiB", specs.GetMemory() != 0 ? specs.GetMemory() : 4);
  t.Disk = fmt::format("{}GiB", specs.GetDisk() != 0 ? specs.GetDisk() : 50);
  t.Images = getImagesForOSType(specs);
  // The false makes the mount read-only in the guest, and ToYAML then leaves out its "writable"
  // key.
  for (const std::string& location : {specs.GetGossBinaryMount(), specs.GetGossSpecsMount()})
    if (!location.empty()) t.Mounts.push_back({location, false});
  // Port 0 and the unset agent flag are not printed, so the block comes out as "loadDotSSHPubKeys:
  // true" alone.
  t.SSH = LimaSSH{.LocalPort = 0, .LoadDotSSHPubKeys = true, .ForwardAgent = false};
  t.Containerd = LimaContainerd{};
  // The caller's own steps go in first, so the built script is the last in the list.
  for (const auto& step : specs.GetProvisionScripts()) t.Provision.push_back({step.Mode, step.Script});
  const std::string spec = specs.GetGossSpecContent();
  if (!specs.GetUsername().empty() || !specs.GetPassword().empty() || !specs.GetSSHPublicKey().empty() ||
      !spec.empty()) {
    // With a suite the step runs in "boot" mode and installs the test unit; without one it runs in
    // "system" mode and sets up the login.
    if (std::string script = buildCloudInitScript(specs); !script.empty())
      t.Provision.push_back({spec.empty() ? "system" : "boot", std::move(script)});
  }
  for (auto& [k, v] : specs.GetEnv()) t.Env[k] = v;
  t.Plain = true;
  return t;
}

// The first match wins: an address given in the specs, then the built-in image for Ubuntu 24.04,
// then the systems without a built-in image, and Ubuntu 22.04 for whatever is left, including a
// type not named here. A digest belongs to one given image, so it is passed on only with an
// address from the specs.
std::vector<LimaImage> getImagesForOSType(const types::AnyVMTemplateGenerator& specs) {
  std::string arch = specs.GetArch();
  if (arch.empty()) arch = "x86_64";
  if (std::string location = specs.GetImageLocation(); !location.empty())
    return {LimaImage{std::move(location), arch, specs.GetImageDigest()}};
  const types::OSType os = specs.GetOSType();
  if (os == types::OSTypeUbuntu2404) return {LimaImage{UbuntuImage("24.04", arch), arch, ""}};
  // These get an entry with an empty location, so the list still holds one image with its arch.
  for (const auto* other : {&types::OSTypeRHEL8, &types::OSTypeRHEL9, &types::OSTypeLumora5,
                            &types::OSTypeLumoraImmutable5, &types::OSTypeWindows2019, &types::OSTypeWindows2022})
    if (os == *other) return {LimaImage{"", arch, ""}};
  return {LimaImage{UbuntuImage("22.04", arch), arch, ""}};
}

// A suite takes precedence over everything else: when there is one, the login values do not enter
// the script. An empty result means there is nothing to do, and buildLimaTemplate then adds no
// step.
std::string buildCloudInitScript(const types::AnyVMTemplateGenerator& specs) {
  if (std::string spec = specs.GetGossSpecContent(); !spec.empty())
    return buildGossBootValidateScript(spec, specs.GetOSType());
  if (specs.GetUsername().empty() && specs.GetPassword().empty() && specs.GetSSHPublicKey().empty()) return "";
  if (IsWindows(specs.GetOSType())) return buildWindowsCloudInitScript(specs);
  return buildLinuxCloudInitScript(specs);
}

std::string buildLinuxCloudInitScript(const types::AnyVMTemplateGenerator& specs) {
  const types::OSType os = specs.GetOSType();
  const auto [user, password, key] = LoginOf(specs);
  ScriptLines line;
  line("#!/bin/bash");
  line("# User configuration provisioning script for Linux");
  line(fmt::format("# OS Type: {}", os.value));
  line("");
  // A password or key needs a user to belong to. Without a user the password is not used, and a
  // key only has the effect on sshd further down.
  if (!user.empty()) {
    // An account that exists already is left as it is, so running the script again does not fail
    // on useradd. The password and key steps stand outside this test and reach such an account
    // too.
    line(fmt::format("if ! id -u {} > /dev/null 2>&1; then", user));
    // On RHEL the user "dev" gives "useradd -m -s /bin/bash -G wheel dev"; elsewhere the group
    // option is missing.
    line(fmt::format("  useradd -m -s /bin/bash {}{}", IsRHEL(os) ? "-G wheel " : "", user));
    line(fmt::format("  echo '{} ALL=(ALL) NOPASSWD:ALL' > /etc/sudoers.d/{}", user, user));
    line(fmt::format("  chmod 0440 /etc/sudoers.d/{}", user));
    line("fi");
    line("");
    if (!password.empty()) {
      line(fmt::format("echo '{}:{}' | chpasswd", user, password));
      line("");
    }
    if (!key.empty()) {
      line(fmt::format("mkdir -p /home/{}/.ssh", user));
      line(fmt::format("echo '{}' >> /home/{}/.ssh/authorized_keys", key, user));
      // The script creates these files as root. With its usual strict checks, sshd ignores a key
      // file that others can write or that belongs to the wrong user, hence the modes and the
      // chown.
      line(fmt::format("chmod 700 /home/{}/.ssh", user));
      line(fmt::format("chmod 600 /home/{}/.ssh/authorized_keys", user));
      line(fmt::format("chown -R {}:{} /home/{}/.ssh", user, user, user));
      line("");
    }
  }
  if (!key.empty()) {
    // The commented line has to be handled first. The second pattern also matches inside
    // "#PasswordAuthentication yes" and, run first, would turn it into "#PasswordAuthentication
    // no", still a comment that the other pattern no longer finds.
    line("sed -i 's/#PasswordAuthentication yes/PasswordAuthentication no/' /etc/ssh/sshd_config");
    line("sed -i 's/PasswordAuthentication yes/PasswordAuthentication no/' /etc/ssh/sshd_config");
    // The service is called sshd on these systems, while Ubuntu knows it as ssh, which is why the
    // other branch has a second attempt. The closing "|| true" keeps a failed reload from counting
    // as an error.
    if (os == types::OSTypeLumora5 || IsRHEL(os))
      line("systemctl reload sshd 2>/dev/null || true");
    else
      line("systemctl reload sshd 2>/dev/null || service ssh reload 2>/dev/null || true");
  }
  if (os == types::OSTypeLumora5) {
    // Old entries are deleted before the new one is appended, so repeated runs leave a single
    // line. The empty value turns off the fallback servers built into systemd-resolved, and the
    // restart makes it take effect.
    line("sed -i '/FallbackDNS/d' /etc/systemd/resolved.conf");
    line("echo \"FallbackDNS=\" >> /etc/systemd/resolved.conf");
    line("systemctl restart systemd-resolved");
    line("");
  }
  // The script does not set "-e", so on a guest without these units the commands fail and the
  // lines after them still run.
  line("systemctl start containerd.service");
  line("systemctl stop kubelet.service");
  line("");
  // The path stands unquoted in the list, so the shell may expand it; the "-f" test passes over
  // any word that names no file.
  line(fmt::format("for goss_path in {}; do", kGuestGossBinary));
  line("  if [ -f \"$goss_path\" ] && [ ! -x \"$goss_path\" ]; then");
  line("    chmod +x \"$goss_path\"");
  line("  fi");
  line("done");
  line("");
  return line.text;
}

std::string buildWindowsCloudInitScript(const types::AnyVMTemplateGenerator& specs) {
  const auto [user, password, key] = LoginOf(specs);
  ScriptLines line;
  line("# PowerShell script for Windows user configuration");
  line(fmt::format("# OS Type: {}", specs.GetOSType().value));
  line("");
  // Everything below hangs on the account, so without a user the script is just its comment lines.
  if (user.empty()) return line.text;
  line(fmt::format("$username = '{}'", user));
  // New-LocalUser takes the password as a secure string, and ConvertTo-SecureString accepts plain
  // text only together with -Force. Without a password the line is left out and the -NoPassword
  // form is used below.
  if (!password.empty()) line(fmt::format("$password = ConvertTo-SecureString '{}' -AsPlainText -Force", password));
  line("if (-not (Get-LocalUser -Name $username -ErrorAction SilentlyContinue)) {");
  if (!password.empty())
    line("  New-LocalUser -Name $username -Password $password -FullName $username -Description 'Created by Lima'");
  else
    line("  New-LocalUser -Name $username -NoPassword -FullName $username -Description 'Created by Lima'");
  // Inside the "if" block, so an account that already existed is not made an administrator.
  line("  Add-LocalGroupMember -Group 'Administrators' -Member $username");
  line("}");
  line("");
  if (!key.empty()) {
    // The PowerShell string is in double quotes so that $username is filled in when the script
    // runs in the guest.
    line("$sshDir = \"C:\\Users\\$username\\.ssh\"");
    line("if (-not (Test-Path $sshDir)) { New-Item -ItemType Directory -Path $sshDir -Force }");
    line(fmt::format("Add-Content -Path \"$sshDir\\authorized_keys\" -Value '{}'", key));
    // "/inheritance:r" drops the rights inherited from the parent folder, and the grant leaves the
    // user full control that files and folders inside take over.
    line("icacls \"$sshDir\" /inheritance:r /grant:r \"$username:(OI)(CI)F\"");
  }
  return line.text;
}

// Writes the suite and then the unit as two here-documents. The quotes around each delimiter keep
// the shell from expanding "$" or backticks in the text, so the suite reaches the guest unchanged.
// CheckScriptInputs has already refused a suite with the delimiter on a line of its own.
std::string buildGossBootValidateScript(const std::string& spec, const types::OSType& os) {
  std::string s;
  s += fmt::format("mkdir -p {}\n", pkg::file::Dir(kGossSpecPath));
  s += fmt::format("cat > {} <<'{}'\n", kGossSpecPath, kGossSpecDelimiter);
  s += spec;
  // The delimiter counts only on a line of its own. Without this line feed a suite ending in "x"
  // would run into it, and the document would not end there.
  if (!spec.ends_with('\n')) s += '\n';
  s += fmt::format("{}\n\n", kGossSpecDelimiter);
  s += fmt::format("cat > {} <<'{}'\n", kGossUnitPath, kGossUnitDelimiter);
  s += buildGossBootValidateUnit(os);
  s += fmt::format("{}\n\n", kGossUnitDelimiter);
  // systemd has to reread its unit files before it can start the one just written.
  s += "systemctl daemon-reload\n";
  // With "--no-block" the command returns once the job is queued. The unit waits for
  // multi-user.target and then sleeps, and the boot script should not be held up by either.
  s += fmt::format("systemctl start --no-block {}\n", pkg::file::Base(kGossUnitPath));
  return s;
}

// As a "oneshot" unit it runs its commands one after another, and systemd sets no start timeout
// for that type by default, so the sleep and the suite may take their time. RemainAfterExit keeps
// the unit active afterwards, so a second start in the same boot does not run the suite again.
std::string buildGossBootValidateUnit(const types::OSType& os) {
  std::string s;
  s += "[Unit]\n";
  s += "Description=QKD-22696: run boot-time goss validation once the guest has settled\n";
  s += "After=multi-user.target\n\n";
  s += "[Service]\n";
  s += "Type=oneshot\n";
  s += "RemainAfterExit=yes\n";
  // These commands have no "-" before the path, so a failure would stop the unit before the suite.
  // The shell reports the status of its last command, here the restart of the resolver.
  if (os == types::OSTypeLumora5 || os == types::OSTypeLumoraImmutable5)
    s += "ExecStartPre=/bin/sh -c \"sed -i '/FallbackDNS/d' /etc/systemd/resolved.conf; echo FallbackDNS= >> "
         "/etc/systemd/resolved.conf; systemctl restart systemd-resolved\"\n";
  // The "-" before the path tells systemd to carry on when the command fails, as on a guest
  // without these services.
  s += "ExecStartPre=-/bin/systemctl start containerd.service\n";
  s += "ExecStartPre=-/bin/systemctl stop kubelet.service\n";
  // The pause comes after the services have been started and stopped, so the suite sees the guest
  // once it has settled.
  s += fmt::format("ExecStartPre=/bin/sleep {}\n", kGossSettleSeconds);
  // "|| true" lets the marker go out even when tests fail, so the marker says that the run has
  // ended, and the verdict is in the JSON result file. The marker is tried on three consoles,
  // since a guest may lack some of them. "$c" is left to the shell: systemd replaces a name
  // without braces only where it is a word of its own.
  s += fmt::format(
      "ExecStart=/bin/sh -c '{} --gossfile {} validate --retry-timeout 0s --sleep 1s -f json > {} 2> {} || true; "
      "for c in /dev/console /dev/hvc0 /dev/ttyS0; do echo {} > \"$c\" 2>/dev/null || true; done'\n",
      kGuestGossBinary, kGossSpecPath, kGossResultPath, kGossStderrPath, kGossBootMarker);
  return s;
}

}  // namespace internal::limaops
