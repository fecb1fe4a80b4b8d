#include "cmd/bake/bake.h"

#include <cstdlib>

#include "cmd/bake/interrupt.h"
#include "pkg/cache/cache.h"
#include "pkg/file/path.h"
#include "platform/fileio/fileio.h"
#include "platform/slog/logger.h"
#include "platform/stdio/stdio.h"

namespace cmd::bake {

namespace errors = platform::errors;
namespace slog = platform::slog;
using platform::cli::Command;
using platform::cli::CommandPtr;

namespace {

constexpr char kObserverCACert[] = "bin/runtime/observer/.mitmproxy/mitmproxy-ca-cert.pem";
// The observer's certificate bundle is small; a larger file is not one.
constexpr size_t kMaxCACertBytes = 8u << 20;

}  // namespace

errors::Result<std::optional<std::string>> resolveZRQObserverCACert() {
  const char* home = std::getenv("ZRQ_OBSERVER_HOME");
  if (!home || !*home) return std::nullopt;
  const std::string path = pkg::file::Join(home, kObserverCACert);
  auto data = platform::fileio::ReadFile(path, kMaxCACertBytes);
  if (!data) return errors::Fail(errors::Errorf("error reading ZRQ observer CA cert from {}: {}", path, data.error()));
  return std::optional<std::string>(std::move(*data));
}

errors::Status BakeCommand::clearCache() const {
  if (KeepCache) return {};
  slog::Debug("Clearing cache");
  if (auto st = pkg::cache::Clear(); !st) return errors::Fail(errors::Errorf("error clearing cache: {}", st.error()));
  slog::Debug("Cache cleared successfully");
  return {};
}

namespace {

// A bake's log and its standard output are side outputs: one that stopped taking what the bake
// wrote (a reader gone, a full disk, a terminal closed) is named once on standard error, as the
// bake ends. Standard output is the log's only when the log goes there: a log file took all of
// the log even when standard output failed.
void TellLostOutputs() {
  auto log = slog::Lost();
  // What standard output lost beside the log: written through its side output or its streams.
  std::optional<std::string> out;
  for (auto why : {platform::stdio::SideOutput::StandardOutput().Lost(),
                   platform::stdio::FlushSideStandardOutput()})
    if (why && why != log && !out) out = why;
  std::string lost;
  if (log) lost = fmt::format("the bake's log could not be written ({})", *log);
  if (out)
    lost += fmt::format("{}the bake's standard output could not be written ({})",
                        lost.empty() ? "" : ", ", *out);
  if (!lost.empty())
    (void)platform::stdio::SideOutput::StandardError().Write(lost +
                                                             ": the bake went on without it\n");
}

}  // namespace

errors::Status BakeCommand::run() {
  IgnoreLostReaders();
  struct Outputs {
    ~Outputs() { TellLostOutputs(); }
  } outputs;
  // An interrupt stops the bake through its context; the process then ends by that signal once
  // the clean-ups below and the report of the failure are done. The bake looks at the context a
  // last time before it puts its artefacts in place: a bake that returns them is complete, and a
  // signal that came later (as they were put in place, or after) changes nothing of it. Caught
  // before the first record: a log whose reader takes nothing holds the bake there, and a signal
  // then ends it with its report, not silently.
  Interrupts interrupts;
  struct EndBySignal {
    const Interrupts& interrupts;
    bool completed = false;
    ~EndBySignal() {
      if (int sig = interrupts.Received(); sig && !completed) ExitBySignalAtExit(sig);
    }
  } end_by_signal{interrupts};
  slog::Info("Starting image baking process", "config", ConfigFile);
  slog::Info("This process may take several minutes. Please wait...");
  auto extra = resolveZRQObserverCACert();
  if (!extra) return errors::Fail(errors::Errorf("bake failed: {}", extra.error()));
  std::vector<pkg::sdk::cli::Option> options{pkg::sdk::cli::WithArtifactsDir(OutputDir)};
  if (*extra) options.push_back(pkg::sdk::cli::WithBuildCARootExtra(**extra));
  options.push_back(pkg::sdk::cli::withContext(interrupts.Ctx()));
  // A signal that came while the first records were held (a log whose reader takes nothing)
  // stops the bake before it starts, whether its context's cancellation has come yet or not.
  auto result = interrupts.Received()
                    ? errors::Fail(platform::context::Canceled())
                    : bake ? bake(ConfigFile, options)
                           : pkg::sdk::cli::BakeFromConfig(ConfigFile, options);
  if (!result) {
    // Only the report is left: the report of lost outputs, as this returns, waits behind no
    // progress a slow reader has not taken (the end of a failed command does the same).
    platform::stdio::Failing();
    // A bake a signal stopped says which one: its cause alone ("context canceled") does not.
    const std::string stopped_by =
        interrupts.Received() ? fmt::format(" (stopped by {})", SignalName(interrupts.Received())) : "";
    if (auto cleared = clearCache(); !cleared)
      return errors::Fail(errors::Errorf("bake failed: {}{} (cleanup failed: {})", result.error(),
                                         stopped_by, cleared.error().Message()));
    return errors::Fail(errors::Errorf("bake failed: {}{}", result.error(), stopped_by));
  }
  end_by_signal.completed = true;
  if (int sig = interrupts.Received())
    slog::Warn("the signal came once the artefacts were in place: the bake is complete", "signal",
               SignalName(sig), "output", (*result)->ArtifactsDir);
  if (const auto& missing = (*result)->MissingMetadata; !missing.empty()) {
    std::string names;
    for (const auto& name : missing) names += (names.empty() ? "" : " ") + name;
    slog::Warn("Image baking completed, but its metadata files are incomplete", "output",
               (*result)->ArtifactsDir, "missing", names);
  } else {
    slog::Info("Image baking completed successfully", "output", (*result)->ArtifactsDir);
  }
  return clearCache();
}

CommandPtr NewWith(BakeFunc bake) {
  auto options = std::make_shared<BakeCommand>();
  options->bake = std::move(bake);
  auto cmd = Command::New("bake", "Bakes Kubernetes Release Image");
  cmd->long_help = "Bakes Kubernetes Release Image";
  cmd->silence_usage = true;
  cmd->args = platform::cli::ArbitraryArgs();
  auto& flags = cmd->Flags();
  flags.PathVarP(&options->ConfigFile, "file", "f", "",
                 "Image Configuration to bake Kubernetes Release Image");
  flags.PathVarP(&options->OutputDir, "output", "o", "artifacts",
                 "Output directory for baked Kubernetes Release Image");
  flags.BoolVarP(&options->KeepCache, "keepCache", "s", false,
                 "Keep the cache folder of the working directory after the bake");
  cmd->run = [options](Command&, const platform::cli::Args&) { return options->run(); };
  return cmd;
}

CommandPtr New() { return NewWith(nullptr); }

}  // namespace cmd::bake
