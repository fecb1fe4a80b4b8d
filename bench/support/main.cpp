// The main of every Google Benchmark executable of the tree (ozv_benchmark links it in): it runs
// the benchmarks as the library's own main does, in the format the flags ask for, and ends with
// status 1, naming each one, when a benchmark reported an error (SkipWithError). The library's
// own main ends with 0 then, and a benchmark that no longer measures what it says would go
// unnoticed by the scripts and tests that run it. A filter that matches no benchmark ends with 1
// too.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

/// Hands everything to the reporter the flags choose, and keeps the runs that reported an error.
class ErrorNoting final : public benchmark::BenchmarkReporter {
 public:
  explicit ErrorNoting(benchmark::BenchmarkReporter* shown) : shown_(shown) {}

  bool ReportContext(const Context& context) override { return shown_->ReportContext(context); }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.error_occurred) errors_.push_back(run.benchmark_name() + ": " + run.error_message);
    shown_->ReportRuns(runs);
  }
  void Finalize() override { shown_->Finalize(); }

  const std::vector<std::string>& Errors() const { return errors_; }

 private:
  std::unique_ptr<benchmark::BenchmarkReporter> shown_;
  std::vector<std::string> errors_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ErrorNoting reporter(benchmark::CreateDefaultDisplayReporter());
  // A filter that matches nothing (a benchmark renamed since) measures nothing either.
  const std::size_t matched = benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const std::string& e : reporter.Errors())
    std::cerr << "benchmark reported an error: " << e << "\n";
  return reporter.Errors().empty() && matched > 0 ? 0 : 1;
}
