#include "pkg/types/validate.h"
#include "platform/gocompat/strings.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pkg/types/bake_specs.h"
#include "pkg/types/errors.h"
#include "pkg/imagename/imagename.h"
#include "platform/oci/reference.h"
#include "platform/gocompat/strconv.h"
#include "platform/gocompat/utf8.h"
#include "platform/gourl/url.h"
#include "platform/slog/logger.h"

// Every rule appends its problems to one list, in rule order, and nothing stops early; the
// problems are then joined, one per line, under ErrValidationFailed. A problem made here, not a
// sentinel, does not name the area again ("bakery/bake_specs: "): the validation's line does.

namespace pkg::types {
namespace gocompat = platform::gocompat;

namespace errors = platform::errors;
using errors::Error;
using errors::Errorf;
using platform::gocompat::Quote;
using platform::gocompat::ReplaceAll;
using platform::gourl::Redacted;

namespace {

using Problems = std::vector<Error>;




errors::Status Finish(const Problems& problems) {
  if (problems.empty()) return {};
  return errors::Fail(Errorf("{}: {}", ErrValidationFailed, *errors::Join(problems)));
}

// ---- Snapshot times --------------------------------------------------------------------------

constexpr std::string_view kSnapshotLayout = "20060102T150405Z";

// A text in double quotes as time parse errors show it: quotes and backslashes escaped, control
// characters and bytes outside ASCII as \x escapes.
std::string TimeQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x80) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

bool IsDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// One or two digits; fixed requires two.
bool GetNum(std::string_view& s, bool fixed, int& out) {
  if (!IsDigitAt(s, 0)) return false;
  if (!IsDigitAt(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

// Parses value as a UTC time in the layout YYYYMMDDTHHMMSSZ, with the error texts of Go's time
// parser for that layout ("parsing time "x" as "20060102T150405Z": cannot parse "y" as "01"").
errors::Result<std::chrono::sys_time<std::chrono::nanoseconds>> ParseSnapshotTime(
    std::string_view value) {
  enum Elem { kYear, kMonth, kDay, kHour, kMinute, kSecond, kEnd };
  struct Chunk {
    std::string_view prefix;
    Elem elem;
    std::string_view layout;
  };
  static constexpr Chunk kChunks[] = {{"", kYear, "2006"}, {"", kMonth, "01"},  {"", kDay, "02"},
                                      {"T", kHour, "15"},  {"", kMinute, "04"}, {"", kSecond, "05"},
                                      {"Z", kEnd, ""}};
  const std::string_view whole = value;
  auto cannot_parse = [&](std::string_view rest, std::string_view elem) {
    return errors::Fail(
        errors::New(fmt::format("parsing time {} as {}: cannot parse {} as {}", TimeQuote(whole),
                                TimeQuote(kSnapshotLayout), TimeQuote(rest), TimeQuote(elem))));
  };
  auto message = [&](std::string_view msg) {
    return errors::Fail(errors::New(fmt::format("parsing time {}{}", TimeQuote(whole), msg)));
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;
  for (const auto& chunk : kChunks) {
    for (char c : chunk.prefix) {
      if (value.empty() || value[0] != c) return cannot_parse(value, chunk.prefix);
      value.remove_prefix(1);
    }
    if (chunk.elem == kEnd) {
      if (!value.empty()) return message(": extra text: " + TimeQuote(value));
      break;
    }
    const std::string_view hold = value;
    bool ok = true;
    std::string_view range;
    switch (chunk.elem) {
      case kYear:
        ok = value.size() >= 4;
        for (size_t i = 0; ok && i < 4; ++i) ok = IsDigitAt(value, i);
        if (ok) {
          year = std::stoi(std::string(value.substr(0, 4)));
          value.remove_prefix(4);
        }
        break;
      case kMonth:
        ok = GetNum(value, true, month);
        if (ok && (month <= 0 || month > 12)) range = "month";
        break;
      case kDay:
        ok = GetNum(value, true, day);
        break;
      case kHour:
        ok = GetNum(value, false, hour);
        if (hour >= 24) range = "hour";
        break;
      case kMinute:
        ok = GetNum(value, true, minute);
        if (minute >= 60) range = "minute";
        break;
      case kSecond:
        ok = GetNum(value, true, second);
        if (!ok) break;
        if (second >= 60) {
          range = "second";
          break;
        }
        // A fractional second the layout does not name is read all the same.
        if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && IsDigitAt(value, 1)) {
          size_t n = 2;
          while (IsDigitAt(value, n)) ++n;
          size_t digits = std::min<size_t>(n, 10) - 1;
          nanos = std::stoll(std::string(value.substr(1, digits)));
          for (size_t i = digits; i < 9; ++i) nanos *= 10;
          value.remove_prefix(n);
        }
        break;
      case kEnd:
        break;
    }
    if (!range.empty()) return message(fmt::format(": {} out of range", range));
    if (!ok) return cannot_parse(hold, chunk.layout);
  }
  using namespace std::chrono;
  const year_month_day date{std::chrono::year{year},
                            std::chrono::month{static_cast<unsigned>(month)},
                            std::chrono::day{static_cast<unsigned>(day)}};
  if (day < 1 || !date.ok()) return message(": day out of range");
  return sys_days{date} + hours{hour} + minutes{minute} + seconds{second} + nanoseconds{nanos};
}

// The time rules shared by Debian snapshots and the Ubuntu snapshot timestamp; format_message
// leads the parser's error.
std::optional<Error> CheckSnapshotTime(std::string_view trimmed, std::string_view format_message) {
  auto t = ParseSnapshotTime(trimmed);
  if (!t) return Errorf("{}: {}", format_message, t.error());
  if (*t < kUbuntuSnapshotServiceStart)
    return errors::New(fmt::format(
        "snapshot date {} precedes Ubuntu Snapshot Service start (2023-03-01)", trimmed));
  if (*t > std::chrono::system_clock::now())
    return errors::New(fmt::format("snapshot timestamp {} cannot be in the future", trimmed));
  return std::nullopt;
}

std::optional<Error> CheckDebSnapshot(std::string_view snapshot) {
  std::string_view trimmed = gocompat::TrimSpace(snapshot);
  if (gocompat::EqualFold(trimmed, "yes") || gocompat::EqualFold(trimmed, "no")) return std::nullopt;
  return CheckSnapshotTime(
      trimmed,
      "invalid format: expected YYYYMMDDTHHMMSSZ (e.g., 20240301T030400Z) format or yes/no value");
}

// ---- Common rules ----------------------------------------------------------------------------

void CheckOVFKey(const std::string& key, Problems& p) {
  if (key.empty()) {
    p.push_back(ErrOVFPropertyKeyEmpty);
    return;
  }
  if (key.size() > 62)
    p.push_back(
        Errorf("{}: key {} has length {}", ErrOVFPropertyKeyTooLong, Quote(key), key.size()));
  if (key.find_first_of("<>&\"") != std::string::npos)
    p.push_back(Errorf("{}: key {}", ErrOVFPropertyKeyUnsafe, Quote(key)));
  for (std::string_view builtin : kBuiltinPropertyKeys) {
    if (key == builtin) {
      p.push_back(Errorf("{}: key {}", ErrOVFPropertyKeyBuiltin, Quote(key)));
      break;
    }
  }
}

// An image the bake pulls is read with the bake's own grammar of references here, so that one
// it could not pull is refused before any work starts.
void CheckImageReference(const std::string& image, const Error& invalid, Problems& p) {
  if (auto ref = platform::oci::ParseReference(image); !ref) p.push_back(Errorf("{}: {}", invalid, ref.error()));
}

void CheckCommon(const BaseBakeSpecs& s, Problems& p) {
  const auto& os = s.OSSpecs;
  if (os.Name.empty()) p.push_back(ErrOSNameRequired);
  if (os.Version.empty()) p.push_back(ErrOSVersionRequired);
  if (os.Image.empty()) {
    p.push_back(ErrOSImageRequired);
  } else if (os.Name != "windows") {
    // Windows installs from an installation image, a path or URL; every other OS is an image.
    CheckImageReference(os.Image, ErrOSImageInvalid, p);
  }

  if (s.KubernetesSpec.Image.empty()) {
    p.push_back(ErrKubernetesImageRequired);
  } else {
    CheckImageReference(s.KubernetesSpec.Image, ErrKubernetesImageInvalid, p);
  }

  const int64_t size = s.DiskSpec.SizeMB;
  if (size <= 0) {
    p.push_back(Errorf("{}: got {}", ErrDiskSizeNotPositive, size));
  } else if (os.Name == "windows") {
    if (size < 40960)
      p.push_back(errors::New(
          fmt::format("disk size must be at least 40Gi for windows (got {} MiB)", size)));
  } else if (size < 20480) {
    p.push_back(errors::New(
        fmt::format("disk size must be at least 20Gi for {} (got {} MiB)", os.Name, size)));
  }
  if (size > kMaxDiskSizeMB)
    p.push_back(errors::New(
        fmt::format("disk size must be at most {} MiB, the largest disk a stream-optimised "
                    "VMDK holds (got {} MiB)",
                    kMaxDiskSizeMB, size)));

  const std::string& name = s.MetadataSpec.Name;
  if (name.empty()) {
    p.push_back(ErrMetadataNameRequired);
  } else if (auto fault = pkg::imagename::Fault(name); !fault.empty()) {
    p.push_back(Errorf("{}: {} {}", ErrMetadataNameUnsafe, Quote(name), fault));
  }

  const auto& ovf = s.OVFSpec;
  if (ovf.DravoVersion != 0 && (ovf.DravoVersion < 10 || ovf.DravoVersion > 21))
    p.push_back(errors::New(fmt::format(
        "ovf.dravoVersion must be 0 (default) or between 10 and 21, got {}", ovf.DravoVersion)));
  if (ovf.NumCPUs < 0)
    p.push_back(
        errors::New(fmt::format("ovf.numCPUs must be 0 (default) or >= 1, got {}", ovf.NumCPUs)));
  if (ovf.MemoryMB != 0 && ovf.MemoryMB < 512)
    p.push_back(errors::New(
        fmt::format("ovf.memoryMB must be 0 (default) or >= 512, got {}", ovf.MemoryMB)));
  for (const auto& [key, value] : ovf.Properties) {
    CheckOVFKey(key, p);
    if (value.empty()) p.push_back(Errorf("{}: key {}", ErrOVFPropertyValueEmpty, Quote(key)));
  }

  const auto& mode = s.BakeModeValue;
  if (!mode.empty() && mode != BakeModeStandard && mode != BakeModeCustom)
    p.push_back(Errorf("{}: got {}", ErrBakeModeInvalid, Quote(mode)));
}

// ---- Linux rules -----------------------------------------------------------------------------

void CheckRepomdSnapshot(const std::string& path, const std::string& snapshot, Problems& p) {
  if (snapshot.size() > 512) {
    p.push_back(Errorf("{}: {}: exceeds 512 characters", path, ErrRepomdSnapshotURLInvalid));
    return;
  }
  std::string expanded =
      ReplaceAll(ReplaceAll(snapshot, "$releasever", "5"), "$basearch", "x86_64");
  auto url = platform::gourl::Parse(expanded);
  if (!url) {
    p.push_back(Errorf("{}: {}: {}", path, ErrRepomdSnapshotURLInvalid, url.error()));
  } else if (url->scheme == "http" || url->scheme == "https") {
    if (!url->path.ends_with(".list"))
      p.push_back(Errorf("{}: {}: URL path must end in .list", path, ErrRepomdSnapshotURLInvalid));
  } else {
    p.push_back(Errorf("{}: {}: must use http or https, got {}", path, ErrRepomdSnapshotURLInvalid,
                       Quote(url->scheme)));
  }
}

// Each of texts (or of the lists among them) that holds a control character: each becomes a
// line of a repository file in the image, where a line break would add settings of its own.
template <typename... Texts>
void CheckRepositoryLines(const std::string& path, Problems& p, const Texts&... texts) {
  auto check = [&](const std::string& t) {
    if (HasControlCharacter(t))
      p.push_back(Errorf("{}: {}: got {}", path, ErrRepositoryUnsafe, Quote(Redacted(t))));
  };
  auto check_all = [&](const auto& v) {
    if constexpr (std::is_convertible_v<decltype(v), const std::string&>) {
      check(v);
    } else {
      for (const auto& t : v) check(t);
    }
  };
  (check_all(texts), ...);
}

void CheckRepositories(const RepositorySpecs& r, Problems& p) {
  for (size_t i = 0; i < r.Repomds.size(); ++i) {
    const auto& repo = r.Repomds[i];
    const std::string path = fmt::format("repositories.repomds[{}]", i);
    if (repo.Name.empty()) p.push_back(Errorf("{}: {}", path, ErrRepomdNameRequired));
    if (repo.BaseURL.empty()) p.push_back(Errorf("{}: {}", path, ErrRepomdBaseURLRequired));
    if (!repo.Snapshot.empty()) CheckRepomdSnapshot(path + ".snapshot", repo.Snapshot, p);
    CheckRepositoryLines(path, p, repo.Name, repo.BaseURL);
  }
  for (size_t i = 0; i < r.Debs.size(); ++i) {
    const auto& deb = r.Debs[i];
    const std::string path = fmt::format("repositories.debs[{}]", i);
    if (deb.Name.empty()) p.push_back(Errorf("{}: {}", path, ErrDebNameRequired));
    if (deb.URL.empty()) p.push_back(Errorf("{}: {}", path, ErrDebURLRequired));
    if (deb.Suites.empty()) p.push_back(Errorf("{}: {}", path, ErrDebSuitesRequired));
    if (deb.Components.empty()) p.push_back(Errorf("{}: {}", path, ErrDebComponentsRequired));
    if (!gocompat::TrimSpace(deb.Snapshot).empty()) {
      if (auto err = CheckDebSnapshot(deb.Snapshot)) p.push_back(*err);
    }
    CheckRepositoryLines(path, p, deb.Name, deb.URL, deb.Suites, deb.Components, deb.GPGKey);
  }
  for (size_t i = 0; i < r.NuGets.size(); ++i) {
    const auto& nuget = r.NuGets[i];
    const std::string path = fmt::format("repositories.nugets[{}]", i);
    if (nuget.Name.empty()) p.push_back(Errorf("{}: {}", path, ErrNuGetNameRequired));
    if (nuget.URL.empty()) p.push_back(Errorf("{}: {}", path, ErrNuGetURLRequired));
  }
  auto invalid = [&](std::string_view field, const std::string& value) {
    p.push_back(errors::New(fmt::format("{} has invalid value {}", field, Quote(value))));
  };
  const auto& custom = r.CustomRepoLifecycle;
  if (!custom.empty() && custom != RepositoryLifecycleRemove &&
      custom != RepositoryLifecycleAlwaysKeep)
    invalid("customRepoLifecycle", custom);
  const auto& base = r.BaseRepoLifecycle;
  if (!base.empty() && base != RepositoryLifecycleRemove && base != RepositoryLifecycleAlwaysKeep &&
      base != RepositoryLifecycleReenableAfterBake)
    invalid("baseRepoLifecycle", base);
}

void CheckPackageList(const List<Package>& list, std::string_view which, Problems& p) {
  for (size_t i = 0; i < list.size(); ++i) {
    const Package& pkg = list[i];
    if (gocompat::TrimSpace(pkg.Name).empty()) {
      p.push_back(errors::New(fmt::format("packages.{}[{}]: name must not be empty", which, i)));
    } else if (auto fault = PackageTextFault(pkg.Name); !fault.empty()) {
      p.push_back(errors::New(
          fmt::format("packages.{}[{}]: name {} {}", which, i, Quote(pkg.Name), fault)));
    }
    if (auto fault = PackageTextFault(pkg.Version); !fault.empty())
      p.push_back(errors::New(
          fmt::format("packages.{}[{}]: version {} {}", which, i, Quote(pkg.Version), fault)));
  }
}

void CheckPackages(const PackageSpecs& pkgs, Problems& p) {
  CheckPackageList(pkgs.Present, "present", p);
  CheckPackageList(pkgs.Absent, "absent", p);
}

template <typename T>
void CheckKeyValues(const List<T>& items, std::string_view name, const Error& key_required,
                    const Error& value_required, const Error& unsafe, Problems& p) {
  // Each pair becomes a line of a file or a word of a script in the image: a control character
  // (a line break above all) would add lines of its own.
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string path = fmt::format("{}[{}]", name, i);
    if (items[i].Key.empty()) p.push_back(Errorf("{}: {}", path, key_required));
    if (items[i].Value.empty()) p.push_back(Errorf("{}: {}", path, value_required));
    if (HasControlCharacter(items[i].Key))
      p.push_back(Errorf("{}: {}: got {}", path, unsafe, Quote(items[i].Key)));
    else if (HasControlCharacter(items[i].Value))
      p.push_back(Errorf("{}: {}: got {}", path, unsafe, Quote(items[i].Value)));
  }
}

void CheckServices(const List<ServiceSpec>& services, Problems& p) {
  static constexpr std::string_view kUnitSuffixes[] = {
      ".service",   ".socket", ".timer", ".target", ".mount",
      ".automount", ".path",   ".swap",  ".slice",  ".scope"};
  for (size_t i = 0; i < services.size(); ++i) {
    const auto& svc = services[i];
    const std::string path = fmt::format("services[{}]", i);
    // The name as the terminal may show it: a file's control characters never reach it raw.
    const std::string shown = platform::gocompat::QuoteIfUnprintable(svc.Name);
    if (svc.Name.empty()) {
      p.push_back(Errorf("{}: {}", path, ErrServiceNameRequired));
    } else {
      bool suffixed = false;
      for (auto suffix : kUnitSuffixes) suffixed = suffixed || svc.Name.ends_with(suffix);
      if (!suffixed)
        p.push_back(
            errors::New(fmt::format("{} ({}): must have a valid systemd unit type suffix "
                                    "(.service, .socket, .timer, .target, .mount, "
                                    ".automount, .path, .swap, .slice, .scope)",
                                    path, shown)));
      if (auto fault = ServiceNameFault(svc.Name); !fault.empty())
        p.push_back(errors::New(fmt::format("{} ({}): name {}", path, shown, fault)));
    }
    if (!svc.Status.empty() && svc.Status != ServiceStatusEnabled &&
        svc.Status != ServiceStatusDisabled)
      p.push_back(errors::New(fmt::format("{} ({}): invalid status {}, must be {} or {}", path,
                                          shown, Quote(svc.Status), Quote(ServiceStatusEnabled),
                                          Quote(ServiceStatusDisabled))));
    if (!svc.Mask.empty() && svc.Mask != ServiceMaskMasked && svc.Mask != ServiceMaskUnmasked)
      p.push_back(errors::New(fmt::format("{} ({}): invalid mask {}, must be {} or {}", path,
                                          shown, Quote(svc.Mask), Quote(ServiceMaskMasked),
                                          Quote(ServiceMaskUnmasked))));
    if (svc.Status == ServiceStatusEnabled && svc.Mask == ServiceMaskMasked)
      p.push_back(Errorf("{} ({}): {}", path, shown, ErrServiceEnabledAndMasked));
  }
}

bool SafeAddonIdentifier(const std::string& s) {
  static const RE2 pattern{std::string(kAddonIdentifierPattern)};
  return RE2::PartialMatch(s, pattern) && s.find("..") == std::string::npos;
}

void CheckAddonLayers(const List<BriscoPackageLayerSpec>& layers, Problems& p) {
  for (size_t i = 0; i < layers.size(); ++i) {
    const auto& layer = layers[i];
    const std::string path = fmt::format("addons[{}]", i);
    if (layer.Name.empty()) {
      p.push_back(Errorf("{}: {}: Name is required", path, ErrAddonFieldMissing));
    } else {
      if (kAddonOVFKeyPrefix.size() + layer.Name.size() > 62)
        p.push_back(Errorf("{}: {}: OVF key {}{} exceeds 62 characters", path,
                           ErrAddonOVFKeyTooLong, kAddonOVFKeyPrefix, layer.Name));
      if (!SafeAddonIdentifier(layer.Name))
        p.push_back(Errorf("{}: {}: Name {}", path, ErrAddonUnsafeName, Quote(layer.Name)));
    }
    if (layer.RepoPath.empty()) {
      p.push_back(Errorf("{}: {}: RepoPath is required", path, ErrAddonFieldMissing));
    } else if (!SafeAddonIdentifier(layer.RepoPath)) {
      p.push_back(Errorf("{}: {}: RepoPath {}", path, ErrAddonUnsafeName, Quote(layer.RepoPath)));
    }
    const auto& source = layer.ThickBundleSource;
    if (source.empty()) {
      p.push_back(Errorf("{}: {}: ThickBundleSource is required", path, ErrAddonFieldMissing));
    } else if (!source.starts_with("http://") && !source.starts_with("https://")) {
      struct stat st;
      if (::stat(source.c_str(), &st) != 0 && errno == ENOENT)
        p.push_back(Errorf("{}: {}: ThickBundleSource {} does not exist", path,
                           ErrAddonBundleNotFound, Quote(source)));
    }
  }
}

void CheckFiles(const List<FileSpec>& files, Problems& p) {
  for (size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    const std::string path = fmt::format("files[{}]", i);
    if (f.Source.empty()) p.push_back(Errorf("{}: {}", path, ErrFileSourceRequired));
    if (f.Destination.empty()) {
      p.push_back(Errorf("{}: {}", path, ErrFileDestinationRequired));
    } else if (!f.Destination.starts_with('/')) {
      p.push_back(
          Errorf("{}: {}: got {}", path, ErrFileDestinationNotAbsolute, Quote(f.Destination)));
    }
  }
}

void CheckLinux(const BaseLinuxBakeSpecs& s, Problems& p) {
  CheckCommon(s, p);
  CheckRepositories(s.RepoSpecs, p);
  CheckPackages(s.PackageSpec, p);
  CheckKeyValues(s.SysctlList, "sysctls", ErrSysctlKeyRequired, ErrSysctlValueRequired, ErrSysctlUnsafe, p);
  CheckKeyValues(s.KernelSpec.Parameters, "kernel.parameters", ErrKernelParamKeyRequired,
                 ErrKernelParamValueRequired, ErrKernelParamUnsafe, p);
  CheckServices(s.ServiceList, p);
  CheckAddonLayers(s.BriscoPackageLayersList, p);
  CheckFiles(s.FileList, p);
}

// The Linux result joined with a snapshot problem, which carries the validation sentinel itself.
errors::Status JoinSnapshotProblem(errors::Status common, const std::optional<Error>& snapshot) {
  if (!snapshot) return common;
  Error wrapped = Errorf("{}: {}", ErrValidationFailed, *snapshot);
  if (common) return errors::Fail(wrapped);
  return errors::Fail(*errors::Join(std::vector<Error>{common.error(), wrapped}));
}

}  // namespace

errors::Status BaseBakeSpecs::Validate() const {
  Problems p;
  CheckCommon(*this, p);
  return Finish(p);
}

errors::Status BaseLinuxBakeSpecs::Validate() const {
  Problems p;
  CheckLinux(*this, p);
  return Finish(p);
}

errors::Status RhelBakeSpecs::Validate() const { return BaseLinuxBakeSpecs::Validate(); }

errors::Status LumoraBakeSpecs::Validate() const {
  std::optional<Error> snapshot;
  if (!SnapshotRepoURL.empty()) {
    if (SnapshotRepoURL.size() > 512) {
      snapshot = errors::New("bakery/lumora_bake_specs: snapshot repo URL exceeds 512 characters");
    } else {
      auto url = platform::gourl::Parse(SnapshotRepoURL);
      if (!url || url->host.empty() || (url->scheme != "http" && url->scheme != "https"))
        snapshot = errors::New(fmt::format(
            "bakery/lumora_bake_specs: snapshot repo URL must be an http/https URL, got {}",
            Quote(Redacted(SnapshotRepoURL))));
    }
  }
  return JoinSnapshotProblem(BaseLinuxBakeSpecs::Validate(), snapshot);
}

errors::Status UbuntuBakeSpecs::Validate() const {
  std::optional<Error> snapshot;
  if (std::string_view ts = gocompat::TrimSpace(SnapshotTimestamp); !ts.empty())
    snapshot =
        CheckSnapshotTime(ts, "invalid format: expected YYYYMMDDTHHMMSSZ (e.g., 20240301T030400Z)");
  return JoinSnapshotProblem(BaseLinuxBakeSpecs::Validate(), snapshot);
}

errors::Status WindowsBakeSpecs::Validate() const {
  Problems p;
  CheckCommon(*this, p);
  const auto& win = WindowsSpec;
  if (!win.Accounts.empty())
    platform::slog::Warn(
        "WindowsAccountSpecs is deprecated as of v3.7 and will be removed in v3.8; local user "
        "accounts should not be "
        "configured via baker",
        "accounts_count", static_cast<int64_t>(win.Accounts.size()));
  for (size_t i = 0; i < win.Accounts.size(); ++i) {
    const std::string path = fmt::format("windows.accounts[{}]", i);
    if (win.Accounts[i].Name.empty())
      p.push_back(Errorf("{}: {}", path, ErrWindowsAccountNameRequired));
    if (win.Accounts[i].Password.empty())
      p.push_back(Errorf("{}: {}", path, ErrWindowsAccountPasswordRequired));
  }
  static constexpr std::string_view kRegistryTypes[] = {
      WindowsRegistryDWORD,  WindowsRegistryQWORD,   WindowsRegistrySZ,
      WindowsRegistryBinary, WindowsRegistryMultiSZ, WindowsRegistryNone};
  for (size_t i = 0; i < win.Registries.size(); ++i) {
    const auto& reg = win.Registries[i];
    const std::string path = fmt::format("windows.registries[{}]", i);
    if (reg.Key.empty()) p.push_back(Errorf("{}: {}", path, ErrWindowsRegistryKeyRequired));
    if (reg.Name.empty()) p.push_back(Errorf("{}: {}", path, ErrWindowsRegistryNameRequired));
    bool known = false;
    for (auto t : kRegistryTypes) known = known || reg.Type == t;
    if (!known)
      p.push_back(Errorf("{}: {}: got {}", path, ErrWindowsRegistryTypeInvalid, Quote(reg.Type)));
  }
  return Finish(p);
}

bool IsSafeAddonIdentifier(std::string_view s) { return SafeAddonIdentifier(std::string(s)); }

bool HasControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

namespace {

/// White space and control characters of Unicode (C0, DEL, C1 and the separators).
bool IsSpaceOrControl(char32_t r) {
  if (r < 0x20 || r == ' ' || (r >= 0x7f && r <= 0xa0)) return true;
  switch (r) {
    case 0x1680: case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000: case 0xfeff:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200a;
  }
}

// Why text cannot be one word of a command line that no reader can take for more; empty when it
// can. `escapes` lets a backslash through, as in systemd's escaped unit names ("a\x2db.mount").
std::string_view WordFault(std::string_view text, bool escapes) {
  for (size_t i = 0; i < text.size();) {
    auto [r, n] = gocompat::DecodeRune(text.substr(i));
    if (r == '\'' || r == '"' || r == '`') return "holds a quote";
    if (r == '\\' && !escapes) return "holds a backslash";
    if (IsSpaceOrControl(r)) return "holds white space or a control character";
    i += n;
  }
  // What a shell would take for an expansion or an operator ("$(id)", "a;b"); a byte below 0x80
  // stands for itself in UTF-8.
  const size_t at = text.find_first_of("$;&|<>");
  if (at == std::string_view::npos) return {};
  switch (text[at]) {
    case '$': return "holds \"$\"";
    case ';': return "holds \";\"";
    case '&': return "holds \"&\"";
    case '|': return "holds \"|\"";
    case '<': return "holds \"<\"";
    default: return "holds \">\"";
  }
}

}  // namespace

std::string_view PackageTextFault(std::string_view text) {
  if (!text.empty() && text.front() == '-') return "starts with \"-\"";
  return WordFault(text, /*escapes=*/false);
}

std::string_view ServiceNameFault(std::string_view name) { return WordFault(name, /*escapes=*/true); }

}  // namespace pkg::types
