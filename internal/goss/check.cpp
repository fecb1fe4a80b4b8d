// The image check: convert an image, boot it in a local virtual machine made from a generated
// template, run a server-test suite against it and judge the result.

#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "internal/goss/goss.h"
#include "internal/limaops/image.h"
#include "internal/limaops/limactl.h"
#include "internal/limaops/manager.h"
#include "internal/limaops/source.h"
#include "internal/limaops/template.h"
#include "pkg/file/file.h"
#include "pkg/file/oserror.h"
#include "pkg/file/path.h"
#include "pkg/types/errors.h"
#include "platform/gocompat/strings.h"
#include "platform/gourl/url.h"
#include "platform/servertest/suite.h"
#include "platform/slog/logger.h"

namespace internal::goss {

namespace errors = platform::errors;
namespace types = pkg::types;
namespace slog = platform::slog;
using errors::Error;
using errors::Result;
using errors::Status;

namespace {

// Goes with the error and warning log lines here as the field specsId, so the lines of this step
// can be found together. The response takes its id from the specs instead.
constexpr const char* kCheckSpecsID = "types.ImageGossCheckSpecs";
// The guest account put into the template, together with a random password, when the suite is run
// in the live guest.
constexpr const char* kTestUser = "capq";
// 26 capitals, 26 small letters, 10 digits and 26 signs make 88 characters. A change here has to
// be matched in the size used by the password generator, or the build stops at its static_assert.
constexpr const char* kPasswordAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!@#$%^&*()_+-=[]{}|;:,.<>?";
// This and the next two stand in when the specs give zero or a negative number.
constexpr int kDefaultCPUs = 4;
constexpr int kDefaultMemoryGiB = 8;
constexpr int kDefaultDiskGiB = 100;
// Limits the wait for the boot marker under QEMUValidation; the ordinary start does not use it.
constexpr std::chrono::nanoseconds kDefaultStartTimeout = std::chrono::minutes(10);

// Fills the whole span or returns an error. getrandom may deliver fewer bytes than asked, so the
// loop continues from where the last call ended.
Status SystemRandom(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      // A signal interrupted the call before any bytes came, which is no failure, so it is simply
      // repeated.
      if (errno == EINTR) continue;
      return errors::Fail(errors::Errorf("getrandom: {}", pkg::file::ErrnoText(errno)));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// Logs the cause and wraps it in the start error in one step. createAndStartLimaVM uses it for
// each of its failures, so the functions below it return plain errors and CheckImage passes the
// result on without logging it again.
Error StartFailed(const std::string& vm, const Error& cause) {
  slog::Error("lima VM start failed", "specsId", kCheckSpecsID, "vmName", vm, "error", cause);
  return errors::Errorf("{}: {}", types::ErrImageCheckLimaVMStartFailed, cause);
}

// Removes a downloaded input; a failure is only logged.
void DropDownload(const std::string& path, bool downloaded, const char* message, const char* key) {
  if (auto gone = limaops::CleanupIfDownloaded(path, downloaded); !gone)
    slog::Warn(message, "specsId", kCheckSpecsID, key, path, "error", gone.error());
}

// One operation on the named machine. The template path matters for creation; the other operations
// leave it empty.
Result<limaops::VMManagerResponse> Manage(const std::string& vm, const types::VMOperation& op,
                                          const std::string& template_path = "") {
  types::VMManagerSpecs m;
  m.VMName = vm;
  m.Operation = op;
  m.TemplatePath = template_path;
  return limaops::ManageVM(&m);
}

// The host programs the check will run, each with the step its absence would fail and that
// step's own error for it: looked up before anything is made, so that a missing one costs no
// conversion of a whole disk.
Status FindPrograms(bool qemu) {
  // The errors are held by pointer to the shared ones, so the table copies none of them.
  struct Program {
    const char* name;
    const Error* step;
    const Error* missing;
  };
  const Program programs[] = {
      {"limactl", &types::ErrImageCheckLimaVMStartFailed, &types::ErrVMManagerLimactlNotFound},
      {"qemu-img", &types::ErrImageCheckImageConversionFailed, &types::ErrImageConverterQemuImgNotFound},
      {"virt-copy-out", &types::ErrImageCheckGossExecutionFailed, &types::ErrVMDiskCopyVirtCopyOutNotFound},
  };
  for (const Program& p : programs) {
    // This program copies the results out of the guest's disk, which happens under QEMUValidation;
    // the other two are needed in both modes.
    if (!qemu && std::string_view(p.name) == "virt-copy-out") continue;
    // The search ends at the first missing program in table order, so a host that lacks several
    // hears of one at a time.
    if (auto found = limaops::LookPath(p.name); !found) {
      slog::Error("required program not found", "specsId", kCheckSpecsID, "program", p.name, "error",
                  found.error());
      return errors::Fail(errors::Errorf("{}: {}", *p.step, *p.missing));
    }
  }
  return {};
}

// stat follows symbolic links, so a link to a regular file counts as one. Any failure to look at
// the path, a missing file included, gives false.
bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// Draws bytes from source until length characters are collected. A length of zero or less gives an
// empty string without touching the source. The source is a parameter so that the drawing can be
// fed known bytes.
Result<std::string> generateRandomPassword(int length, const RandomSource& source) {
  constexpr size_t kAlphabetSize = 88;
  static_assert(std::char_traits<char>::length(kPasswordAlphabet) == kAlphabetSize);
  // Bytes at or above the largest multiple of the alphabet's size are drawn again, so every
  // character is equally likely.
  constexpr unsigned kLimit = 256 - 256 % kAlphabetSize;
  std::string out;
  out.reserve(length > 0 ? static_cast<size_t>(length) : 0);
  std::array<uint8_t, 64> pool{};
  // Starting at the end of the pool marks it as used up, so the first pass of the loop fills it
  // before a byte is read.
  size_t used = pool.size();
  while (static_cast<int>(out.size()) < length) {
    if (used == pool.size()) {
      // A source that fails midway ends the whole call, and the characters gathered so far are
      // dropped, not returned as a shorter password.
      if (auto ok = source(pool); !ok)
        return errors::Fail(errors::Errorf("failed to generate random password: {}", ok.error()));
      used = 0;
    }
    unsigned b = pool[used++];
    // The limit is 256 - 80 = 176, two full runs of the alphabet. Byte 100 gives index 12, "M";
    // byte 200 is skipped. Without the skip, bytes 176 to 255 would land on the first 80
    // characters and make them likelier than the last 8.
    if (b < kLimit) out.push_back(kPasswordAlphabet[b % kAlphabetSize]);
  }
  return out;
}

Result<std::string> GenerateRandomPassword(int length) { return generateRandomPassword(length, SystemRandom); }

// Returns the directory as an absolute path, since the paths of the image, template and results
// are all built from it and the response names it. Errors leave here already logged and wrapped.
Result<std::string> prepareOutputDir(const std::string& output_dir) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(output_dir, ec);
  if (ec) {
    auto err = errors::New(ec.message());
    slog::Error("failed to resolve output directory", "specsId", kCheckSpecsID, "outputDir", output_dir, "error",
                err);
    return errors::Fail(errors::Errorf("{}: failed to resolve output directory: {}", types::ErrImageCheckFailed, err));
  }
  std::string dir = pkg::file::Clean(abs.string());
  // Mode 0750 gives the group read access and other users none.
  if (auto made = pkg::file::MkdirAll(dir, 0750); !made) {
    slog::Error("failed to create output directory", "specsId", kCheckSpecsID, "outputDir", dir, "error",
                made.error());
    return errors::Fail(
        errors::Errorf("{}: failed to create output directory: {}", types::ErrImageCheckFailed, made.error()));
  }
  return dir;
}

// Returns the guest's address, or an empty string under QEMUValidation. Its errors are neither
// logged nor wrapped here; the caller does both.
Result<std::string> createAndStartVM(const std::string& vm, const std::string& template_path, bool qemu,
                                     std::chrono::nanoseconds start_timeout) {
  // A failed status query is taken to mean that no such machine exists. If something else was
  // wrong, the creation below will report it.
  if (auto status = Manage(vm, types::VMOperationStatus)) {
    // The comparison is made in lower case, so "Stopped" and "stopped" mean the same; the message
    // below still shows the state as reported.
    std::string state = platform::gocompat::ToLower(status->VMStatus);
    // A stopped machine of the same name is taken for a leftover and deleted to free the name. A
    // running one may be in use, so it is left alone and the call fails with the ways out. Any
    // other state goes on to creation.
    if (state == "stopped") {
      if (auto gone = Manage(vm, types::VMOperationDelete); !gone)
        return errors::Fail(errors::Errorf("failed to delete existing stopped VM: {}", gone.error()));
    } else if (state == "running") {
      return errors::Fail(errors::Errorf(
          "vm {} already exists and is running (status {}); stop and delete it with 'limactl stop {} && limactl "
          "delete {}', or rerun with a different --vm-name",
          vm, status->VMStatus, vm, vm));
    }
  }
  if (auto made = Manage(vm, types::VMOperationCreate, template_path); !made)
    return errors::Fail(errors::Errorf("failed to create VM: {}", made.error()));
  if (!qemu) {
    auto started = Manage(vm, types::VMOperationStart);
    if (!started) return errors::Fail(errors::Errorf("failed to start VM: {}", started.error()));
    slog::Info("VM started successfully", "vmName", vm, "status", started->VMStatus, "ip", started->VMIPAddress);
    return started->VMIPAddress;
  }
  // The start is launched in the background, so its success says nothing yet about the guest; the
  // marker on the serial console does.
  if (auto launched = limaops::StartVMBackground(vm); !launched)
    return errors::Fail(errors::Errorf("failed to start VM: {}", launched.error()));
  slog::Info(
      "VM start launched for QEMUValidation guest; polling the guest's serial console for the boot-time goss run "
      "to finish",
      "vmName", vm);
  // A timeout is no error here. The result may be on the disk although the marker was not seen,
  // and the fetch that follows decides whether there is one.
  if (auto seen = limaops::WaitForBootMarker(vm, limaops::kGossBootMarker, start_timeout); !seen)
    slog::Info("timed out waiting for boot-time goss run to finish; proceeding to fetch whatever result is present "
               "anyway",
               "vmName", vm, "error", seen.error());
  return std::string();
}

// Fills a template from the specs and the defaults, writes it beside the other outputs and hands
// it to createAndStartVM. Every failure goes through StartFailed, so the caller can return it
// unchanged.
Result<std::string> createAndStartLimaVM(const types::ImageGossCheckSpecs& specs, const std::string& output_dir,
                                         const std::string& image, const std::string& suite_text) {
  auto os = limaops::MapOSTypeFromString(specs.OSType);
  if (!os) return errors::Fail(StartFailed(specs.VMName, os.error()));
  auto password = GenerateRandomPassword(24);
  if (!password) return errors::Fail(StartFailed(specs.VMName, password.error()));
  types::VMTemplateGenerateSpecs t;
  t.VMName = specs.VMName;
  t.OSType = *os;
  // With no CPU count, memory or disk size in the specs, the machine gets 4 CPUs, 8 GiB of memory
  // and 100 GiB of disk.
  t.CPUs = specs.CPUs > 0 ? specs.CPUs : kDefaultCPUs;
  t.Memory = specs.Memory > 0 ? specs.Memory : kDefaultMemoryGiB;
  t.Disk = specs.Disk > 0 ? specs.Disk : kDefaultDiskGiB;
  t.ImageLocation = image;
  t.OutputPath = pkg::file::Join(output_dir, specs.VMName + ".yaml");
  // Empty except under QEMUValidation, where the suite travels inside the template and runs at
  // boot.
  t.GossSpecContent = suite_text;
  // Under QEMUValidation the suite runs by itself at boot and its result is read from the disk, so
  // the template gets no account or password.
  if (!specs.QEMUValidation) {
    t.Username = kTestUser;
    t.Password = std::move(*password);
  }
  auto generated = limaops::GenerateVMTemplate(&t);
  if (!generated)
    return errors::Fail(StartFailed(specs.VMName, errors::Errorf("template generation failed: {}", generated.error())));
  // Zero or a negative timeout selects the default of ten minutes; it does not mean an endless
  // wait.
  auto timeout = specs.QEMUStartTimeout > std::chrono::nanoseconds::zero() ? specs.QEMUStartTimeout
                                                                           : kDefaultStartTimeout;
  auto ip = createAndStartVM(specs.VMName, generated->TemplatePath, specs.QEMUValidation, timeout);
  if (!ip) return errors::Fail(StartFailed(specs.VMName, ip.error()));
  return ip;
}

// The order of steps matters: cheap checks first, then sources, conversion, the machine, the suite
// and the verdict. Failing tests are a successful result with ValidationStatus "fail"; an error
// means that the check itself could not be completed.
Result<types::ImageGossCheckResponse> CheckImage(const types::AnyImageGossCheck* any) {
  // Taken before anything else, so the reported time includes downloads and conversion.
  const auto started = std::chrono::steady_clock::now();
  if (!any) return errors::Fail(types::ErrImageCheckSpecsNotProvided);
  // The argument is a base type, and a different concrete type gives null here, reported as
  // unsupported by its name.
  const auto* own = dynamic_cast<const types::ImageGossCheckSpecs*>(any);
  if (!own)
    return errors::Fail(
        errors::Errorf("{}: unsupported specs type {}", types::ErrImageCheckFailed, specsTypeName(typeid(*any))));
  // A copy, so the long run below does not depend on what the caller does with its object.
  const types::ImageGossCheckSpecs specs = *own;
  if (auto ok = specs.ValidateSpecs(); !ok)
    return errors::Fail(errors::Errorf("{}: {}", types::ErrImageCheckFailed, ok.error()));

  // The error is already logged and wrapped, as is the one from the output directory below.
  if (auto found = FindPrograms(specs.QEMUValidation); !found) return errors::Fail(found.error());

  auto out_dir = prepareOutputDir(specs.OutputDir);
  if (!out_dir) return errors::Fail(out_dir.error());
  const std::string& dir = *out_dir;

  // Gives a path and whether it was downloaded. That second part decides later whether the file
  // may be deleted: a user's own local file has to stay.
  auto image = limaops::ResolveSourceToPath(specs.ImagePath, dir);
  if (!image) {
    // The source may be a URL that carries credentials, so it goes to the log redacted.
    slog::Error("failed to resolve image source", "specsId", kCheckSpecsID, "imagePath",
                platform::gourl::Redacted(specs.ImagePath), "error", image.error());
    return errors::Fail(
        errors::Errorf("{}: failed to resolve image source: {}", types::ErrImageCheckFailed, image.error()));
  }
  auto suite = limaops::ResolveSourceToPath(specs.GossSpecPath, dir);
  if (!suite) {
    slog::Error("failed to resolve goss spec source", "specsId", kCheckSpecsID, "gossSpecPath",
                platform::gourl::Redacted(specs.GossSpecPath), "error", suite.error());
    return errors::Fail(
        errors::Errorf("{}: failed to resolve goss spec source: {}", types::ErrImageCheckFailed, suite.error()));
  }
  // These names refer into image and suite, which therefore have to outlive every use below.
  const auto& [image_path, image_downloaded] = *image;
  const auto& [suite_path, suite_downloaded] = *suite;
  // A FIFO or device as the suite would hang its read or its copy into the guest.
  if (!IsRegularFile(suite_path)) {
    auto err = errors::Errorf("{} is not a regular file", suite_path);
    slog::Error("failed to resolve goss spec source", "specsId", kCheckSpecsID, "gossSpecPath",
                platform::gourl::Redacted(specs.GossSpecPath), "error", err);
    return errors::Fail(errors::Errorf("{}: failed to resolve goss spec source: {}", types::ErrImageCheckFailed, err));
  }

  types::ImageConverterSpecs convert;
  convert.SourcePath = image_path;
  convert.TargetFormat = types::ImageFormatQCOW2;
  // Named after the machine, so runs with different machine names can share one output directory.
  convert.OutputPath = pkg::file::Join(dir, specs.VMName + ".qcow2");
  auto converted = limaops::ConvertImage(&convert);
  // Done before the outcome is looked at, so the download goes whether or not the conversion
  // worked. The machine boots from the converted copy and no longer needs it.
  DropDownload(image_path, image_downloaded, "failed to clean up downloaded image", "imagePath");
  if (!converted) {
    slog::Error("image conversion failed", "specsId", kCheckSpecsID, "imagePath", image_path, "error",
                converted.error());
    return errors::Fail(errors::Errorf("{}: source image {}: {}", types::ErrImageCheckImageConversionFailed,
                                       image_path, converted.error()));
  }

  // Stays empty in the ordinary mode, where the suite is passed on by its path.
  std::string suite_text;
  if (specs.QEMUValidation) {
    // The suite may have been downloaded: it is held to the size of a suite file.
    auto text = pkg::file::ReadFile(suite_path, platform::servertest::kMaxFileSize);
    if (!text) {
      slog::Error("failed to read goss spec for boot-time embedding", "specsId", kCheckSpecsID, "gossSpecPath",
                  suite_path, "error", text.error());
      return errors::Fail(errors::Errorf("{}: failed to read goss spec: {}", types::ErrImageCheckFailed, text.error()));
    }
    suite_text = std::move(*text);
  }

  // No cleanup is armed yet at this point, and the error comes back already wrapped and logged.
  auto ip = createAndStartLimaVM(specs, dir, converted->OutputPath, suite_text);
  if (!ip) return errors::Fail(ip.error());

  // From here on the machine goes away on every way out, after the answer is put together.
  struct Cleanup {
    std::string vm;
    // From KeepVM: the machine is left in place for a look at it after the check.
    bool keep;
    ~Cleanup() {
      if (keep) return;
      // The answer is already settled when this runs, so a failure can only be logged.
      if (auto done = limaops::CleanupVM(vm); !done)
        slog::Warn("failed to clean up Lima VM", "specsId", kCheckSpecsID, "vmName", vm, "error", done.error());
    }
  } cleanup{specs.VMName, specs.KeepVM};

  types::GossValidatorSpecs run;
  run.VMName = specs.VMName;
  run.GossFile = suite_path;
  run.OutputFormat = "json";
  run.OutputPath = pkg::file::Join(dir, specs.VMName + "-goss-results.json");
  // Result needs a value before the branches assign one. An error is used, so a path that forgot
  // to assign would not look like a finished run.
  Result<types::GossValidatorResponse> ran = errors::Fail(types::ErrImageCheckFailed);
  // The ordinary mode runs the suite in the live guest; the other collects what the boot-time run
  // left on the disk.
  if (!specs.QEMUValidation) {
    ran = ValidateGoss(&run);
  } else {
    // The guest is stopped first so that its disk is no longer being written to while files are
    // copied out. If stopping fails, the fetch is still tried.
    if (auto stopped = Manage(specs.VMName, types::VMOperationStop); !stopped)
      slog::Warn("failed to stop VM before disk-based result fetch", "specsId", kCheckSpecsID, "vmName",
                 specs.VMName, "error", stopped.error());
    ran = FetchGossResult(&run);
  }
  // The suite is needed until the run is over, so it goes later than the image, but before the
  // outcome is looked at, so a failed run drops it too.
  DropDownload(suite_path, suite_downloaded, "failed to clean up downloaded goss spec", "gossSpecPath");
  if (!ran) {
    slog::Error("goss execution failed", "specsId", kCheckSpecsID, "vmName", specs.VMName, "gossSpecPath",
                suite_path, "error", ran.error());
    return errors::Fail(errors::Errorf("{}: goss spec {}: {}", types::ErrImageCheckGossExecutionFailed, suite_path,
                                       ran.error()));
  }

  types::ImageGossCheckResponse r;
  r.SpecsID = specs.GetSpecsID();
  // Status stays "pass" even when tests fail, because it speaks of the check itself. Failing tests
  // change ValidationStatus alone.
  r.Status = "pass";
  r.ValidationStatus = "pass";
  // The output is parsed again just for the details of the failures; when no test failed, no
  // failures file is written.
  if (ran->GetFailedTests() > 0) {
    auto parsed = ParseGossResult(ran->GetValidationOutput(), "json");
    if (!parsed) {
      slog::Error("failed to parse goss output for failures", "specsId", kCheckSpecsID, "error", parsed.error());
      return errors::Fail(
          errors::Errorf("{}: failed to parse goss output: {}", types::ErrImageCheckFailed, parsed.error()));
    }
    auto failures = extractGossFailures(*parsed);
    if (!failures) {
      slog::Error("failed to extract goss failures", "specsId", kCheckSpecsID, "error", failures.error());
      return errors::Fail(
          errors::Errorf("{}: failed to extract goss failures: {}", types::ErrImageCheckFailed, failures.error()));
    }
    auto failures_path = pkg::file::Join(dir, specs.VMName + "-goss-failures.json");
    // Mode 0600 keeps the file to its owner.
    if (auto written = pkg::file::WriteFile(failures_path, *failures,
                                            platform::fileio::FileMode::Exactly(0600));
        !written) {
      slog::Error("failed to write goss failures file", "specsId", kCheckSpecsID, "gossFailuresPath", failures_path,
                  "error", written.error());
      return errors::Fail(
          errors::Errorf("{}: failed to write failures file: {}", types::ErrImageCheckFailed, written.error()));
    }
    // Set after the file is written, so "fail" comes with a failures file that exists; if writing
    // fails, the caller gets an error instead.
    r.ValidationStatus = "fail";
    r.GossFailuresPath = failures_path;
  }
  // The run only logs a results file it could not write; name none rather than a missing one.
  if (IsRegularFile(run.OutputPath)) r.GossResultsPath = run.OutputPath;
  // Filled in even when the machine is about to be deleted, so the name by itself does not mean
  // that it still exists.
  r.LimaInstanceName = specs.VMName;
  r.OutputDir = dir;
  // Empty under QEMUValidation, where no address is looked up.
  r.IPAddress = *ip;
  // The steady clock is not moved by changes to the system time. Removing the machine happens
  // after this point and is not counted.
  r.TimeTaken = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
  return r;
}

}  // namespace internal::goss
