#include "internal/goss/render.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "internal/goss/embedded.h"
#include "internal/goss/goss.h"
#include "internal/limaops/stand_in.h"
#include "pkg/types/errors.h"
#include "platform/testing/testing.h"

namespace internal::goss {
namespace {

namespace fs = std::filesystem;
namespace errors = platform::errors;
namespace types = pkg::types;
using internal::limaops::testing::Slurp;
using internal::limaops::testing::Spit;


types::GossRenderSpecs Specs(std::string file, std::string vars, std::string out, std::string manifest = "",
                             std::string provider = "") {
  types::GossRenderSpecs s;
  s.GossFile = std::move(file);
  s.GossVars = std::move(vars);
  s.RenderedOutputPath = std::move(out);
  s.ManifestPath = std::move(manifest);
  s.Provider = std::move(provider);
  return s;
}

class RenderTest : public ::testing::Test {
 protected:
  std::string P(const std::string& rel) const { return (fs::path(dir_.path()) / rel).string(); }
  platform::testing::TempDir dir_{"goss-render"};
};

TEST_F(RenderTest, EmbeddedSuiteIsWrittenBesideTheOutputAndRenderedWithoutVariables) {
  types::GossRenderSpecs specs;
  specs.RenderedOutputPath = P("out/rendered-goss.yaml");
  auto r = Render(&specs);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->RenderedFilePath, specs.RenderedOutputPath);
  EXPECT_EQ(r->SpecsID, "types.GossRenderSpecs");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(P("out/goss-templates"))) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"goss-command.yaml", "goss-disk-assembly.yaml", "goss-files.yaml",
                                             "goss-kernel-params.yaml", "goss-package.yaml", "goss-service.yaml",
                                             "goss-stig.yaml", "goss-vars.yaml", "goss.yaml"}));
  for (const auto& f : EmbeddedTemplates()) {
    EXPECT_EQ(Slurp(P("out/goss-templates/" + std::string(f.path.substr(10)))), f.data) << f.path;
    struct stat st;
    ASSERT_EQ(::stat(P("out/goss-templates/" + std::string(f.path.substr(10))).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~0022u);
  }
  std::string out = Slurp(specs.RenderedOutputPath);
  EXPECT_FALSE(out.empty());
  EXPECT_NE(out.back(), '\n');  // trimmed
  EXPECT_EQ(out.find("{{"), std::string::npos);
  // No provider reaches the suite: the provider-specific guest tools are not asked for.
  EXPECT_EQ(out.find("open-vm-tools"), std::string::npos);

  // A copy edited by hand is rewritten on the next render.
  Spit(P("out/goss-templates/goss.yaml"), "package: {}\n");
  ASSERT_TRUE(Render(&specs));
  EXPECT_EQ(Slurp(P("out/goss-templates/goss.yaml")), EmbeddedTemplates()[8].data);
  EXPECT_EQ(Slurp(specs.RenderedOutputPath), out);
}

TEST_F(RenderTest, EmbeddedSuiteIsWalkedInNameOrder) {
  std::vector<std::string_view> paths;
  for (const auto& f : EmbeddedTemplates()) paths.push_back(f.path);
  ASSERT_EQ(paths.size(), 9u);
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
  for (auto p : paths) EXPECT_TRUE(p.starts_with("templates/")) << p;
}

TEST_F(RenderTest, ValidationAndRequestErrors) {
  Spit(P("s/main.yaml"), "package: {}\n");
  Spit(P("s/vars.yaml"), "{}\n");
  struct Case {
    const char* name;
    types::GossRenderSpecs specs;
    std::string want;
  };
  const std::string head = "goss/goss_render: failed: goss/goss_render_specs: validation failed\n";
  const std::vector<Case> cases = {
      {"vars without main file", Specs("", P("s/vars.yaml"), P("o.yaml")),
       head + "goss/goss_render_specs: goss file not provided"},
      {"main file without vars", Specs(P("s/main.yaml"), "", P("o.yaml")),
       head + "goss/goss_render_specs: goss vars not provided"},
      {"no output and a missing manifest", Specs("", "", "", P("nowhere/manifest.json")),
       head + "goss/goss_render_specs: rendered output path not provided\ngoss/goss_render_specs: manifest file not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Render(&c.specs);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_TRUE(errors::Is(r.error(), types::ErrGossRenderFailed));
    EXPECT_TRUE(errors::Is(r.error(), types::ErrGossRenderSpecsValidationFailed));
  }
  EXPECT_FALSE(fs::exists(P("o.yaml")));

  auto none = Render(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), types::ErrGossRenderSpecsNotProvided);

  struct Other final : types::AnyGossRender {
    std::string GetSpecsID() const override { return "x"; }
    std::string GetSpecsName() const override { return "x"; }
    std::string String() const override { return "x"; }
    errors::Status ValidateSpecs() const override { return {}; }
  } other;
  auto r = Render(&other);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "goss/goss_render: failed: unsupported specs type " + specsTypeName(typeid(other)));
}

TEST_F(RenderTest, ManifestVariables) {
  const std::string full = R"({"build_name":"n","build_date":"d","artifact_id":"a","build_timestamp":1700000000,
    "os_name":"lumora","os_id":"lumora","os_type":"linux","os_version":"5","disk_size":"20G","distro_name":"lumora",
    "distro_version":"5","distro_arch":"amd64","firmware":"efi","kubernetes_cni_semver":"v1.4.0",
    "containerd_version":"1.7.20","kubernetes_semver":"v1.30.1","kubernetes_source_type":"pkg",
    "kubernetes_typed_version":"v1.30.1+x","snapshot_update_number":"7","snapshot_repo_url":"https://r/?a=1&b=<2>",
    "usr_read_only":true,"usr_filesystem_erofs":false,"ubuntu_offline_repo":true,"extra":[1,1e400],"wide":-2e999})";
  struct Case {
    const char* name;
    std::string manifest;  ///< written to manifest.json unless empty
    std::string provider;
    std::string want;  ///< the JSON, or the error
    bool error = false;
  };
  const std::vector<Case> cases = {
      {"every key", full, "qemu",
       "{\n  \"ARCH\": \"amd64\",\n  \"OS\": \"lumora\",\n  \"OS_VERSION\": \"5\",\n  \"PROVIDER\": \"qemu\",\n"
       "  \"block_nouveau_loading\": \"true\",\n  \"containerd_gvisor_runtime\": \"false\",\n"
       "  \"containerd_gvisor_version\": \"latest\",\n  \"containerd_version\": \"1.7.20\",\n"
       "  \"kubernetes_cni_deb_version\": \"\",\n  \"kubernetes_cni_rpm_version\": \"\",\n"
       "  \"kubernetes_cni_source_type\": \"http\",\n  \"kubernetes_cni_version\": \"v1.4.0\",\n"
       "  \"kubernetes_deb_version\": \"\",\n  \"kubernetes_rpm_version\": \"\",\n  \"kubernetes_source_type\": \"http\",\n"
       "  \"kubernetes_version\": \"v1.30.1\",\n  \"node_custom_roles_pre\": \"\",\n  \"snapshot_update_number\": \"7\",\n"
       "  \"snapshot_repo_url\": \"https://r/?a=1\\u0026b=\\u003c2\\u003e\",\n  \"usr_read_only\": \"true\",\n"
       "  \"usr_filesystem_erofs\": \"false\",\n  \"ubuntu_offline_repo\": \"true\"\n}"},
      {"absent snapshot and switch keys, empty provider", R"({"os_name":"rhel","snapshot_repo_url":null})", "",
       "{\n  \"ARCH\": \"\",\n  \"OS\": \"rhel\",\n  \"OS_VERSION\": \"\",\n  \"PROVIDER\": \"ova\",\n"
       "  \"block_nouveau_loading\": \"true\",\n  \"containerd_gvisor_runtime\": \"false\",\n"
       "  \"containerd_gvisor_version\": \"latest\",\n  \"containerd_version\": \"\",\n"
       "  \"kubernetes_cni_deb_version\": \"\",\n  \"kubernetes_cni_rpm_version\": \"\",\n"
       "  \"kubernetes_cni_source_type\": \"http\",\n  \"kubernetes_cni_version\": \"\",\n"
       "  \"kubernetes_deb_version\": \"\",\n  \"kubernetes_rpm_version\": \"\",\n  \"kubernetes_source_type\": \"http\",\n"
       "  \"kubernetes_version\": \"\",\n  \"node_custom_roles_pre\": \"\",\n  \"snapshot_update_number\": \"\",\n"
       "  \"snapshot_repo_url\": \"\",\n  \"usr_read_only\": \"false\",\n"
       "  \"usr_filesystem_erofs\": \"false\",\n  \"ubuntu_offline_repo\": \"false\"\n}"},
      {"timestamp as text", R"({"build_timestamp":"1700000000"})", "",
       "unmarshal manifest: json: cannot unmarshal string into Go struct field ManifestFile.build_timestamp of type int64", true},
      {"timestamp as fraction", R"({"build_timestamp":1.5})", "",
       "unmarshal manifest: json: cannot unmarshal number 1.5 into Go struct field ManifestFile.build_timestamp of type int64", true},
      {"switch as text", R"({"usr_read_only":"true"})", "",
       "unmarshal manifest: json: cannot unmarshal string into Go struct field ManifestFile.usr_read_only of type bool", true},
      {"name as number", R"({"OS_NAME":5})", "",
       "unmarshal manifest: json: cannot unmarshal number 5 into Go struct field ManifestFile.os_name of type string", true},
      {"huge number for the timestamp", R"({"build_timestamp":1e400})", "",
       "unmarshal manifest: json: cannot unmarshal number 1e400 into Go struct field ManifestFile.build_timestamp of type int64", true},
      {"huge number for a name", R"({"os_name":-2e999})", "",
       "unmarshal manifest: json: cannot unmarshal number -2e999 into Go struct field ManifestFile.os_name of type string", true},
      {"not an object", "[]", "", "unmarshal manifest: json: cannot unmarshal array into Go value of type goss.ManifestFile", true},
      {"not JSON", "{", "", "unmarshal manifest: unexpected end of JSON input", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Spit(P("m/manifest.json"), c.manifest);
    auto v = inlineVarsFromManifest(P("m/manifest.json"), c.provider);
    if (c.error) {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().Message(), c.want);
    } else {
      ASSERT_TRUE(v) << v.error().Message();
      EXPECT_EQ(*v, c.want);
    }
  }
  auto empty = inlineVarsFromManifest("", "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), types::ErrGossRenderSpecsManifestPathNotProvided);

  // A folder or a FIFO where the manifest should be: refused, without waiting on the FIFO.
  fs::create_directories(P("dirmanifest"));
  auto dir = inlineVarsFromManifest(P("dirmanifest"), "");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Message(), "read manifest: read " + P("dirmanifest") + ": is a directory");
  ASSERT_EQ(::mkfifo(P("fifo.json").c_str(), 0644), 0);
  auto fifo = inlineVarsFromManifest(P("fifo.json"), "");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().Message(), "read manifest: open " + P("fifo.json") + ": not a regular file");
}

TEST_F(RenderTest, ManifestErrorsAreReturnedUnwrapped) {
  Spit(P("m/manifest.json"), R"({"usr_read_only":"yes"})");
  types::GossRenderSpecs specs = Specs("", "", P("o/r.yaml"), P("m/manifest.json"));
  auto r = Render(&specs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "unmarshal manifest: json: cannot unmarshal string into Go struct field ManifestFile.usr_read_only of type bool");
  // The suite written out before the manifest was read went again; no output was made.
  EXPECT_FALSE(fs::exists(P("o")));
}

TEST_F(RenderTest, SuitesOfTheCaller) {
  Spit(P("s/main.json"), R"({"package": {"{{ .Vars.OS }}-{{ .Vars.PROVIDER }}": {"installed": true}}, "sysctl": {"a": 1}})");
  Spit(P("s/main.txt"), "package: {}\n");
  Spit(P("s/bad.yaml"), "package:\n  {{ if }}\n");
  Spit(P("s/vars.yaml"), "OS: from-vars\n");
  Spit(P("m/manifest.json"), R"({"os_name":"ubuntu"})");
  // JSON main file: the document comes out as JSON, the manifest's variables over the file's.
  types::GossRenderSpecs json = Specs(P("s/main.json"), P("s/vars.yaml"), P("o/r.json"), P("m/manifest.json"));
  auto r = Render(&json);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Slurp(P("o/r.json")), "{\n  \"package\": {\n    \"ubuntu-ova\": {\n      \"installed\": true\n    }\n  }\n}");
  EXPECT_FALSE(fs::exists(P("o/goss-templates")));

  // Another extension is refused by the engine; a template error names the file and line. An
  // earlier output stays as it was.
  Spit(P("o/r.yaml"), "earlier");
  types::GossRenderSpecs txt = Specs(P("s/main.txt"), P("s/vars.yaml"), P("o/r.yaml"));
  r = Render(&txt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "goss/goss_render: execution failed\ngoss config: unsupported suite format \".txt\" of " +
                                     P("s/main.txt") + " (want .yaml, .yml or .json)");
  EXPECT_TRUE(errors::Is(r.error(), types::ErrGossRenderExecutionFailed));
  types::GossRenderSpecs bad = Specs(P("s/bad.yaml"), P("s/vars.yaml"), P("o/r.yaml"));
  r = Render(&bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "goss/goss_render: execution failed\ngoss render: template: " + P("s/bad.yaml") + ":2: missing value for if");
  EXPECT_EQ(Slurp(P("o/r.yaml")), "earlier");
}

TEST_F(RenderTest, OutputAndWriteOutFailures) {
  Spit(P("s/main.yaml"), "package: {}\n");
  Spit(P("s/vars.yaml"), "{}\n");
  Spit(P("file"), "x");
  // The output's folder cannot be made: a file stands in its way.
  types::GossRenderSpecs blocked = Specs(P("s/main.yaml"), P("s/vars.yaml"), P("file/sub/r.yaml"));
  auto r = Render(&blocked);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "goss/goss_render: failed\ncreate output dir: mkdir " + P("file") + ": not a directory");
  // The output path is a folder.
  fs::create_directories(P("taken"));
  types::GossRenderSpecs folder = Specs(P("s/main.yaml"), P("s/vars.yaml"), P("taken"));
  r = Render(&folder);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("goss/goss_render: failed\nwrite output: ")) << r.error().Message();
  EXPECT_TRUE(fs::is_directory(P("taken")));
  // The templates folder cannot be made.
  Spit(P("e/goss-templates"), "x");
  types::GossRenderSpecs embedded = Specs("", "", P("e/r.yaml"));
  r = Render(&embedded);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "goss/goss_render: extract templates failed: create template dir: mkdir " +
                P("e/goss-templates") + ": not a directory");
  EXPECT_TRUE(errors::Is(r.error(), types::ErrGossRenderExtractTemplatesFailed));
  // A template file that is a folder stops the walk.
  fs::create_directories(P("w/goss-templates/goss-files.yaml"));
  auto w = writeEmbeddedTemplates(P("w/goss-templates"));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Message(), "goss/goss_render: extract templates failed\nopen " +
                                     P("w/goss-templates/goss-files.yaml") + ": is a directory");
  EXPECT_FALSE(fs::exists(P("w/goss-templates/goss-kernel-params.yaml")));
  // A FIFO among the templates is refused at once, not waited on; so is one at the output path,
  // which stays a FIFO.
  fs::create_directories(P("f/goss-templates"));
  ASSERT_EQ(::mkfifo(P("f/goss-templates/goss-files.yaml").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo(P("f/r.yaml").c_str(), 0644), 0);
  types::GossRenderSpecs fifo = Specs("", "", P("f/r.yaml"));
  r = Render(&fifo);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "goss/goss_render: extract templates failed\nopen " +
                                     P("f/goss-templates/goss-files.yaml") +
                                     ": not a regular file");
  // A folder that was there before stays.
  EXPECT_TRUE(fs::is_directory(P("f/goss-templates")));
  fs::remove(P("f/goss-templates/goss-files.yaml"));
  r = Render(&fifo);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "goss/goss_render: failed\nwrite output: open " + P("f/r.yaml") + ": not a regular file");
  EXPECT_TRUE(fs::is_fifo(P("f/r.yaml")));
  // A device node at the output path (as "-o /dev/null" names one) is left alone.
  ASSERT_EQ(::mknod(P("f/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  types::GossRenderSpecs device = Specs("", "", P("f/null"));
  r = Render(&device);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "goss/goss_render: failed\nwrite output: open " + P("f/null") + ": not a regular file");
  EXPECT_TRUE(fs::is_character_file(P("f/null")));
}

// A write-out that fails takes away the folders it made, with what it wrote into them, and
// leaves a folder that was there before.
TEST_F(RenderTest, FailedWriteOutLeavesNoFolderItMade) {
  fs::create_directories(P("kept/goss-templates"));
  struct Row {
    std::string name;
    std::string output;
    std::string kept;  // the folder that stays; "" for none
    std::string gone;  // the first folder the write-out made
  };
  const std::vector<Row> rows = {
      {"templates folder made", P("a/r.yaml"), P("a"), P("a/goss-templates")},
      {"output folder made too", P("b/c/r.yaml"), "", P("b")},
      {"templates folder there", P("kept/r.yaml"), P("kept/goss-templates"), ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.name == "templates folder made") fs::create_directories(P("a"));
    // Files of at most one byte: the first template cannot be written.
    const auto run = platform::testing::RunInChild([&] {
      ::signal(SIGXFSZ, SIG_IGN);
      rlimit limit{};
      if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
      limit.rlim_cur = 1;
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
      types::GossRenderSpecs specs = Specs("", "", row.output);
      auto r = Render(&specs);
      if (r) return false;
      const std::string folder = fs::path(row.output).parent_path().string() + "/goss-templates/";
      return r.error().Message().starts_with("goss/goss_render: extract templates failed\nwrite " +
                                             folder) &&
             r.error().Message().ends_with(": file too large");
    });
    EXPECT_TRUE(run.ok);
    EXPECT_TRUE(row.kept.empty() || fs::is_directory(row.kept));
    EXPECT_TRUE(row.gone.empty() || !fs::exists(row.gone));
  }
  EXPECT_TRUE(fs::is_empty(P("kept/goss-templates")));
}

// A render that fails after the embedded suite was written out takes away the folders that
// write-out made, with what it wrote into them; a templates folder that was there before stays.
TEST_F(RenderTest, AFailedRenderLeavesNoSuiteItWroteOut) {
  struct Row {
    std::string name;
    std::function<void(const std::string& out)> plant;  // what makes the render fail
    std::string manifest;                              // relative to the output's folder
    bool templates_there;                              // goss-templates stood before
  };
  const std::vector<Row> rows = {
      {"a FIFO at the output", [](const std::string& out) { ASSERT_EQ(::mkfifo(out.c_str(), 0644), 0); }, "",
       false},
      {"a folder at the output", [](const std::string& out) { fs::create_directories(out); }, "", false},
      {"a missing manifest", [](const std::string&) {}, "absent.json", false},
      {"a manifest of another type",
       [](const std::string& out) { Spit(fs::path(out).parent_path() / "m.json", R"({"build_timestamp":"x"})"); },
       "m.json", false},
      {"a FIFO at the output, templates folder there",
       [](const std::string& out) { ASSERT_EQ(::mkfifo(out.c_str(), 0644), 0); }, "", true},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string folder = P("run" + std::to_string(n++));
    fs::create_directories(folder);
    if (row.templates_there) fs::create_directories(folder + "/goss-templates");
    const std::string out = folder + "/r.yaml";
    row.plant(out);
    types::GossRenderSpecs specs = Specs("", "", out, row.manifest.empty() ? "" : folder + "/" + row.manifest);
    auto r = Render(&specs);
    ASSERT_FALSE(r);
    EXPECT_EQ(fs::exists(folder + "/goss-templates"), row.templates_there) << r.error().Message();
  }
}

// A link where the output, the templates folder or one of its files belongs is refused, not
// followed nor replaced: what it points to stays as it was.
TEST_F(RenderTest, LinksAtOutputPathsAreRefused) {
  Spit(P("victim"), "keep");
  fs::create_directories(P("victim-dir"));
  struct Row {
    std::string name;
    std::function<void()> plant;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"output", [&] { fs::create_symlink(P("victim"), P("o/r.yaml")); },
       "goss/goss_render: failed\nwrite output: open " + P("o/r.yaml") + ": is a symbolic link"},
      {"template file",
       [&] {
         fs::create_directories(P("o/goss-templates"));
         fs::create_symlink(P("victim"), P("o/goss-templates/goss-stig.yaml"));
       },
       "goss/goss_render: extract templates failed\nopen " + P("o/goss-templates/goss-stig.yaml") +
           ": is a symbolic link"},
      {"templates folder",
       [&] { fs::create_directory_symlink(P("victim-dir"), P("o/goss-templates")); },
       "goss/goss_render: extract templates failed: create template dir: mkdir " +
           P("o/goss-templates") + ": is a symbolic link"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(P("o"));
    fs::create_directories(P("o"));
    row.plant();
    types::GossRenderSpecs specs = Specs("", "", P("o/r.yaml"));
    auto r = Render(&specs);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), row.error);
    EXPECT_EQ(Slurp(P("victim")), "keep");
    EXPECT_TRUE(fs::is_empty(P("victim-dir")));
  }
}

TEST(GossRenderRecords, TextsAndJSON) {
  types::GossRenderSpecs specs = Specs("a.yaml", "v.yaml", "o.yaml");
  EXPECT_EQ(specs.String(),
            "GossRenderSpecs:\n  GossFile: a.yaml\n  GossVars: v.yaml\n  RenderedOutputPath: o.yaml\n  ManifestPath: \n"
            "  Provider: ova\n");
  EXPECT_EQ(specs.GetSpecsID(), "types.GossRenderSpecs");
  EXPECT_EQ(specs.GetSpecsName(), "goss_render");
  specs.Provider = "qemu";
  EXPECT_EQ(specs.ResolveProvider(), "qemu");
  types::GossRenderResponse r;
  r.RenderedFilePath = "/a/<b>.yaml";
  r.SpecsID = "types.GossRenderSpecs";
  const types::AnyGossRenderResponse& any = r;
  EXPECT_EQ(*any.MarshalJSON(), R"({"rendered_file_path":"/a/\u003cb\u003e.yaml","specs_id":"types.GossRenderSpecs"})");
  EXPECT_EQ(*any.ToJSON(), *any.MarshalJSON());
  EXPECT_EQ(any.String(), "GossRenderResponse:\n  RenderedFilePath: /a/<b>.yaml\n  SpecsID: types.GossRenderSpecs\n");
  EXPECT_EQ(any.GetRenderedFilePath(), "/a/<b>.yaml");

  platform::testing::TempDir dir("manifest-dir");
  auto missing = specs.ResolveManifestPathFromDir(dir.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "manifest: stat " + dir.path() + "/manifest.json: no such file or directory");
  Spit(dir.path() + "/manifest.json", "{}");
  EXPECT_EQ(*specs.ResolveManifestPathFromDir(dir.path() + "/"), dir.path() + "/manifest.json");
}

}  // namespace
}  // namespace internal::goss
