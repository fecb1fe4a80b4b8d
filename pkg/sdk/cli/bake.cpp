/*
 * Replays option functions on a fresh cliConfig and turns the fields they set into SDK options for
 * the bake. A bake from a file runs the options twice: once here to learn the artefacts directory,
 * and again in toSDKOpts after an option with the final directory has been appended. The options
 * therefore have to give the same result when run more than once.
 */
#include "pkg/sdk/cli/bake.h"

#include "api/convert/convert.h"
#include "pkg/file/path.h"
#include "pkg/sdk/bake_internal.h"
#include "platform/gocompat/strconv.h"

namespace pkg::sdk::cli {

namespace errors = platform::errors;

Option WithArtifactsDir(std::string dir) {
  return [dir = std::move(dir)](cliConfig& c) { c.artifactsDir = dir; };
}

Option WithBuildCARootExtra(std::string pem) {
  return [pem = std::move(pem)](cliConfig& c) { c.buildCARootExtra = pem; };
}

Option withContext(platform::context::Context ctx) {
  return [ctx = std::move(ctx)](cliConfig& c) { c.ctx = ctx; };
}

std::vector<BakeOption> toSDKOpts(const std::vector<Option>& options) {
  cliConfig c;
  // Options run in list order, so the last one to set a field wins. An empty std::function is
  // skipped, since calling it would throw std::bad_function_call.
  for (const auto& opt : options)
    if (opt) opt(c);
  std::vector<BakeOption> out;
  if (c.logWriter) out.push_back(sdk::WithLogWriter(*c.logWriter));
  if (!c.artifactsDir.empty()) out.push_back(sdk::WithArtifactsDir(c.artifactsDir));
  if (c.dryRun) out.push_back(sdk::WithDryRun(true));
  if (!c.buildCARootExtra.empty()) out.push_back(sdk::WithBuildCARootExtra(c.buildCARootExtra));
  if (c.ctx) out.push_back(sdk::withContext(*c.ctx));
  return out;
}

errors::Result<std::unique_ptr<BakeResult>> BakeFromSpecs(const pkg::types::AnyBakeSpecs* specs,
                                                          const std::vector<Option>& options) {
  return sdk::Bake(specs, toSDKOpts(options));
}

errors::Result<std::unique_ptr<BakeResult>> BakeFromConfig(const std::string& path,
                                                           const std::vector<Option>& options) {
  cliConfig c;
  for (const auto& opt : options)
    if (opt) opt(c);
  auto specs = api::convert::FromConfigFile(path);
  // The path as given, quoted only where a terminal would act on it; the reader's cause names
  // the cleaned path once more and nothing else does.
  if (!specs)
    return errors::Fail(errors::Errorf("failed to parse config file {}: {}",
                                       platform::gocompat::QuoteIfUnprintable(path), specs.error()));
  std::vector<Option> all = options;
  // Appended last, this overrides the caller's own directory: "out" with an image named
  // "node-rel.1" becomes "out/node-rel.1". An empty directory adds nothing, which leaves the SDK's
  // default in force.
  if (!c.artifactsDir.empty())
    all.push_back(WithArtifactsDir(pkg::file::Join(c.artifactsDir, (*specs)->Metadata().Name)));
  return BakeFromSpecs(specs->get(), all);
}

}  // namespace pkg::sdk::cli
