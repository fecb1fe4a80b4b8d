#include "pkg/types/vm_specs.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include <utility>

#include "pkg/types/errors.h"
#include "pkg/types/validate.h"

namespace pkg::types {

namespace errors = platform::errors;
using errors::Error;
using errors::Status;

namespace {

// The patterns are ASCII and read bytes (Latin-1), so a comment holding bytes that are not
// UTF-8 is judged by the same rule as any other text.
const RE2& CompiledPattern(std::string_view pattern) {
  static const RE2::Options options = [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return o;
  }();
  static const RE2 name(kVMNamePattern, options);
  static const RE2 user(kUsernamePattern, options);
  static const RE2 key(kSSHPublicKeyPattern, options);
  if (pattern == kVMNamePattern) return name;
  if (pattern == kUsernamePattern) return user;
  return key;
}

bool Matches(std::string_view text, std::string_view pattern) {
  return RE2::PartialMatch(text, CompiledPattern(pattern));
}

// PowerShell ends a single-quoted string at U+2018 to U+201B as at the ASCII apostrophe. Their
// UTF-8 forms (E2 80 98 to E2 80 9B) hold no byte that may end a longer sequence, so a byte scan
// finds exactly the decoded characters, whatever stray bytes stand around them.
bool HoldsTypographicQuote(std::string_view text) {
  for (size_t at = text.find("\xE2\x80"); at != std::string_view::npos; at = text.find("\xE2\x80", at + 1)) {
    if (at + 2 >= text.size()) return false;
    const auto third = static_cast<unsigned char>(text[at + 2]);
    if (third >= 0x98 && third <= 0x9B) return true;
  }
  return false;
}

Status Verdict(bool ok, const Error& err) {
  if (ok) return {};
  return errors::Fail(err);
}

// The name check shared by every request naming an instance.
void CheckVMName(std::string_view name, const Error& missing, std::vector<Error>& problems) {
  if (name.empty()) {
    problems.push_back(missing);
    return;
  }
  if (auto ok = ValidateVMName(name); !ok) problems.push_back(ok.error());
}

Status JoinProblems(const Error& base, std::vector<Error> problems) {
  if (problems.empty()) return {};
  return errors::Fail(NewLimaValidationError(base, std::move(problems)));
}

// A list as "[a b c]".
std::string ListText(const std::vector<std::string>& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

}  // namespace

Status ValidateVMName(std::string_view name) {
  if (!Matches(name, kVMNamePattern)) return errors::Fail(ErrRerevizVMNameInvalid);
  // The name is a word of limactl's command lines ("stop <name>"): one beginning with "-"
  // would be read as an option. The pattern allows it, so its text would not tell the user why.
  static const Error leading_hyphen = errors::WrapWith(
      ErrRerevizVMNameLeadingHyphen.Message(), {ErrRerevizVMNameLeadingHyphen, ErrRerevizVMNameInvalid});
  if (name.starts_with('-')) return errors::Fail(leading_hyphen);
  return {};
}

Status ValidateVMUsername(std::string_view name) {
  return Verdict(Matches(name, kUsernamePattern), ErrRerevizUsernameInvalid);
}

Status ValidateVMPassword(std::string_view password) {
  // Every refused ASCII character is found by a byte scan, since in UTF-8 an ASCII byte never
  // stands inside a longer sequence; bytes that are not UTF-8 pass.
  for (char ch : password) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '\'' || c < 32 || c == 127) return errors::Fail(ErrRerevizPasswordInvalid);
  }
  return Verdict(!HoldsTypographicQuote(password), ErrRerevizPasswordInvalid);
}

Status ValidateVMSSHPublicKey(std::string_view key) {
  bool ok = key.find_first_of("'\r\n") == std::string_view::npos && !HoldsTypographicQuote(key) &&
            Matches(key, kSSHPublicKeyPattern);
  return Verdict(ok, ErrRerevizSSHPublicKeyInvalid);
}

Error NewLimaValidationError(const Error& base, std::vector<Error> problems) {
  problems.insert(problems.begin(), base);
  return *errors::Join(problems);
}

Status VMTemplateGenerateSpecs::ValidateSpecs() const {
  std::vector<Error> problems;
  CheckVMName(VMName, ErrVMTemplateGenSpecsVMNameNotProvided, problems);
  if (OSType.value.empty()) problems.push_back(ErrVMTemplateGenSpecsOSTypeNotProvided);
  if (CPUs < 0) problems.push_back(ErrVMTemplateGenSpecsCPUsNotPositive);
  if (Memory < 0) problems.push_back(ErrVMTemplateGenSpecsMemoryNotPositive);
  if (Disk < 0) problems.push_back(ErrVMTemplateGenSpecsDiskNotPositive);
  if (ImageLocation.empty()) problems.push_back(ErrVMTemplateGenSpecsImageNotProvided);
  if (!Username.empty())
    if (auto ok = ValidateVMUsername(Username); !ok) problems.push_back(ok.error());
  if (!Password.empty())
    if (auto ok = ValidateVMPassword(Password); !ok) problems.push_back(ok.error());
  if (!SSHPublicKey.empty())
    if (auto ok = ValidateVMSSHPublicKey(SSHPublicKey); !ok) problems.push_back(ok.error());
  return JoinProblems(ErrVMTemplateGenSpecsValidationFailed, std::move(problems));
}

std::string VMTemplateGenerateSpecs::String() const {
  return fmt::format(
      "VMTemplateGenerateSpecs:\n  VMName: {}\n  OSType: {}\n  CPUs: {}\n  Memory: {} GiB\n"
      "  Disk: {} GiB\n  ImageLocation: {}\n  Arch: {}\n  Username: {}\n"
      "  Password: [REDACTED]\n  OutputPath: {}\n",
      VMName, OSType.value, CPUs, Memory, Disk, ImageLocation, Arch, Username, OutputPath);
}

Status ImageConverterSpecs::ValidateSpecs() const {
  std::vector<Error> problems;
  if (SourcePath.empty()) problems.push_back(ErrImageConverterSpecsSourcePathNotProvided);
  if (TargetFormat.value.empty())
    problems.push_back(ErrImageConverterSpecsTargetFormatNotProvided);
  else if (TargetFormat != ImageFormatQCOW2 && TargetFormat != ImageFormatRaw)
    problems.push_back(ErrImageConverterSpecsUnsupportedTargetFormat);
  return JoinProblems(ErrImageConverterSpecsValidationFailed, std::move(problems));
}

std::string ImageConverterSpecs::String() const {
  return fmt::format(
      "ImageConverterSpecs:\n  SourcePath: {}\n  TargetFormat: {}\n  OutputPath: {}\n"
      "  Overwrite: {}\n",
      SourcePath, TargetFormat.value, OutputPath, Overwrite);
}

Status VMManagerSpecs::ValidateSpecs() const {
  std::vector<Error> problems;
  CheckVMName(VMName, ErrVMManagerSpecsVMNameNotProvided, problems);
  if (Operation.value.empty()) {
    problems.push_back(ErrVMManagerSpecsOperationNotProvided);
  } else {
    bool known = false;
    for (const auto* op : {&VMOperationCreate, &VMOperationStart, &VMOperationStop,
                           &VMOperationDelete, &VMOperationStatus, &VMOperationList})
      known |= Operation == *op;
    if (!known) problems.push_back(ErrVMManagerSpecsInvalidOperation);
    if (Operation == VMOperationCreate && TemplatePath.empty())
      problems.push_back(ErrVMManagerSpecsTemplatePathNotProvided);
  }
  return JoinProblems(ErrVMManagerSpecsValidationFailed, std::move(problems));
}

std::string VMManagerSpecs::String() const {
  return fmt::format("VMManagerSpecs:\n  VMName: {}\n  Operation: {}\n  TemplatePath: {}\n  Tty: {}\n",
                     VMName, Operation.value, TemplatePath, Tty);
}

Status VMCommandExecutorSpecs::ValidateSpecs() const {
  std::vector<Error> problems;
  CheckVMName(VMName, ErrVMCommandExecutorSpecsVMNameNotProvided, problems);
  if (Command.empty()) problems.push_back(ErrVMCommandExecutorSpecsCommandNotProvided);
  return JoinProblems(ErrVMCommandExecutorSpecsValidationFailed, std::move(problems));
}

std::string VMCommandExecutorSpecs::String() const {
  return fmt::format(
      "VMCommandExecutorSpecs:\n  VMName: {}\n  Command: {}\n  Args: {}\n  WorkDir: {}\n"
      "  UseSudoInVM: {}\n",
      VMName, Command, ListText(Args), WorkDir, UseSudoInVM);
}

Status VMCopySpecs::ValidateSpecs() const {
  std::vector<Error> problems;
  if (Sources.empty()) problems.push_back(ErrVMCopySpecsSourceNotProvided);
  if (Destination.empty()) problems.push_back(ErrVMCopySpecsDestinationNotProvided);
  CheckVMName(VMName, ErrVMCopySpecsVMNameNotProvided, problems);
  return JoinProblems(ErrVMCopySpecsValidationFailed, std::move(problems));
}

std::string VMCopySpecs::String() const {
  return fmt::format("VMCopySpecs:\n  VMName: {}\n  Sources: {}\n  Destination: {}\n  Recursive: {}\n",
                     VMName, ListText(Sources), Destination, Recursive);
}

}  // namespace pkg::types
