// The README's bake (scripts/bake) run for real, twice on one engine state: the first bake leaves
// a checked OVA and the metadata files and empties cache; the second, with the same
// SOURCE_DATE_EPOCH and image references, finds every RUN step in the engine's cache. The plain
// progress shows a step's output while the step runs. A third bake into the first one's folder
// is refused before it starts. Then the engine state is damaged step by step, and each next bake
// heals it and delivers the clean bake's disk and artefacts.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/bake/bake_fixture.h"
#include "internal/buildkit/testing.h"
#include "internal/docker/testing/stubimage.h"
#include "platform/buildengine/sqlite/db.h"
#include "platform/oci/digest.h"
#include "platform/testing/broken_output.h"
#include "platform/testing/loopback.h"
#include "platform/testing/mountns.h"
#include "platform/testing/testing.h"

namespace {

namespace fs = std::filesystem;
using namespace bench::bake;
using platform::testing::RunShell;

TEST(RunStepsRun, ReadsPlainProgress) {
  EXPECT_EQ(RunStepsRun("#1 RUN a\n#1 0.1 out\n#1 DONE 0.1s\n#2 RUN b\n#2 CACHED\n#1 copy /x\n#1 DONE 0.0s\n"), 1);
  EXPECT_EQ(RunStepsRun("#3 RUN sh -c 'x\ny' sh\n#3 ERROR: exit 7\n#1 RUN c\n#1 CACHED\n"), 1);
  EXPECT_EQ(RunStepsRun("time=x msg=\"#1 RUN\"\n#1 mkdir /a\n#1 DONE 0.0s\n"), 0);
}

/// The folders of the engine's snapshots (under the bake's XDG_DATA_HOME) whose own files hold
/// name.
std::vector<fs::path> SnapshotsHolding(const fs::path& work, const std::string& name) {
  std::vector<fs::path> out;
  for (const auto& sn : fs::directory_iterator(work / "state/buildkit/snapshots"))
    for (const auto& e : fs::directory_iterator(sn.path() / "snapshots"))
      if (fs::exists(e.path() / "fs" / name) || fs::exists(e.path() / name))
        out.push_back(e.path());
  return out;
}

/// Runs sql on the engine's cache database (under the bake's XDG_DATA_HOME) through a
/// connection of its own, as another version of the program, or a hand, could between bakes.
void EngineSql(const fs::path& work, const std::string& sql) {
  auto db = platform::buildengine::sqlite::Open((work / "state/buildkit/cache.db").string(), "");
  ASSERT_TRUE(db) << db.error().Message();
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(*db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
      << sql << ": " << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(*db);
}

/// The digest of the vertex of the build step named step, as the engine named it when it ran the
/// step (a bake's log at level DEBUG); "" when the log shows no run of it.
std::string VertexOfStep(const std::string& log, const std::string& step) {
  const std::string said = "msg=\"build engine: cache miss; running the step\" step=\"" + step +
                           "\" vertex=";
  const size_t at = log.find(said);
  if (at == std::string::npos) return "";
  const size_t from = at + said.size();
  return log.substr(from, log.find_first_of(" \n", from) - from);
}

/// The name of the build step whose vertex has the digest vertex, as the engine named it when it
/// ran the step (a bake's log at level DEBUG); "" when the log shows no run of it.
std::string StepOfVertex(const std::string& log, const std::string& vertex) {
  static const std::regex said(
      R"re(msg="build engine: cache miss; running the step" step="([^"]*)" vertex=(\S+))re");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), said); it != std::sregex_iterator();
       ++it)
    if ((*it)[2] == vertex) return (*it)[1];
  return "";
}

/// A snapshot that the engine's cache records as the result of a step.
struct RecordedSnapshot {
  std::string vertex;  ///< the digest of the step's vertex
  long long created = 0;
  fs::path folder;     ///< the snapshotter's folder of the snapshot
};

/// Every snapshot that the engine's cache records as a step's result, with its folder: the
/// engine's own record of the steps, whatever the folders' shape.
std::vector<RecordedSnapshot> RecordedSnapshots(const fs::path& work) {
  std::vector<RecordedSnapshot> out;
  auto db = platform::buildengine::sqlite::Open((work / "state/buildkit/cache.db").string(), "");
  EXPECT_TRUE(db) << db.error().Message();
  if (!db) return out;
  std::vector<std::pair<std::string, RecordedSnapshot>> named;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(*db, "SELECT snapshots, created, vertex FROM records", -1, &st,
                         nullptr) == SQLITE_OK)
    while (sqlite3_step(st) == SQLITE_ROW) {
      RecordedSnapshot r;
      r.created = sqlite3_column_int64(st, 1);
      r.vertex = reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
      for (const auto& name : nlohmann::json::parse(
               reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), nullptr, false))
        if (name.is_string() && !name.get<std::string>().empty())
          named.emplace_back(name.get<std::string>(), r);
    }
  sqlite3_finalize(st);
  sqlite3_close(*db);
  for (const auto& sn : fs::directory_iterator(work / "state/buildkit/snapshots"))
    for (auto [name, r] : named)
      if (fs::is_directory(sn.path() / "snapshots" / name)) {
        r.folder = sn.path() / "snapshots" / name;
        out.push_back(std::move(r));
      }
  return out;
}

/// The folder of a snapshot's own files (its folder itself for the copying snapshotter).
fs::path OwnFiles(const fs::path& snapshot) {
  return snapshot.parent_path().parent_path().filename() == "native" ? snapshot : snapshot / "fs";
}

/// Where the steps after the step of vertex read the files it made (one of them, file, names
/// them): the step's own snapshot, or, where a layering snapshotter flattened the chain above it
/// into a snapshot of its own, the last one recorded that holds file as its own and that a later
/// step is laid over. Which step flattens depends on the length of the state's folder, which every
/// lower directory's path holds. Empty when the cache records no snapshot of the step.
std::optional<RecordedSnapshot> WhereTheNextStepsRead(const fs::path& work,
                                                      const std::string& vertex,
                                                      const std::string& file) {
  const auto recorded = RecordedSnapshots(work);
  std::optional<RecordedSnapshot> found;
  for (const auto& r : recorded)
    if (r.vertex == vertex) {
      EXPECT_FALSE(found) << "two snapshots recorded for the step " << vertex;
      found = r;
    }
  if (!found || OwnFiles(found->folder) == found->folder) return found;
  std::set<std::string> laid_over;
  for (const auto& r : recorded)
    if (const std::string parent = Slurp(r.folder / "parent"); !parent.empty())
      laid_over.insert(parent);
  for (const auto& r : recorded)
    if (r.created > found->created && laid_over.contains(r.folder.filename().string()) &&
        fs::is_regular_file(OwnFiles(r.folder) / file))
      found = r;
  return found;
}

/// What the engine says of a file of a cached snapshot that is not what its step made.
constexpr char kDiffers[] =
    "msg=\"build engine: a cached file differs from what its step made; running the step again\" "
    "file=";
/// The boot loader's step of the OS tree: its fstab and set-up script, which no later step reads.
constexpr char kGrubStep[] = "mkfile 0644 /etc/fstab; mkfile 0755 /tmp/mk-setup-grub.sh";
/// The copy of the distribution's metadata, solved on its own and read by the bake.
constexpr char kCopyStep[] = "copy /metadata /tmp-dir-metadata/metadata";


/// Whether the step of plain progress named name ran (ended "DONE" rather than "CACHED") in one
/// of the solves that showed it.
bool StepRan(const std::string& progress, const std::string& name) {
  static const std::regex status(R"(^#(\d+) (DONE|CACHED|ERROR))");
  std::istringstream in(progress);
  std::string id;  // the step's number in the solve that shows it now
  for (std::string l; std::getline(in, l);) {
    const size_t space = l.find(' ');
    if (l.starts_with("#") && space != std::string::npos && l.substr(space + 1) == name) {
      id = l.substr(1, space - 1);
      continue;
    }
    std::smatch m;
    if (!id.empty() && std::regex_search(l, m, status) && m[1] == id) {
      if (m[2] == "DONE") return true;
      id.clear();
    }
  }
  return false;
}

TEST(StepRan, ReadsPlainProgressOfEverySolve) {
  const std::string cached = "#1 copy /m /d\n#1 CACHED\n#2 copy /m /d/x\n#2 DONE 0.0s\n";
  EXPECT_FALSE(StepRan(cached, "copy /m /d"));
  EXPECT_TRUE(StepRan(cached + "#3 RUN x\n#1 copy /m /d\n#3 DONE 0.1s\n#1 DONE 0.0s\n", "copy /m /d"));
  EXPECT_FALSE(StepRan("#1 copy /m /d\n#1 ERROR: no /m\n", "copy /m /d"));
}

/// The artefacts of an output folder's bake (kName inside it) but the disk and the sums of the
/// files that hold it, one line each, with what changes from one bake to the next left out: the
/// build's time in the descriptor and manifest.json, and the times of the archives' members (their
/// names and bytes stay).
std::string ArtefactsOutsideBuildTime(const fs::path& dir) {
  static const std::regex build_time(
      R"re("build_date":"[^"]*"|"build_timestamp":[0-9]+|ovf:value="[^"]*"( ovf:type="string" ovf:key="BUILD_(TIMESTAMP|DATE)"))re");
  std::vector<std::string> lines;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".vmdk") || name.ends_with(".ova") || name.ends_with(".mf") ||
        name.ends_with(".sha256"))
      continue;
    const std::string content =
        name.ends_with(".tgz")
            ? Sh("cd '" + dir.string() + "' && tar -tzf '" + name + "' && tar -xzOf '" + name + "'")
            : std::regex_replace(Slurp(e.path()), build_time, "$1");
    lines.push_back(name + " " + platform::oci::DigestOf(content).String());
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST_F(BakeScriptTest, BakesTwiceTheSecondFromTheEngineCache) {
  // At level DEBUG the log names the vertex of every step that runs.
  ASSERT_EQ(Bake("first", "", "--log-level DEBUG"), 0) << log_;
  const std::string first_log = log_;
  const fs::path first = fs::path(work_->path()) / "first" / kName;
  for (const std::string& f : {std::string(kName) + ".ova", std::string(kName) + ".ovf", std::string(kName) + ".mf",
                              std::string(kName) + ".ova.sha256", std::string("manifest.json"),
                              std::string("version_gates.json"), std::string("generated-specs.yaml")})
    EXPECT_TRUE(fs::is_regular_file(first / f)) << f;
  EXPECT_TRUE(fs::is_empty(fs::path(work_->path()) / "cache"));
  EXPECT_NE(log_.find("msg=\"ingraph: disk assembly completed\""), std::string::npos) << log_;
  EXPECT_GT(RunStepsRun(log_), 10) << log_;
  // The stub hardening step's first line came while the step still ran (it waits 1 s).
  const auto started = Arrived("stub hardening: started"), finished = Arrived("stub hardening: finished");
  ASSERT_TRUE(started && finished) << log_;
  EXPECT_GE(*finished - *started, std::chrono::milliseconds(700));
  CheckOVA(first);

  ASSERT_EQ(Bake("second"), 0) << log_;
  EXPECT_EQ(RunStepsRun(log_), 0) << log_;
  // Nothing of the engine's state is taken for damage.
  EXPECT_EQ(log_.find("level=WARN msg=\"build engine:"), std::string::npos) << log_;
  EXPECT_TRUE(fs::is_empty(fs::path(work_->path()) / "cache"));
  CheckOVA(fs::path(work_->path()) / "second" / kName);

  // Again into the first bake's folder: refused before the engine starts, every file of the
  // earlier bake as it was, nothing staged beside it.
  const auto before = SumsBelow(first);
  const auto refused_at = std::chrono::steady_clock::now();
  EXPECT_EQ(Bake("first"), 1) << log_;
  const auto took = std::chrono::steady_clock::now() - refused_at;
  EXPECT_NE(log_.find("\x1b[31m\u2715 \x1b[0mbake failed: pre-bake checks failed: "
                      "prebake/output_dir: artefacts "
                      "folder not empty\nprebake: artefacts folder first/" +
                      std::string(kName) +
                      " already holds files of an earlier bake: remove it, or bake into another "
                      "output directory"),
            std::string::npos)
      << log_;
  EXPECT_EQ(log_.find("starting embedded in-process BuildKit"), std::string::npos) << log_;
  EXPECT_EQ(log_.find("Creating VMDK disk image"), std::string::npos) << log_;
  EXPECT_EQ(SumsBelow(first), before);
  EXPECT_EQ(EntriesBelow(fs::path(work_->path()) / "first").find(".bake-"), std::string::npos);
  std::cout << "refused bake: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";

  // The same engine state damaged step by step: each next bake heals what it finds and delivers
  // the disk and the artefacts of the clean bake.
  const fs::path w = work_->path(), state = w / "state/buildkit";
  const auto vmdk = [&](const std::string& output) {
    return w / output / kName / (std::string(kName) + "-disk1.vmdk");
  };
  const std::string clean = DiskContent(vmdk("first"), w / "disk");
  ASSERT_NE(clean.find("Root: Filesystem volume name: Root"), std::string::npos) << clean;
  const auto cut = [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) / 2); };
  struct Row {
    std::string name;
    std::function<void()> damage;
    std::vector<std::string> warnings;
    int steps_run;  // RUN steps that run again; -1: not counted
    std::vector<std::string> steps_again = {};  // other steps that must run again
  };
  // A file gone from a cached snapshot or one added to it, in the snapshot of the metadata's copy
  // (solved on its own and read by the bake) and in that of a step of the OS tree below others
  // (the boot loader's fstab and set-up script, which no later step reads), one of each in each.
  const std::string differs = kDiffers;
  const std::string copy_step = kCopyStep, grub_step = kGrubStep;
  const auto copy_files = [&] {
    auto found = SnapshotsHolding(w, "tmp-dir-metadata/metadata/kubernetes_config.json");
    EXPECT_EQ(found.size(), 1u);
    return (found.empty() ? w / "none" : OwnFiles(found[0])) / "tmp-dir-metadata/metadata";
  };
  // The boot loader's files where the steps after it read them, found from the engine's records:
  // its step's snapshot, or the one a layering snapshotter flattened the chain into above it.
  const std::string grub_vertex = VertexOfStep(first_log, grub_step);
  ASSERT_NE(grub_vertex, "") << first_log;
  const auto grub_read = WhereTheNextStepsRead(w, grub_vertex, "tmp/mk-setup-grub.sh");
  ASSERT_TRUE(grub_read);
  const std::string grub_read_step = StepOfVertex(first_log, grub_read->vertex);
  ASSERT_NE(grub_read_step, "") << first_log;
  std::cout << "the boot loader's files are read from the snapshot of: " << grub_read_step << "\n";
  // The RUN steps after the boot loader's own and the metadata's copy: laid over a snapshot that
  // flattened the chain, fewer of them, which are not counted.
  const int grub_run_steps = grub_read_step == grub_step ? 3 : -1;
  const auto grub_files = [&] {
    auto found = WhereTheNextStepsRead(w, grub_vertex, "tmp/mk-setup-grub.sh");
    EXPECT_TRUE(found && found->vertex == grub_read->vertex);
    return found ? OwnFiles(found->folder) : w / "none";
  };
  const std::string clean_artefacts = ArtefactsOutsideBuildTime(w / "first" / kName);
  // Bytes written over the data of /etc/hostname in the cached root partition image, where the
  // delivered file tree shows them (octal escapes for printf); also in one that a bake before
  // made again, which the next collection removes.
  const auto plant_in_root_image = [&](const std::string& bytes) {
    auto images = SnapshotsHolding(w, "root.img");
    ASSERT_FALSE(images.empty());
    for (const auto& sn : images) {
      const fs::path img = fs::exists(sn / "fs/root.img") ? sn / "fs/root.img" : sn / "root.img";
      Sh("img='" + img.string() +
         "'; b=$(debugfs -R 'bmap /etc/hostname 0' \"$img\" 2>/dev/null | tail -n 1); "
         "case $b in ''|*[!0-9]*) exit 3;; esac; "
         "printf '" +
         bytes + "' | dd of=\"$img\" bs=4096 seek=\"$b\" conv=notrunc status=none");
    }
  };
  const std::string sixteen_bytes =
      "\\336\\255\\276\\357\\336\\255\\276\\357\\336\\255\\276\\357\\336\\255\\276\\357";
  // The snapshots holding the distribution's kubernetes_config.json: its unpacked layer's and
  // the metadata's copy's.
  const auto holding_kubernetes_config = [&] {
    auto found = SnapshotsHolding(w, "metadata/kubernetes_config.json");
    EXPECT_EQ(found.size(), 1u);
    for (const auto& sn : found) EXPECT_TRUE(sn.filename().string().starts_with("layer-")) << sn;
    return found.empty() ? w / "none" : OwnFiles(found[0]) / "metadata";
  };
  const std::string moved_aside =
      "msg=\"build engine: a damaged database was moved aside; starting a new one\" "
      "database=\"cache store\" file=" +
      (state / "cache.db").string() + " moved_to=" + (state / "cache.db.malformed-").string();
  const std::string unrecorded =
      "msg=\"build engine: what was recorded of a cached snapshot is missing or cannot be read; "
      "running its step again\"";
  const std::string layer_differs =
      "msg=\"build engine: an unpacked image layer differs from what its blob holds; unpacking it "
      "again\" file=";
  const Row rows[] = {
      // Three damages one bake meets apart: the copy of the distribution's metadata is solved on
      // its own, the partition images from the OS tree, and the history only records.
      {"the snapshot a cached copy is laid over removed, bytes flipped in the cached root "
       "partition image and "
       "history.db cut short",
       [&] {
         auto copies = SnapshotsHolding(w, "tmp-dir-metadata/metadata/kubernetes_config.json");
         ASSERT_EQ(copies.size(), 1u);
         // With a layering snapshotter the local folder it was copied into; else the copy itself.
         const fs::path parent = copies[0] / "parent";
         fs::remove_all(fs::exists(parent) ? copies[0].parent_path() / Slurp(parent) : copies[0]);
         plant_in_root_image("\\336\\255\\276\\357");
         cut(state / "history.db");
       },
       {"msg=\"build engine: a cached result's snapshot is gone or damaged; running its step "
        "again\"",
        "msg=\"build engine: a cached file differs from what its step made; running the step "
        "again\" file=root.img",
        "msg=\"build engine: a damaged database was moved aside; starting a new one\" "
        "database=\"history db\" file=" +
            (state / "history.db").string() +
            " moved_to=" + (state / "history.db.malformed-").string()},
       1},
      {"cache.db cut short",
       [&] { cut(state / "cache.db"); },
       {"msg=\"build engine: a damaged database was moved aside; starting a new one\" "
        "database=\"cache store\" file=" +
        (state / "cache.db").string() + " moved_to=" + (state / "cache.db.malformed-").string()},
       -1},
      {"kubernetes_config.json removed from the metadata's copy and a file planted in the boot "
       "loader's step",
       [&] {
         ASSERT_TRUE(fs::remove(copy_files() / "kubernetes_config.json"));
         std::ofstream(grub_files() / "etc/Planted.conf") << "planted\n";
       },
       {differs + "tmp-dir-metadata/metadata/kubernetes_config.json step=\"" + copy_step +
            "\" snapshot=",
        differs + "etc/Planted.conf step=\"" + grub_read_step + "\" snapshot="},
       grub_run_steps,
       {copy_step, grub_read_step}},
      {"a file planted in the metadata's copy and etc/fstab removed from the boot loader's step",
       [&] {
         std::ofstream(copy_files() / "config/Planted.yml") << "kind: Planted\n";
         ASSERT_TRUE(fs::remove(grub_files() / "etc/fstab"));
       },
       {differs + "tmp-dir-metadata/metadata/config/Planted.yml step=\"" + copy_step +
            "\" snapshot=",
        differs + "etc/fstab step=\"" + grub_read_step + "\" snapshot="},
       grub_run_steps,
       {copy_step, grub_read_step}},
      // The records of the snapshots made unreadable or removed, each with 16 bytes planted in
      // the cached root partition image and a file planted in the metadata's copy: a table of
      // another shape moves the database aside (everything is made again); without a complete
      // record a cached result's step runs again.
      {"exported_snapshots of another shape, bytes planted in the root image and a file in the "
       "metadata's copy",
       [&] {
         plant_in_root_image(sixteen_bytes);
         std::ofstream(copy_files() / "config/Planted.yml") << "kind: Planted\n";
         EngineSql(w,
                   "DROP TABLE exported_snapshots; CREATE TABLE exported_snapshots (snapshot "
                   "TEXT PRIMARY KEY, recorded INTEGER)");
       },
       {moved_aside},
       -1},
      {"a column of exported_files renamed, bytes planted in the root image and a file in the "
       "metadata's copy",
       [&] {
         plant_in_root_image(sixteen_bytes);
         std::ofstream(copy_files() / "config/Planted.yml") << "kind: Planted\n";
         EngineSql(w, "ALTER TABLE exported_files RENAME COLUMN digest TO record");
       },
       {moved_aside},
       -1},
      {"the rows of exported_snapshots deleted, bytes planted in the root image and a file in "
       "the metadata's copy",
       [&] {
         plant_in_root_image(sixteen_bytes);
         std::ofstream(copy_files() / "config/Planted.yml") << "kind: Planted\n";
         EngineSql(w, "DELETE FROM exported_snapshots");
       },
       {unrecorded},
       -1,
       {copy_step}},
      {"both record tables emptied, bytes planted in the root image and a file in the metadata's "
       "copy",
       [&] {
         plant_in_root_image(sixteen_bytes);
         std::ofstream(copy_files() / "config/Planted.yml") << "kind: Planted\n";
         EngineSql(w, "DELETE FROM exported_snapshots; DELETE FROM exported_files");
       },
       {unrecorded},
       -1,
       {copy_step}},
      // The distribution's unpacked layer damaged with the copy made of it: the copy is made
      // again from the layer unpacked again from its blob.
      {"kubernetes_config.json removed from every snapshot that holds it",
       [&] {
         ASSERT_TRUE(fs::remove(holding_kubernetes_config() / "kubernetes_config.json"));
         ASSERT_TRUE(fs::remove(copy_files() / "kubernetes_config.json"));
       },
       {differs + "tmp-dir-metadata/metadata/kubernetes_config.json step=\"" + copy_step +
            "\" snapshot=",
        layer_differs + "metadata/kubernetes_config.json layer=layer-"},
       0,
       {copy_step}},
      {"a byte changed in the distribution layer's release file and a file planted in the "
       "metadata's copy",
       [&] {
         const fs::path release = holding_kubernetes_config() / "config/KubernetesRelease.yml";
         std::string text = Slurp(release);
         ASSERT_FALSE(text.empty());
         text[text.size() / 2] ^= 0x01;
         std::ofstream(release, std::ios::binary | std::ios::trunc) << text;
         std::ofstream(copy_files() / "config/Planted.yml") << "kind: Planted\n";
       },
       {differs + "tmp-dir-metadata/metadata/config/Planted.yml step=\"" + copy_step +
            "\" snapshot=",
        layer_differs + "metadata/config/KubernetesRelease.yml layer=layer-"},
       0,
       {copy_step}},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.damage();
    const std::string output = "damaged-" + std::to_string(++n);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(Bake(output), 0) << log_;
    std::cout << "bake after " << row.name << ": "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()
              << " s\n";
    for (const auto& warning : row.warnings)
      EXPECT_NE(log_.find(warning), std::string::npos) << warning << "\n" << log_;
    // No other file taken for damage: what the bake before healed was recorded as it made it.
    size_t warned = 0;
    for (size_t at = log_.find(differs); at != std::string::npos; at = log_.find(differs, at + 1))
      ++warned;
    EXPECT_EQ(warned, static_cast<size_t>(std::count_if(
                          row.warnings.begin(), row.warnings.end(),
                          [&](const std::string& text) { return text.starts_with(differs); })))
        << log_;
    if (row.steps_run >= 0) {
      EXPECT_EQ(RunStepsRun(log_), row.steps_run) << log_;
    }
    for (const auto& step : row.steps_again) EXPECT_TRUE(StepRan(log_, step)) << step << "\n" << log_;
    EXPECT_EQ(DiskContent(vmdk(output), w / "disk"), clean);
    EXPECT_EQ(ArtefactsOutsideBuildTime(w / output / kName), clean_artefacts);
    CheckOVA(w / output / kName);
  }
}

// A file planted in the boot loader's step is found and the step run again whatever the length
// of the folder that the engine's state lies in: a layering snapshotter flattens the OS tree's
// chain at a step that depends on it (every lower directory's path holds the state's), so only
// the engine's own record tells which snapshot is the step's. The metadata's copy loses a file
// too, so that the steps after it run on the OS tree's cached snapshots, which are checked then.
// The folders stand for a TMPDIR of that many characters.
TEST_F(BakeScriptTest, TheBootLoadersStepIsHealedWhateverTheLengthOfTheStatesFolder) {
  const std::string base = platform::fileio::TempDirectory();
  for (const size_t length : {size_t{60}, size_t{100}}) {
    SCOPED_TRACE("a TMPDIR of " + std::to_string(length) + " characters");
    ASSERT_LT(base.size() + 9, length) << base;
    platform::testing::TempDir tmpdir(std::string(length - base.size() - 8, 'd'), base);
    struct KeptOnFailure {
      platform::testing::TempDir& dir;
      ~KeptOnFailure() {
        if (::testing::Test::HasFailure()) std::cout << "kept: " << dir.Keep() << "\n";
      }
    } kept{tmpdir};
    ASSERT_EQ(tmpdir.path().size(), length);
    WorkUnder(tmpdir.path());
    const fs::path w = work_->path();
    const auto vmdk = [&](const std::string& output) {
      return w / output / kName / (std::string(kName) + "-disk1.vmdk");
    };
    ASSERT_EQ(Bake("clean", "", "--log-level DEBUG"), 0) << log_;
    const std::string clean_log = log_;
    const std::string grub = VertexOfStep(log_, kGrubStep), copy = VertexOfStep(log_, kCopyStep);
    ASSERT_NE(grub, "") << log_;
    ASSERT_NE(copy, "") << log_;
    const std::string clean = DiskContent(vmdk("clean"), w / "disk");
    const auto grub_read = WhereTheNextStepsRead(w, grub, "tmp/mk-setup-grub.sh"),
               copy_read = WhereTheNextStepsRead(w, copy, "");
    ASSERT_TRUE(grub_read && copy_read);
    const std::string grub_read_step = StepOfVertex(clean_log, grub_read->vertex);
    std::cout << "the boot loader's files are read from the snapshot of: " << grub_read_step
              << "\n";
    std::ofstream(OwnFiles(grub_read->folder) / "etc/Planted.conf") << "planted\n";
    ASSERT_TRUE(fs::remove(OwnFiles(copy_read->folder) /
                           "tmp-dir-metadata/metadata/kubernetes_config.json"));
    ASSERT_EQ(Bake("healed"), 0) << log_;
    const std::string warnings[] = {
        std::string(kDiffers) + "tmp-dir-metadata/metadata/kubernetes_config.json step=\"" +
            kCopyStep + "\" snapshot=",
        std::string(kDiffers) + "etc/Planted.conf step=\"" + grub_read_step + "\" snapshot="};
    size_t warned = 0;
    for (size_t at = log_.find(kDiffers); at != std::string::npos; at = log_.find(kDiffers, at + 1))
      ++warned;
    EXPECT_EQ(warned, 2u) << log_;
    for (const auto& warning : warnings)
      EXPECT_NE(log_.find(warning), std::string::npos) << warning << "\n" << log_;
    for (const std::string& step : {grub_read_step, std::string(kCopyStep)})
      EXPECT_TRUE(StepRan(log_, step)) << step << "\n" << log_;
    EXPECT_EQ(DiskContent(vmdk("healed"), w / "disk"), clean);
    CheckOVA(w / "healed" / kName);
    if (HasFailure()) return;
  }
}

// With -s the raw disk stays in cache for the next bake, with the metadata files its bake wrote
// kept beside it; the next bake takes it only for the same specification, into any artefacts
// folder, and ships those files with it; any other bake makes a disk of its own, of its own size.
// The bakes take the default size (20 GiB, the least a bake accepts) and, for another size, one
// MiB more: every bake that makes a disk hashes it whole. A FIFO in the disk's place is no kept
// disk; the two bakes after it show the log on its own: JSON alone on standard output, or whole
// in its file with standard output closed.
TEST_F(BakeScriptTest, KeptDiskIsReusedOnlyForTheSameSpecification) {
  const std::string made = "msg=\"Creating new raw disk image", reused = "msg=\"Using cached raw disk image\"";
  const fs::path w = work_->path();
  const auto out = [&](const std::string& output) { return w / output / kName; };
  const auto size = [&](const std::string& output) {
    return Sh("qemu-img info -f vmdk '" + (out(output) / (std::string(kName) + "-disk1.vmdk")).string() +
              "' | sed -n 's/^virtual size: .*(\\([0-9]*\\) bytes)$/\\1/p'");
  };
  ASSERT_EQ(Bake("a", "", "-s"), 0) << log_;
  EXPECT_NE(log_.find(made), std::string::npos) << log_;
  ASSERT_TRUE(fs::is_regular_file(w / "cache/raw-disk.img"));
  // The record names the specification, then each kept file with its digest.
  const std::string record = Slurp(w / "cache/raw-disk.img.specs");
  const std::string specs = record.substr(0, record.find('\n'));
  std::string files;
  const auto sums_a = SumsBelow(out("a"));
  for (const auto& [name, sum] : SumsBelow(w / "cache/raw-disk.img.metadata")) {
    EXPECT_TRUE(sums_a.contains(name) && sums_a.at(name) == sum) << name;
    EXPECT_FALSE(name.ends_with(".vmdk") || name.ends_with(".ova")) << name;
    files += "sha256:" + sum + " " + name + "\n";
  }
  EXPECT_EQ(record, specs + "\n" + files);
  EXPECT_TRUE(fs::is_regular_file(w / "cache/raw-disk.img.metadata/manifest.json"));
  // The same configuration into a new folder: the kept disk is converted as it is, and the
  // metadata files of its bake come with it.
  ASSERT_EQ(Bake("b", "", "-s"), 0) << log_;
  EXPECT_NE(log_.find(reused + " disk=cache/raw-disk.img specs=" + specs), std::string::npos)
      << log_;
  EXPECT_EQ(log_.find(made), std::string::npos) << log_;
  CheckOVA(out("b"));
  const auto sums_b = SumsBelow(out("b"));
  for (const char* name :
       {"manifest.json", "version_gates.json", "generated-specs.yaml", "package_list.json",
        "kernel_config", "system_info.json", "repo_sources.tgz", "kernel_tunables.tgz"})
    EXPECT_TRUE(sums_b.contains(name) && sums_a.contains(name) &&
                sums_b.at(name) == sums_a.at(name))
        << name;
  EXPECT_NE(log_.find("msg=\"Image baking completed successfully\""), std::string::npos) << log_;
  // Another disk size: a new disk of that size.
  ASSERT_EQ(Bake("c", "BAKE_DISK_SIZE=20481Mi", "-s"), 0) << log_;
  EXPECT_NE(log_.find("msg=\"Cached raw disk image was made for another specification, building a new one\""),
            std::string::npos)
      << log_;
  EXPECT_EQ(log_.find(reused), std::string::npos) << log_;
  EXPECT_EQ(size("a"), "21474836480\n");
  EXPECT_EQ(size("c"), "21475885056\n");
  EXPECT_EQ(fs::file_size(w / "cache/raw-disk.img"), 21475885056u);
  EXPECT_NE(Slurp(w / "cache/raw-disk.img.specs"), record);
  EXPECT_NE(Slurp(w / "cache/raw-disk.img.metadata/generated-specs.yaml"),
            Slurp(out("a") / "generated-specs.yaml"));
  CheckOVA(out("c"));

  // A FIFO in the kept disk's place, its record and metadata still the specification's: no kept
  // disk, so a new one is made and the bake succeeds. Its JSON log on standard output is JSON
  // alone, the OVF property step's notes among its records; the progress goes to standard error.
  UseStandInBake();
  const std::string status_file = (w / "bake-status").string();
  const auto streams = [&](const std::string& line) {
    return "BAKE_DISK_SIZE=20481Mi BAKE_STREAMS='" + line + "' BAKE_STATUS='" + status_file + "'";
  };
  fs::remove(w / "cache/raw-disk.img");
  ASSERT_EQ(::mkfifo((w / "cache/raw-disk.img").c_str(), 0644), 0);
  ASSERT_EQ(Bake("d", streams("exec \"$@\" --log-format json >json.out 2>json.err"), "-s"), 0)
      << log_ << Slurp(w / "json.err");
  EXPECT_EQ(Slurp(status_file), "0\n");
  std::set<std::string> messages;
  std::istringstream json(Slurp(w / "json.out"));
  int records = 0;
  for (std::string line; std::getline(json, line); ++records) {
    const auto record = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(record.is_object() && record.contains("msg")) << line;
    messages.insert(record["level"].get<std::string>() + " " + record["msg"].get<std::string>());
  }
  EXPECT_GT(records, 20);
  for (const char* m :
       {"INFO Cached raw disk image is not a regular file, building a new one",
        "WARN not found qkrconstraints directory", "INFO Image baking completed successfully"})
    EXPECT_TRUE(messages.contains(m)) << m;
  const std::string progress = Slurp(w / "json.err");
  EXPECT_NE(progress.find("\n#1 "), std::string::npos) << progress;
  EXPECT_EQ(progress.find("\"msg\":"), std::string::npos) << progress;
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(w / "cache/raw-disk.img")));
  CheckOVA(out("d"));
  // The next bake takes that disk, its log in a file and standard output closed: the file holds
  // the whole log, and no lost log is reported.
  fs::remove(status_file);
  ASSERT_EQ(Bake("e", streams("exec \"$@\" --log-file e.log >&-")), 0) << log_;
  EXPECT_EQ(Slurp(status_file), "0\n");
  EXPECT_EQ(log_.find("could not be written"), std::string::npos) << log_;
  const std::string file_log = Slurp(w / "e.log");
  for (const char* m : {"msg=\"Using cached raw disk image\"",
                        "level=WARN msg=\"not found qkrconstraints directory\"",
                        "msg=\"Image baking completed successfully\""})
    EXPECT_NE(file_log.find(m), std::string::npos) << m << "\n" << file_log;
  CheckOVA(out("e"));
}

// The output directory on a small file system that fills up at the VMDK, at the OVA and at the
// checksum file: each bake fails with the file system's error and leaves no file under any name
// in the artefacts folder (only the empty folder of the pre-bake check) and no staging folder;
// with room again the next bake succeeds (and shows what the checksum file needs room for). The
// raw disk is kept (-s): only the first bake makes it.
TEST_F(BakeScriptTest, AFullArtefactsFileSystemLeavesNothingHalfWritten) {
  // The test's mounts are its own; the bake's namespace is made from this one.
  if (!platform::testing::EnterPrivateMountNamespace())
    GTEST_SKIP() << "needs a mount namespace of its own";
  const fs::path full = fs::path(work_->path()) / "full", art = full / kName;
  fs::create_directory(full);
  // Room for the metadata files, not for the VMDK (the stub's is 5 MiB).
  ASSERT_EQ(::mount("tmpfs", full.c_str(), "tmpfs", 0, "size=2m"), 0);
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{full};
  const auto nothing_left = [&] { EXPECT_EQ(EntriesBelow(full), std::string(kName) + "/\n"); };
  const std::string full_fs = "o space left on device";

  EXPECT_EQ(Bake("full", "", "-s"), 1) << log_;
  EXPECT_NE(
      log_.find("bake failed: error creating vmdk: error converting raw disk image to VMDK: "),
      std::string::npos)
      << log_;
  nothing_left();
  // Room for the VMDK, not for the OVA beside it.
  ASSERT_TRUE(::mount("tmpfs", full.c_str(), "tmpfs", MS_REMOUNT, "size=8m") == 0);
  EXPECT_EQ(Bake("full", "", "-s"), 1) << log_;
  EXPECT_NE(log_.find("failed to add file " + std::string(kName) + "-disk1.vmdk to OVA: "),
            std::string::npos)
      << log_;
  EXPECT_NE(log_.find(full_fs), std::string::npos) << log_;
  nothing_left();
  // Room again: the bake succeeds. What it wrote but the checksum file takes these pages.
  ASSERT_TRUE(::mount("tmpfs", full.c_str(), "tmpfs", MS_REMOUNT, "size=64m") == 0);
  ASSERT_EQ(Bake("full", "", "-s"), 0) << log_;
  CheckOVA(art);
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  uint64_t pages = 0;
  for (const auto& e : fs::directory_iterator(art))
    if (!e.path().string().ends_with(".sha256"))
      pages += (fs::file_size(e.path()) + page - 1) / page;
  fs::remove_all(art);
  // Room for all but the checksum file.
  ASSERT_TRUE(::mount("tmpfs", full.c_str(), "tmpfs", MS_REMOUNT,
                      ("size=" + std::to_string(pages * page)).c_str()) == 0);
  EXPECT_EQ(Bake("full", "", "-s"), 1) << log_;
  EXPECT_NE(log_.find("failed to write checksum file: "), std::string::npos) << log_;
  EXPECT_NE(log_.find(full_fs), std::string::npos) << log_;
  nothing_left();
}

// Two bakes in one working directory at once: the second, with --no-cache too, stops at once
// naming the directory, before it touches the cache; the first succeeds unharmed. A bake killed
// with SIGKILL runs no clean-up and leaves its staging folder beside the artefacts folder; the
// next bake there removes it and succeeds.
TEST_F(BakeScriptTest, OneBakePerWorkingDirectoryAndAKilledBakesStagingGoes) {
  const std::string w = work_->path();
  const std::string descendants =
      "desc() { for c in $(pgrep -P \"$1\"); do echo \"$c\"; desc \"$c\"; done; }; ";
  auto r = RunShell("(" + BakeCommand("one") + ") >'" + w + "/one.log' 2>&1 & p=$!; cd '" + w +
                    "' || exit 9; for i in $(seq 1200); do grep -q 'Starting image baking process' "
                    "one.log && break; "
                    "sleep 0.05; done; s=$(date +%s%N); timeout 60 '" OZV_BINARY_DIR
                    "/bin/darivarura-razurer' bake --no-cache -f " +
                    std::string(kName) +
                    ".yaml -o two --log-format plain >two.out 2>two.err; echo second=$? "
                    "ms=$((($(date +%s%N) - s) / "
                    "1000000)); wait $p; echo first=$?");
  const std::string one = Slurp(w + "/one.log");
  EXPECT_NE(r.output.find("second=1 "), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("first=0"), std::string::npos) << r.output << one;
  std::cout << "second bake: " << r.output.substr(r.output.find("ms=")) << "\n";
  EXPECT_EQ(Slurp(w + "/two.err"), "\x1b[31m\u2715 \x1b[0manother bake is using " + w + "\n");
  EXPECT_EQ(Slurp(w + "/two.out").find("clearing cache"), std::string::npos);
  // Its log (on its standard output) ends with the refusal, though its work never started.
  const std::string two = Slurp(w + "/two.out");
  EXPECT_TRUE(two.ends_with(" level=ERROR msg=\"another bake is using " + w + "\"\n")) << two;
  EXPECT_FALSE(fs::exists(w + "/two"));
  EXPECT_NE(one.find("msg=\"Image baking completed successfully\""), std::string::npos) << one;
  CheckOVA(fs::path(w) / "one" / kName);

  // Killed while the disk is put together: its files stay staged.
  r = RunShell("(" + BakeCommand("three") + ") >'" + w + "/three.log' 2>&1 & p=$!; " + descendants +
               "for i in $(seq 1200); do grep -q 'ingraph: placed partition image' '" + w +
               "/three.log' && break; sleep 0.05; done; for c in $(desc $p); do [ \"$(cat "
               "/proc/$c/comm)\" = "
               "darivarura-razu ] && kill -KILL $c; done; wait $p; echo status=$?");
  const std::string three = Slurp(w + "/three.log");
  EXPECT_NE(three.find("ingraph: placed partition image"), std::string::npos) << three;
  EXPECT_NE(r.output.find("status=" + std::to_string(128 + SIGKILL)), std::string::npos)
      << r.output << three;
  const std::string left = EntriesBelow(fs::path(w) / "three");
  EXPECT_NE(left.find("." + std::string(kName) + ".bake-"), std::string::npos) << left;
  EXPECT_NE(left.find("/" + std::string(kName) + "/manifest.json\n"), std::string::npos) << left;
  ASSERT_EQ(Bake("three"), 0) << log_;
  EXPECT_NE(log_.find("msg=\"removed the staging folder of an interrupted bake\" dir=three/." +
                      std::string(kName) + ".bake-"),
            std::string::npos)
      << log_;
  EXPECT_EQ(EntriesBelow(fs::path(w) / "three").find(".bake-"), std::string::npos);
  CheckOVA(fs::path(w) / "three" / kName);
  EXPECT_EQ(ProcessesIn(w), "");
  EXPECT_EQ(TemporaryDirectoriesIn(w), "");
}

// The roads that cannot finish on this machine stop with their own message, with the red line
// and status 1, and leave no loop device, mount, process or temporary directory behind.
TEST_F(BakeScriptTest, RoadsThatCannotFinishHereFailCleanly) {
  struct Case {
    std::string name, env, output, message, why_not;
  };
  const bool vfat = RunShell("grep -qw vfat /proc/filesystems").status == 0;
  // An xfsprogs source archive (a stand-in): its digest is not the published one of the real
  // archive, which the bake expects.
  auto archive = internal::docker::testing::XfsprogsStandInArchive(work_->path());
  ASSERT_TRUE(archive) << archive.error().Message();
  const std::vector<Case> cases = {
      {"the loop-device disk", "BAKE_ROOTLESS_DISK=false", "loop", "failed to mount efi partition: no such device",
       vfat ? "this kernel mounts vfat: the loop-device road can finish here"
            : (fs::exists("/dev/loop-control") ? "" : "no loop devices")},
      {"the Ubuntu in-graph disk", "BAKE_OS=ubuntu BAKER_XFSPROGS_TARBALL='" + *archive + "'", "ubuntu",
       "in-graph partition build: BAKER_XFSPROGS_TARBALL at " + *archive +
           " has digest sha256:" + Sum(*archive) +
           ", want sha256:3a6dc7b1245ce9bccd197bab00691f1b190bd3694d3ccc301d21b83afc133199",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.why_not.empty()) {
      std::cout << "skipped " << c.name << ": " << c.why_not << "\n";
      continue;
    }
    EXPECT_EQ(Bake(c.output, c.env), 1) << log_;
    EXPECT_NE(log_.find(c.message), std::string::npos) << log_;
    EXPECT_NE(log_.find("\x1b[31m\u2715 \x1b[0mbake failed: "), std::string::npos) << log_;
    EXPECT_NE(log_.find("scripts/bake: the bake stopped with status 1"), std::string::npos) << log_;
    EXPECT_EQ(LoopDevicesAndMountsIn(work_->path()), "");
    EXPECT_EQ(ProcessesIn(work_->path()), "");
    EXPECT_EQ(TemporaryDirectoriesIn(work_->path()), "");
    EXPECT_TRUE(fs::is_empty(fs::path(work_->path()) / "cache"));
    for (const auto& e : fs::recursive_directory_iterator(fs::path(work_->path()) / c.output))
      EXPECT_FALSE(e.path().string().ends_with(".ova.sha256")) << e.path();
  }
}

// A bake that fails names where its log went in the script's last line: the file of its last
// --log-file (either spelling; relative to the working directory the script made, for the stub
// configuration) once the bake has written it, else standard output, above.
TEST_F(BakeScriptTest, TheLastLineOfAFailedBakeNamesItsLogFile) {
  const std::string w = work_->path();
  // Too small a disk, refused by the validation before anything is pulled.
  std::ofstream(fs::path(w) / "small.yaml")
      << "metadata:\n  name: " << kName
      << "\nspec:\n  osSpec:\n    name: lumora\n    version: \"5\"\n    image: 127.0.0.1:9/stub/lumora:5\n"
         "  kubernetesSpec:\n    image: 127.0.0.1:9/stub/kubernetes-distribution:v1.36.0_corvan.1\n"
         "  diskSize: 1Gi\n";
  const std::string small = "disk size must be at least 20Gi for lumora (got 1024 MiB)";
  const struct {
    std::string env, args, refused, last, log_file;
  } cases[] = {
      {"BAKE_DISK_SIZE=1Gi", "--log-file stub.log", small,
       "its log is in " + w + "/stub.log, the configuration is " + w + "/" + kName + ".yaml", "stub.log"},
      {"", "-f small.yaml --log-file own.log", small, "its log is in own.log", "own.log"},
      {"", "-f small.yaml --log-file first.log --log-file=second.log", small, "its log is in second.log",
       "second.log"},
      {"", "-f small.yaml", small, "its log is above", ""},
      // Refused with its options, before any log was written.
      {"", "-f small.yaml --log-file unwritten.log --no-such-option", "unknown flag: --no-such-option",
       "its log is above", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(Bake("out", c.env, c.args), 1) << log_;
    std::string last = log_.substr(0, log_.find_last_not_of('\n') + 1);
    last = last.substr(last.rfind('\n') + 1);
    EXPECT_EQ(last, "scripts/bake: the bake stopped with status 1; " + c.last) << log_;
    // The refusal is the red line, above; the log file holds the bake's records.
    EXPECT_NE(log_.find(c.refused), std::string::npos) << log_;
    if (!c.log_file.empty()) {
      EXPECT_NE(Slurp(fs::path(w) / c.log_file).find("feature flag"), std::string::npos);
    }
  }
  EXPECT_FALSE(fs::exists(fs::path(w) / "first.log"));
  EXPECT_FALSE(fs::exists(fs::path(w) / "unwritten.log"));
}

// The script's own registry of the stub images: on a port the system chooses, read back from
// the registry's socket and named; on a port given that another registry holds (the fixture's),
// the script stops, naming the port, before anything is pushed or baked.
TEST_F(BakeScriptTest, TheScriptsRegistryListensOnItsOwnPortOrTheScriptStops) {
  const std::string w = work_->path();
  // Refused by the validation, after the script has pushed the stub images.
  std::ofstream(fs::path(w) / "small.yaml")
      << "metadata:\n  name: " << kName
      << "\nspec:\n  osSpec:\n    name: lumora\n    version: \"5\"\n    image: "
         "stub.invalid/lumora\n"
         "  kubernetesSpec:\n    image: stub.invalid/kubernetes\n  diskSize: 1Gi\n";
  const auto script = [&](const std::string& env, const std::string& args) {
    return RunShell("cd '" + w + "' && " + env + " OZV_BUILD_DIR='" + build_dir_ + "' BAKE_WORK='" +
                    w + "' XDG_DATA_HOME='" + w + "/state' '" OZV_SOURCE_DIR "/scripts/bake' " +
                    args);
  };
  const std::string catalog = "curl -fsS http://127.0.0.1:" + port_ + "/v2/_catalog";

  auto r = script("", "-f small.yaml");
  EXPECT_EQ(r.status, 1) << r.output;
  static const std::regex named(
      R"(stub\.invalid/lumora is 127\.0\.0\.1:(\d+)/stub/lumora:5, .*\(a docker-registry on )"
      R"(127\.0\.0\.1:(\d+) until the bake ends\))");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.output, m, named)) << r.output;
  EXPECT_EQ(m[1], m[2]);
  EXPECT_NE(m[1], "0");
  EXPECT_NE(m[1], port_);
  EXPECT_NE(r.output.find("disk size must be at least 20Gi for lumora (got 1024 MiB)"),
            std::string::npos)
      << r.output;
  EXPECT_EQ(ProcessesIn(w), "");  // the registry stopped with the script

  for (const std::string& bake : {std::string(""), std::string("-f small.yaml")}) {
    SCOPED_TRACE(bake.empty() ? "the stub configuration" : bake);
    r = script("BAKE_REGISTRY_PORT=" + port_, bake);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("scripts/bake: port " + port_ +
                            " is taken: the registry of the stub images "
                            "cannot listen on 127.0.0.1:" +
                            port_),
              std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("OS_IMAGE="), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("feature flag"), std::string::npos) << r.output;  // no bake started
    EXPECT_EQ(Sh(catalog), "{\"repositories\":[]}\n");  // nothing pushed to the other registry
    EXPECT_EQ(ProcessesIn(w), "");
  }
}

// The stub images are pushed to a registry that lacks them or whose tag names other content; a
// tag that already names the same image is left as it is, every file of the registry's storage
// untouched, since a bake may be reading it.
TEST(StubImagesTest, APushRewritesNoTagThatNamesTheSameImage) {
  if (auto why = internal::docker::testing::MissingForImages(); !why.empty()) GTEST_SKIP() << why;
  platform::oci::testing::RegistryProcess registry(
      platform::oci::testing::RegistryProcess::Options{});
  ASSERT_EQ(registry.failure(), "");
  const std::string push = "'" OZV_BINARY_DIR "/bin/bake_stub_images' push " + registry.Host();
  const std::string printed = Sh(push);
  const std::string os_ref = printed.substr(9, printed.find('\n') - 9);
  ASSERT_TRUE(printed.starts_with("OS_IMAGE=" + registry.Host() + "/stub/lumora:5\n")) << printed;
  const auto storage = [&] {
    std::string out;
    const fs::path data = fs::path(registry.Dir()) / "data";
    for (const auto& e : fs::recursive_directory_iterator(data))
      out += fs::relative(e.path(), data).string() + " " +
             std::to_string(e.last_write_time().time_since_epoch().count()) + "\n";
    return out;
  };
  platform::oci::RegistryClient client(platform::oci::ClientOptions{});
  const auto ref = platform::oci::ParseReference(os_ref);
  ASSERT_TRUE(ref);
  const auto first = client.Resolve(*ref);
  ASSERT_TRUE(first) << first.error().Message();
  const std::string before = storage();
  EXPECT_EQ(Sh(push), printed);
  EXPECT_EQ(storage(), before);

  // The tag made to name another image: pushed again.
  auto other = platform::oci::testing::BuildImage(platform::oci::DefaultPlatform(),
                                                  {{{{"other", "file"}}, {}}});
  ASSERT_TRUE(platform::oci::testing::PushIndex(client, *ref, {other}, {}));
  ASSERT_NE(client.Resolve(*ref)->digest, first->digest);
  EXPECT_EQ(Sh(push), printed);
  const auto again = client.Resolve(*ref);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->digest, first->digest);
}

// Bakes that fail before any stage finishes: the red line with the cause chain, status 1, no
// checksum file and an emptied cache.
TEST(BakeFailureTest, RedLineStatusOneAndNothingLeft) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the bake's mount namespace";
  platform::testing::TempDir work("bake-failure");
  const fs::path dir = work.path();
  {
    std::ofstream(dir / "os-release") << "ID=ubuntu\nVERSION_ID=\"24.04\"\n";
  }
  // Nothing listens on the port of the images, held for the test so that no other program can
  // take it: the registry is gone.
  const platform::testing::RefusingLoopbackPort refusing;
  ASSERT_NE(refusing.port(), 0);
  const std::string gone = "127.0.0.1:" + std::to_string(refusing.port());
  const auto config = [&](const std::string& name, const std::string& os) {
    return "apiVersion: imageconfiguration.corvan.com/v1alpha1\nkind: Image\nmetadata:\n  name: " + name +
           "\nspec:\n  osSpec:\n    name: " + os + "\n    version: \"5\"\n    image: " + gone +
           "/stub/lumora:5\n  kubernetesSpec:\n    image: " + gone +
           "/stub/kubernetes-distribution:v1.36.0_corvan.1\n  diskLayout:\n    usr:\n      mode: ReadOnly\n"
           "      filesystem: Ext4\n";
  };
  const struct {
    std::string name, config, cause;
  } cases[] = {
      {"a name that is not one path element", config("a/b", "lumora"),
       "bake failed: bakery/bake_specs: validation failed: bakery/bake_specs: metadata.name cannot name the "
       "image's files: \"a/b\" holds a \"/\""},
      {"the registry stopped", config(kName, "lumora"),
       "bake failed: error creating vmdk: error creating disk image: IngraphAssembler: ingraph/assemble: bake: error "
       "baking kubernetes image: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "cache");
    fs::remove_all(dir / "out");
    std::ofstream(dir / "image.yaml") << c.config;
    auto r = RunShell("cd '" + dir.string() + "' && XDG_DATA_HOME='" + dir.string() +
                      "/state' BAKER_FF_ROOTLESS_BUILDKIT=true BAKER_FF_ROOTLESS_DISK=true unshare -m --propagation "
                      "private sh -c 'mount --bind os-release /etc/os-release && exec \"$@\"' sh '" OZV_BINARY_DIR
                      "/bin/darivarura-razurer' bake -f image.yaml -o out --log-format plain");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("\x1b[31m\u2715 \x1b[0m" + c.cause), std::string::npos) << r.output;
    EXPECT_TRUE(!fs::exists(dir / "cache") || fs::is_empty(dir / "cache"));
    if (fs::exists(dir / "out")) {
      for (const auto& e : fs::recursive_directory_iterator(dir / "out")) EXPECT_FALSE(e.is_regular_file()) << e.path();
    }
  }
}

// A signal in every stage of a bake: in the solve (a build step stopped), in the disk's checksum,
// in the VMDK conversion and in the OVA writer's hash of the VMDK, as TERM to the script (which
// passes it on) and as INT to the bake itself; and SIGKILL of the bake in the conversion. The bake
// stops where it is, runs its clean-ups and ends by the signal, with no success line, nothing in
// its artefacts folder, no staging folder beside it and no process left (the registry stops with
// the script; a conversion held past the bake's death does not go on, and no VMDK appears, not
// even in the killed bake's staging folder, which the next bake removes); a bake into the same
// folder then succeeds, with nothing removed by hand. The four rows of the first two stages stop
// in one folder before that bake (each reaches the same point past the leftovers of the one
// before): until a bake finishes, the stopped steps stay out of the engine's cache, and every
// bake that makes a disk hashes 20 GiB. From the conversion on the bakes keep their disk (-s) and
// take it again, each row in a folder of its own; a slow stand-in converter holds the conversion
// or grows the VMDK for the OVA writer to hash.
TEST_F(BakeScriptTest, ASignalStopsTheBakeInEveryStage) {
  UseSlowConverter();
  const std::string w = work_->path();
  const std::string held = w + "/converter-held";
  // The moments: the solve of the graph that holds the slow stub step shows its first step (its
  // cached steps take moments, the slow step a second; the bake's own record comes before the
  // solve has started, and the step's output may be passed on late); the disk's 20 GiB checksum
  // starts; the converter holds; the OVA writer, past its quick first steps, hashes 3 GiB.
  const std::string
      solve = "sed -n '/msg=\"Building Lumora Sysprep layer\"/,$p' log | grep -q '^#[0-9]'",
      checksum = "grep -q 'ingraph: placed partition image' log",
      conversion = "[ -e '" + held + "' ]",
      ova = "grep -q 'msg=\"Generating OVA package...\"' log && sleep 0.4";
  const std::string hold = "SLOW_CONVERT='" + held + "' SLOW_CONVERT_SECONDS=2",
                    tail = "SLOW_TAIL=3G";
  struct Case {
    std::string name;
    std::string output;  // the output directory, under the working directory
    int signal;
    bool to_bake;
    std::string ready, env, args;
    std::string never;       // what a step after the stop logs
    std::string stopped_in;  // the failure's text
    bool then_bake;          // a bake into the same folder follows, and succeeds
    std::string then_args;
  };
  const std::vector<Case> cases = {
      {"in the solve, TERM to the script", "early", SIGTERM, false, solve, "", "",
       "partition images exported", "solve: context canceled", false, ""},
      {"in the solve, INT to the bake", "early", SIGINT, true, solve, "", "",
       "partition images exported", "solve: context canceled", false, ""},
      {"in the disk's checksum, TERM to the script", "early", SIGTERM, false, checksum, "", "",
       "ingraph: disk assembly completed", "ingraph/assemble: checksum: hash ", false, ""},
      {"in the disk's checksum, INT to the bake", "early", SIGINT, true, checksum, "", "",
       "ingraph: disk assembly completed", "ingraph/assemble: checksum: hash ", true, "-s"},
      {"in the conversion, TERM to the script", "conversion-term", SIGTERM, false, conversion, hold,
       "-s", "VMDK disk image created successfully",
       "error converting raw disk image to VMDK: run ", true, "-s"},
      {"in the conversion, INT to the bake", "conversion-int", SIGINT, true, conversion, hold, "-s",
       "VMDK disk image created successfully", "error converting raw disk image to VMDK: run ",
       true, "-s"},
      {"in the conversion, KILL of the bake", "conversion-kill", SIGKILL, true, conversion, hold,
       "-s", "VMDK disk image created successfully", "", true, "-s"},
      {"in the OVA's hash of the VMDK, TERM to the script", "ova-term", SIGTERM, false, ova, tail,
       "-s", "OVA package generated successfully",
       "failed to create OVA manifest: failed to calculate checksum for ", true, "-s"},
      {"in the OVA's hash of the VMDK, INT to the bake", "ova-int", SIGINT, true, ova, tail, "-s",
       "OVA package generated successfully",
       "failed to create OVA manifest: failed to calculate checksum for ", true, ""},
  };
  const auto count = [](const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  const std::string staging = "." + std::string(kName) + ".bake-";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(held);
    const fs::path output = fs::path(w) / c.output, out = output / kName;
    const auto started = std::chrono::steady_clock::now();
    const auto stopped = BakeAndSignal(c.output, c.ready, c.signal, c.to_bake, c.env, c.args);
    const bool kept = c.args == "-s";
    EXPECT_EQ(stopped.status, 128 + c.signal) << log_;
    EXPECT_NE(
        log_.find("scripts/bake: the bake stopped with status " + std::to_string(128 + c.signal)),
        std::string::npos)
        << log_;
    // Stopped where it was, not after the bake.
    EXPECT_LT(stopped.after_signal, std::chrono::seconds(5)) << log_;
    EXPECT_EQ(log_.find("Image baking completed successfully"), std::string::npos) << log_;
    EXPECT_EQ(log_.find(c.never), std::string::npos) << log_;
    if (kept) {
      EXPECT_NE(log_.find("msg=\"Using cached raw disk image\""), std::string::npos) << log_;
    }
    if (c.signal != SIGKILL) {
      const std::string name = c.signal == SIGINT ? "SIGINT" : "SIGTERM";
      EXPECT_NE(log_.find("msg=\"interrupted: stopping the bake after its clean-ups (a second "
                          "signal stops at once)\" "
                          "signal=" +
                          name),
                std::string::npos)
          << log_;
      EXPECT_NE(log_.find("\x1b[31m\u2715 \x1b[0mbake failed: "), std::string::npos) << log_;
      EXPECT_NE(log_.find(c.stopped_in), std::string::npos) << log_;
      EXPECT_NE(log_.find("context canceled"), std::string::npos) << log_;
    }
    // Started as a script's background job, the bake has SIGINT ignored and says so once.
    EXPECT_EQ(count(log_, "SIGINT was ignored when the bake started"), c.signal == SIGINT ? 0 : 1)
        << log_;
    // A conversion held past the bake's death would be done by now.
    if (c.signal == SIGKILL) std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_TRUE(platform::testing::Eventually([&] { return ProcessesIn(w).empty(); }))
        << ProcessesIn(w);
    EXPECT_EQ(LoopDevicesAndMountsIn(w), "");
    EXPECT_EQ(TemporaryDirectoriesIn(w), kept ? w + "/cache/raw-disk.img\n" : "");
    // The scratch files and folders of the steps (the final archive of the root file system
    // among them) go with a stopped bake's clean-ups; a killed one runs none.
    if (c.signal != SIGKILL) {
      EXPECT_EQ(BakeScratchIn(w), "");
    }
    if (!kept) {
      EXPECT_TRUE(fs::is_empty(w + "/cache"));
    }
    // The pre-bake check made the artefacts folder; it stays empty. Only a killed bake, which
    // runs no clean-up, leaves its staging folder, and no VMDK in it.
    const std::string left = EntriesBelow(output);
    if (c.signal == SIGKILL) {
      EXPECT_TRUE(left.starts_with(staging)) << left;
      EXPECT_NE(left.find("\n" + std::string(kName) + "/\n"), std::string::npos) << left;
      EXPECT_EQ(left.find(".vmdk"), std::string::npos) << left;
    } else {
      EXPECT_EQ(left, std::string(kName) + "/\n");
    }
    std::cout << c.name << ": "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - started)
                     .count()
              << " ms\n";
    if (!c.then_bake) continue;
    const auto again = std::chrono::steady_clock::now();
    ASSERT_EQ(Bake(c.output, "", c.then_args), 0) << log_;
    CheckOVA(out);
    EXPECT_EQ(log_.find("removed the staging folder of an interrupted bake") != std::string::npos,
              c.signal == SIGKILL)
        << log_;
    EXPECT_EQ(EntriesBelow(output).find(staging), std::string::npos) << EntriesBelow(output);
    std::cout << "  then a bake: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - again)
                     .count()
              << " ms\n";
  }
  EXPECT_TRUE(fs::is_empty(w + "/cache"));
}

// A bake whose terminal closes, whose standard error is a full disk, or whose log and progress
// lose their reader: the progress display and the log are side outputs, which go quiet, and the
// bake ends as it would have without them. On a terminal closed in the solve and again in the
// disk stage, whose controlling process is scripts/bake (which passes the hang-up on), the bake
// stops after its clean-ups with SIGHUP's status and the script fails; with standard error
// on /dev/full, with both streams read by a `head -1` that has gone while SIGPIPE is ignored,
// and with the log so read with SIGPIPE at its default, the bake succeeds and its set verifies.
// None leaves a staging folder, a disk being made, a scratch file of its stages, a process, a
// loop device or a mount, and the bake after each one into the same folder succeeds. The rows
// share one working directory: the two on a terminal stop before any bake there finished (as
// the signal rows do, so that each solve has steps to run); each later row's bake is the one
// after the row before it, and the last one keeps its disk (-s) for the bake that follows it.
TEST_F(BakeScriptTest, ALostTerminalOrReaderLeavesTheBakeItsOwnEnd) {
  UseStandInBake();
  const std::string w = work_->path();
  const std::string output = "streams";
  const fs::path artefacts = fs::path(w) / output, out = artefacts / kName;
  const std::string status_file = w + "/bake-status";
  // The bake's standard streams as a row's shell line sends them, and its own status in a file.
  const auto streams = [&](const std::string& line) { return StreamsOfTheBake(line, status_file); };
  const auto bake_status = [&] { return BakeStatusIn(status_file); };
  const auto nothing_left = [&](bool kept) { ExpectNothingLeftIn(w, kept); };
  const auto ms_since = MillisecondsSince;
  const auto count = [](const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };

  // The moments, from what the terminal shows: the solve of the graph that holds the slow stub
  // step shows its first step; the raw disk's first partition image is placed (its 20 GiB
  // checksum follows).
  struct OnTerminalCase {
    std::string name;
    std::function<bool(const std::string&)> close_at;
  };
  const std::vector<OnTerminalCase> on_terminal = {
      {"the terminal closed in the solve",
       [](const std::string& shown) {
         const auto at = shown.find("msg=\"Building Lumora Sysprep layer\"");
         return at != std::string::npos && shown.find("\n#", at) != std::string::npos;
       }},
      {"the terminal closed in the disk stage",
       [](const std::string& shown) {
         return shown.find("msg=\"ingraph: placed partition image\"") != std::string::npos;
       }},
  };
  for (const auto& c : on_terminal) {
    SCOPED_TRACE(c.name);
    fs::remove(status_file);
    const auto started = std::chrono::steady_clock::now();
    const auto stopped = BakeOnTerminal(output, c.close_at, streams("exec \"$@\""));
    EXPECT_TRUE(stopped.closed) << log_;
    // The bake ends by the hang-up after its clean-ups; the script ends as after any failed
    // bake, with the bake's status, its last line going nowhere.
    EXPECT_EQ(bake_status(), 128 + SIGHUP) << log_;
    EXPECT_EQ(stopped.status, 128 + SIGHUP) << log_;
    EXPECT_EQ(log_.find("Image baking completed successfully"), std::string::npos) << log_;
    nothing_left(false);
    // The pre-bake check made the artefacts folder; it stays empty.
    EXPECT_EQ(EntriesBelow(artefacts), std::string(kName) + "/\n");
    std::cout << c.name << ": " << ms_since(started) << " ms\n";
  }

  struct Case {
    std::string name;
    std::string line;  // how the bake's standard streams are sent, "$@" being the bake
    // What the script's streams hold, and how often (-1: at least once).
    std::vector<std::pair<std::string, int>> shown;
    std::string args;
  };
  const std::string success = "msg=\"Image baking completed successfully\"",
                    first = "msg=\"Starting image baking process\"", progress = "\n#1 ";
  const std::vector<Case> cases = {
      {"standard error on a full disk",
       "exec \"$@\" 2>/dev/full",
       {{"level=WARN msg=\"the build's progress could not be shown: it is shown no more, and the "
         "build goes on\"",
         1},
        {progress, 0},
        {success, 1}},
       ""},
      {"the reader of both streams gone, SIGPIPE ignored",
       "( trap \"\" PIPE; exec \"$@\" ) 2>&1 | head -n 1; exit \"${PIPESTATUS[0]}\"",
       {{first, 1}, {progress, 0}, {success, 0}},
       ""},
      {"the log's reader gone, SIGPIPE at its default",
       "env --default-signal=PIPE \"$@\" | head -n 1; exit \"${PIPESTATUS[0]}\"",
       {{first, 1},
        {"the bake's log could not be written (standard output: Broken pipe): the bake went on "
         "without it\n",
         1},
        {progress, -1},
        {success, 0}},
       "-s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(status_file);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Bake(output, streams(c.line), c.args), 0) << log_;
    EXPECT_EQ(bake_status(), 0) << log_;
    for (const auto& [text, times] : c.shown) {
      if (times < 0) {
        EXPECT_GT(count(log_, text), 0) << text << "\n" << log_;
      } else {
        EXPECT_EQ(count(log_, text), times) << text << "\n" << log_;
      }
    }
    CheckOVA(out);
    nothing_left(c.args == "-s");
    EXPECT_EQ(EntriesBelow(artefacts).find(".bake-"), std::string::npos) << EntriesBelow(artefacts);
    std::cout << c.name << ": " << ms_since(started) << " ms\n";
    fs::remove_all(out);
  }

  // The bake after the last row, on its kept disk.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(Bake(output), 0) << log_;
  EXPECT_NE(log_.find("msg=\"Using cached raw disk image\""), std::string::npos) << log_;
  CheckOVA(out);
  nothing_left(false);
  std::cout << "then a bake: " << ms_since(started) << " ms\n";
}

// A bake whose progress or log reader stays but takes nothing: standard error into a pipe of
// 4 KiB that the test holds open, full, and never reads (the log in a file), and the same with
// standard output, the log, into another such pipe, each on a cold engine state (an empty folder)
// and on the warm one a bake before left. The progress display does not hold the bake: the first
// row's signal comes in the solve, the second's in the disk stage, and the bake between them, with
// standard error stalled all the way, succeeds. The log waits for its reader, and holds the bake
// until the signal comes. One TERM or HUP then ends each bake within a few seconds by that
// signal, after its clean-ups (no staging folder, no disk being made, no scratch of its stages,
// no process, loop device or mount), and the next bake into the same folder succeeds. The rows
// share one working directory, each row's next bake the warm state of the row after it.
TEST_F(BakeScriptTest, AStalledReaderKeepsNoSignalFromEndingTheBake) {
  UseStandInBake();
  const std::string w = work_->path();
  const std::string output = "stalled";
  const fs::path artefacts = fs::path(w) / output, out = artefacts / kName;
  const std::string status_file = w + "/bake-status";
  // The pipes' write ends at numbers of their own, which the shells and the script hand on to the
  // bake; only a row's shell line gives them to its streams.
  ASSERT_LT(::fcntl(200, F_GETFD), 0);
  ASSERT_LT(::fcntl(201, F_GETFD), 0);
  platform::testing::StalledPipe log_pipe(200), progress_pipe(201);
  // How long the log's reader has taken nothing when the signal comes.
  constexpr auto kHeld = std::chrono::seconds(10);
  const std::string held = w + "/log-held";
  const std::string stderr_stalled = "exec \"$@\" 2>&201",
                    both_stalled = "exec \"$@\" >&200 2>&201";
  struct Case {
    std::string name;
    bool cold;          // the engine's state emptied first
    std::string line;   // the bake's streams
    std::string args;   // "--log-file bake.log" for the log in a file
    std::string ready;  // when the signal comes; with the log stalled, kHeld after its pipe filled
    int signal;
    std::string then_line;  // the streams of the next bake
  };
  const std::vector<Case> cases = {
      {"standard error stalled, the log in a file, cold state, TERM in the solve", true,
       stderr_stalled, "--log-file bake.log",
       "grep -qs 'msg=\"Building Lumora Sysprep layer\"' bake.log && sleep 1", SIGTERM,
       stderr_stalled},
      {"standard error stalled, the log in a file, warm state, HUP in the disk stage", false,
       stderr_stalled, "--log-file bake.log", "grep -qs 'ingraph: placed partition image' bake.log",
       SIGHUP, ""},
      {"the log on standard output and standard error stalled, warm state, TERM", false,
       both_stalled, "", "[ -e '" + held + "' ]", SIGTERM, ""},
      {"the log on standard output and standard error stalled, cold state, HUP", true, both_stalled,
       "", "[ -e '" + held + "' ]", SIGHUP, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.cold) fs::remove_all(w + "/state");
    for (const auto& f : {status_file, held, w + "/bake.log"}) fs::remove(f);
    // Standard error's reader has taken nothing from the bake's start.
    (void)log_pipe.Drain();
    (void)progress_pipe.Drain();
    progress_pipe.Fill();
    // With the log stalled, the moment is kHeld after its pipe filled. A bake that a stalled
    // reader holds past its signal is killed after three minutes, so that the row fails instead
    // of waiting for it.
    std::atomic<bool> done{false};
    std::thread watch([&] {
      using Clock = std::chrono::steady_clock;
      const auto give_up = Clock::now() + std::chrono::minutes(3);
      std::optional<Clock::time_point> full;
      for (bool marked = c.line != both_stalled, killed = false; !done;
           std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
        if (!marked && !full && log_pipe.Full()) full = Clock::now();
        if (!marked && full && Clock::now() - *full >= kHeld)
          marked = static_cast<bool>(std::ofstream{held});
        if (killed || Clock::now() < give_up) continue;
        std::istringstream left(ProcessesIn(w));
        for (std::string l; std::getline(left, l);) ::kill(std::stoi(l), SIGKILL);
        killed = true;
      }
    });
    const auto started = std::chrono::steady_clock::now();
    const auto stopped = BakeAndSignal(output, c.ready, c.signal, false,
                                       StreamsOfTheBake(c.line, status_file), c.args);
    done = true;
    watch.join();
    // The log's reader, when it had one, was stalled to the end too; a signal ended the bake at
    // once, after its clean-ups.
    if (c.line == both_stalled) {
      EXPECT_TRUE(log_pipe.Full());
    }
    EXPECT_EQ(BakeStatusIn(status_file), 128 + c.signal) << log_;
    EXPECT_EQ(stopped.status, 128 + c.signal) << log_;
    EXPECT_LT(stopped.after_signal, std::chrono::seconds(5)) << log_;
    const std::string bake_log = Slurp(w + "/bake.log");
    if (!c.args.empty()) {
      EXPECT_NE(bake_log.find("msg=\"interrupted: stopping the bake after its clean-ups (a second "
                              "signal stops at once)\" signal=" +
                              std::string(c.signal == SIGHUP ? "SIGHUP" : "SIGTERM")),
                std::string::npos)
          << bake_log;
      EXPECT_EQ(bake_log.find("Image baking completed successfully"), std::string::npos)
          << bake_log;
    }
    ExpectNothingLeftIn(w, false);
    // The pre-bake check makes the artefacts folder (a bake held from its first records stops
    // before it); it stays empty.
    const std::string left = EntriesBelow(artefacts);
    EXPECT_TRUE(left.empty() || left == std::string(kName) + "/\n") << left;
    std::cout << c.name << ": " << MillisecondsSince(started) << " ms, "
              << stopped.after_signal.count() << " ms after the signal\n";

    // The next bake into the same folder, with standard error stalled all the way after the
    // first row: it does not wait on its progress.
    (void)progress_pipe.Drain();
    progress_pipe.Fill();
    fs::remove(status_file);
    const auto again = std::chrono::steady_clock::now();
    ASSERT_EQ(Bake(output, c.then_line.empty() ? "" : StreamsOfTheBake(c.then_line, status_file),
                   c.then_line.empty() ? "" : "--log-file bake.log"),
              0)
        << log_;
    if (!c.then_line.empty()) {
      EXPECT_EQ(BakeStatusIn(status_file), 0);
      EXPECT_NE(Slurp(w + "/bake.log").find("msg=\"Image baking completed successfully\""),
                std::string::npos);
    }
    CheckOVA(out);
    EXPECT_EQ(EntriesBelow(artefacts).find(".bake-"), std::string::npos) << EntriesBelow(artefacts);
    std::cout << "  then a bake: " << MillisecondsSince(again) << " ms\n";
    fs::remove_all(out);
  }
}

// The time of the first record of a plain log that holds text ("time=2026-12-26T01:53:13.105Z
// ...").
std::optional<std::chrono::sys_time<std::chrono::milliseconds>> RecordTime(
    const std::string& log, const std::string& text) {
  const size_t at = log.find(text);
  if (at == std::string::npos) return std::nullopt;
  const size_t line_end = log.rfind('\n', at);
  const size_t start = line_end == std::string::npos ? 0 : line_end + 1;
  std::tm tm{};
  int ms = 0;
  if (std::sscanf(log.c_str() + start, "time=%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon,
                  &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms) != 7)
    return std::nullopt;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::seconds(::timegm(&tm)) +
                                                          std::chrono::milliseconds(ms));
}

// A bake that fails, with its standard error a pipe read slowly (50 bytes a second) or not at
// all, ends within seconds of its failure: the progress still queued is dropped, and the red line
// waits for the reader as the end does. The failures: the disk stage refusing this host's own
// os-release (bound back over the script's), before the solve; the Ubuntu root's xfsprogs source
// missing, after a solve whose progress outruns the reader. The bake lets its working directory
// go as it ends (a next bake may take it at once), its log ends with the error, and a reader that
// reads sees the red line whole (one that reads nothing, whole or not at all).
TEST_F(BakeScriptTest, AFailedBakeIsNotHeldByASlowOrStalledErrorReader) {
  UseStandInBake();
  const std::string w = work_->path();
  const std::string status_file = w + "/bake-status";
  fs::copy_file("/etc/os-release", w + "/host-os-release", fs::copy_options::overwrite_existing);
  const bool debian = Slurp(w + "/host-os-release").find("\nID=debian") != std::string::npos;
  ASSERT_LT(::fcntl(201, F_GETFD), 0);
  const struct {
    std::string name, line, env, failed_at, error;
  } failures[] = {
      {"the disk stage refusing this Debian host",
       "mount --bind " + w + "/host-os-release /etc/os-release && exec \"$@\" 2>&201", "",
       "msg=\"Unsupported Linux distribution\"", "unsupported linux host debian"},
      {"the xfsprogs source missing", "exec \"$@\" 2>&201",
       "BAKE_OS=ubuntu BAKER_XFSPROGS_TARBALL=",
       "msg=\"building partition images inside the LLB graph\"",
       "in-graph partition build: BAKER_XFSPROGS_TARBALL not set"},
  };
  const std::string red_start = "\x1b[31m\u2715 \x1b[0mbake failed: ";
  using Clock = std::chrono::steady_clock;
  for (const auto& f : failures)
    for (const bool slow : {true, false}) {
      SCOPED_TRACE(f.name + (slow ? ", standard error read at 50 bytes a second"
                                  : ", standard error stalled"));
      if (f.line.starts_with("mount") && !debian) {
        std::cout << "skipped " << f.name << ": this host is no Debian one\n";
        continue;
      }
      platform::testing::StalledPipe err(201);
      if (!slow) err.Fill();  // a reader that took nothing from the bake's start
      for (const auto& file : {status_file, w + "/bake.log"}) fs::remove(file);
      std::atomic<bool> done{false};
      std::string got;
      std::thread watch([&] {
        for (auto last_read = Clock::now(); !done;
             std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
          if (slow && !fs::exists(status_file) &&
              Clock::now() - last_read >= std::chrono::seconds(1)) {
            char buf[50];
            pollfd p{err.read_end(), POLLIN, 0};
            if (::poll(&p, 1, 0) == 1) {
              const ssize_t n = ::read(err.read_end(), buf, sizeof buf);
              if (n > 0) got.append(buf, static_cast<size_t>(n));
            }
            last_read = Clock::now();
          }
        }
      });
      const int status = Bake("failed", f.env + " " + StreamsOfTheBake(f.line, status_file),
                              "--log-file bake.log");
      done = true;
      watch.join();
      EXPECT_EQ(status, 1) << log_;
      EXPECT_EQ(BakeStatusIn(status_file), 1) << log_;
      // From the record of the failure's moment to the bake's end (the stand-in's status file
      // made).
      const auto failed = RecordTime(Slurp(w + "/bake.log"), f.failed_at);
      ASSERT_TRUE(failed) << Slurp(w + "/bake.log");
      const auto ended = std::chrono::time_point_cast<std::chrono::milliseconds>(
          std::chrono::file_clock::to_sys(fs::last_write_time(status_file)));
      EXPECT_LT(ended - *failed, std::chrono::seconds(15)) << log_;
      // The working directory is free: its lock is not held.
      EXPECT_EQ(RunShell("cd '" + w + "' && flock -n .bake.lock true").status, 0);
      const std::string bake_log = Slurp(w + "/bake.log");
      std::string last = bake_log.substr(0, bake_log.find_last_not_of('\n') + 1);
      last = last.substr(last.rfind('\n') + 1);
      EXPECT_NE(last.find("level=ERROR msg=\"bake failed: "), std::string::npos) << last;
      EXPECT_NE(last.find(f.error), std::string::npos) << last;
      // What the pipe still holds, taken now; the red line in it is whole.
      err.CloseWriteEnd();
      got += err.Drain();
      const size_t at = got.find(red_start);
      // A reader that reads gets it: the progress left it room in the pipe.
      if (slow) {
        EXPECT_NE(at, std::string::npos) << got;
      }
      if (at != std::string::npos) {
        const size_t end = got.find('\n', at);
        ASSERT_NE(end, std::string::npos) << got.substr(at);
        EXPECT_NE(got.substr(at, end - at).find(f.error), std::string::npos) << got.substr(at);
      }
      std::cout << f.name << (slow ? ", slow reader" : ", stalled reader") << ": ended "
                << (ended - *failed).count() << " ms after the failure, the red line "
                << (at != std::string::npos ? "whole" : "not taken") << "\n";
      ExpectNothingLeftIn(w, false);
    }
}

// The same bake as an unprivileged user with subordinate ranges (the bake re-executes itself in
// a user namespace). Another half minute, so only when OZV_BAKE_ROOTLESS is set.
TEST(BakeScriptRootlessTest, BakesAsAThrowAwayUser) {
  if (!std::getenv("OZV_BAKE_ROOTLESS")) GTEST_SKIP() << "set OZV_BAKE_ROOTLESS=1 to bake as a throw-away user";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a test user";
  if (auto why = internal::docker::testing::Missing(); !why.empty()) GTEST_SKIP() << why;
  char tmpl[] = "/var/tmp/bake-rootless-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string work = tmpl;
  ASSERT_EQ(::chmod(work.c_str(), 0755), 0);
  {
    auto user = internal::buildkit::testing::TestUser::Create(work + "/home");
    ASSERT_TRUE(user) << user.error().Message();
    fs::create_directories(work + "/home");
    for (const auto& e : fs::recursive_directory_iterator(work))
      ASSERT_EQ(::lchown(e.path().c_str(), (*user)->uid, (*user)->gid), 0);
    ASSERT_EQ(::chown(work.c_str(), (*user)->uid, (*user)->gid), 0);
    auto r = (*user)->Run({"PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin", "HOME=" + work + "/home",
                           "OZV_BUILD_DIR=" OZV_BINARY_DIR, "BAKE_WORK=" + work + "/bake"},
                          {OZV_SOURCE_DIR "/scripts/bake"}, work);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->exit_code, 0) << r->out;
    const fs::path out = fs::path(work) / "bake" / "out" / kName;
    EXPECT_TRUE(fs::is_regular_file(out / (std::string(kName) + ".ova.sha256"))) << r->out;
    EXPECT_EQ(Slurp(out / (std::string(kName) + ".ova.sha256")), Sum(out / (std::string(kName) + ".ova")));
    struct stat st {};
    ASSERT_EQ(::stat((out / (std::string(kName) + ".ova")).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, (*user)->uid);
    EXPECT_TRUE(fs::is_empty(fs::path(work) / "bake" / "cache"));
  }
  fs::remove_all(work);
}

}  // namespace
