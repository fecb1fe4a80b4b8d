/*
 * Turns an Image into an ordered JSON tree and renders that tree as JSON or YAML, so both outputs
 * have the same keys and omissions. A small builder collects the members of one object, and the
 * functions for nested records return finished values that their parent attaches. The order of the
 * chained calls is the order of the keys in the output. Whether an empty value is written depends
 * on the builder method chosen, which matters when the text is read back and defaulted.
 */
#include "api/v1alpha1/writer.h"

#include "platform/gojson/gojson.h"
#include "platform/goyaml/goyaml.h"

namespace api::v1alpha1 {
namespace {

using Json = nlohmann::ordered_json;

// Members of one object, each left out when empty unless told otherwise.
class Obj {
 public:
  // A new key is appended at the end, so moving a call in a chain moves its key in the output.
  Obj& Text(const char* key, const std::string& v) {
    if (!v.empty()) j_[key] = v;
    return *this;
  }
  // Writes the key whatever the value, even null or an empty string.
  Obj& Always(const char* key, Json v) {
    j_[key] = std::move(v);
    return *this;
  }
  // A false is left out and reads back as false, the member's initial value. Where absent and
  // false differ, use Optional.
  Obj& Bool(const char* key, bool v) {
    if (v) j_[key] = true;
    return *this;
  }
  Obj& Int(const char* key, int64_t v) {
    if (v != 0) j_[key] = v;
    return *this;
  }
  // Presence decides, not the value: a given false or 0 is written, where Bool or Int would drop
  // it.
  template <typename T>
  Obj& Optional(const char* key, const std::optional<T>& v) {
    if (v) j_[key] = *v;
    return *this;
  }
  /// A nested object; left out when empty only if omit_empty.
  Obj& Record(const char* key, Json v, bool omit_empty) {
    // An object without members counts as empty, so {} is dropped or kept according to omit_empty.
    if (!omit_empty || !v.empty()) j_[key] = std::move(v);
    return *this;
  }
  // Absent and empty lists are both left out, so a list given as empty is absent when read back.
  template <typename T, typename F>
  Obj& Items(const char* key, const List<T>& list, F&& each) {
    if (!list || list->empty()) return *this;
    Json a = Json::array();
    for (const auto& e : *list) a.push_back(each(e));
    j_[key] = std::move(a);
    return *this;
  }
  Obj& Map(const char* key, const std::optional<std::map<std::string, std::string>>& m) {
    if (!m || m->empty()) return *this;
    Json o = Json::object();
    for (const auto& [k, v] : *m) o[k] = v;
    j_[key] = std::move(o);
    return *this;
  }
  // Moves the tree out of the builder, so it must be the last call on it.
  Json Take() { return std::move(j_); }

 private:
  // Starts as an object rather than null, so a builder that received no members still yields {}.
  Json j_ = Json::object();
};

Json Metadata(const ObjectMeta& m) {
  // The null creationTimestamp is always there, so metadata is never an empty object.
  return Obj()
      .Text("name", m.Name)
      .Text("generateName", m.GenerateName)
      .Text("namespace", m.Namespace)
      .Text("uid", m.UID)
      .Text("resourceVersion", m.ResourceVersion)
      .Int("generation", m.Generation)
      .Always("creationTimestamp", nullptr)
      .Map("labels", m.Labels)
      .Map("annotations", m.Annotations)
      .Items("finalizers", m.Finalizers, [](const std::string& f) { return Json(f); })
      .Take();
}

Json OSSpecJSON(const OSSpec& o) {
  // The check has to come first: gandrelPath is written even when empty, so the built object would
  // never be empty and SpecJSON could not leave osSpec out. With only the name rhel set, the
  // result is {"name":"rhel","gandrelPath":""}.
  const bool empty = o.Name.empty() && o.Version.empty() && o.Image.empty() &&
                     o.GandrelPath.empty() && o.VirtualSwitch.empty();
  if (empty) return Json::object();
  return Obj()
      .Text("name", o.Name)
      .Text("version", o.Version)
      .Text("image", o.Image)
      .Always("gandrelPath", o.GandrelPath)
      .Text("virtualSwitch", o.VirtualSwitch)
      .Take();
}

Json PackageJSON(const Package& p) { return Obj().Text("name", p.Name).Text("version", p.Version).Take(); }

Json RepositoryJSON(const RepositorySpec& r) {
  return Obj()
      .Items("repomds", r.Repomds,
             [](const Repomd& m) {
               // Enabled goes through Optional because a dropped false would read back as absent,
               // and defaulting would then turn it into true.
               return Obj()
                   .Text("name", m.Name)
                   .Text("baseURL", m.BaseURL)
                   .Optional("enabled", m.Enabled)
                   .Bool("sslVerify", m.SSLVerify)
                   .Int("priority", m.Priority)
                   .Text("snapshot", m.Snapshot)
                   .Bool("skipMdFilelists", m.SkipMdFilelists)
                   .Take();
             })
      .Items("debs", r.Debs,
             [](const Deb& d) {
               const auto text = [](const std::string& s) { return Json(s); };
               return Obj()
                   .Text("name", d.Name)
                   .Text("url", d.URL)
                   .Items("suites", d.Suites, text)
                   .Items("components", d.Components, text)
                   .Text("gpgKey", d.GPGKey)
                   .Text("snapshot", d.Snapshot)
                   .Take();
             })
      .Items("nugets", r.NuGets,
             [](const NuGet& n) { return Obj().Text("name", n.Name).Text("location", n.Location).Take(); })
      .Text("snapshotPin", r.SnapshotPin)
      .Text("customRepoLifecycle", r.CustomRepoLifecycle)
      .Text("baseRepoLifecycle", r.BaseRepoLifecycle)
      .Take();
}

Json SpecJSON(const Spec& s) {
  Obj o;
  // These two records are plain members with no mark of having been given, so only their content
  // can decide whether they appear.
  o.Record("osSpec", OSSpecJSON(s.OSSpec), true)
      .Record("kubernetesSpec", Obj().Text("image", s.KubernetesSpec.Image).Take(), true);
  // For optional records presence decides: one that was given but has nothing to write comes out
  // as {} and is still present when read back.
  if (s.Packages)
    o.Record("packages",
             Obj().Items("present", s.Packages->Present, PackageJSON)
                 .Items("absent", s.Packages->Absent, PackageJSON)
                 .Take(),
             false);
  if (s.RepositorySpec) o.Record("repositorySpec", RepositoryJSON(*s.RepositorySpec), false);
  o.Items("services", s.Services,
          [](const ServiceOpts& v) {
            return Obj()
                .Text("name", v.Name)
                .Text("status", v.Status)
                .Text("mask", v.Mask)
                .Bool("override", v.Override)
                .Take();
          })
      .Items("sysctls", s.Sysctls,
             [](const Sysctl& v) { return Obj().Text("key", v.Key).Text("value", v.Value).Take(); })
      .Items("kernelParameters", s.KernelParameters,
             [](const KernelParameter& v) {
               return Obj().Text("name", v.Name).Text("value", v.Value).Take();
             })
      .Items("windowsRegistries", s.WindowsRegistries, [](const WindowsRegistry& v) {
        // An integerValue of 0 is written, since it differs from having none.
        return Obj()
            .Text("key", v.Key)
            .Text("name", v.Name)
            .Text("type", v.Type)
            .Text("stringValue", v.StringValue)
            .Optional("integerValue", v.IntegerValue)
            .Take();
      });
  // A version of 0 drops dravo but keeps the outer record, giving "customOVFProperties":{}. That
  // reads back as given with version 0, which defaulting leaves alone; without the record,
  // defaulting would set 21.
  if (s.CustomOVFProperties) {
    Obj ovf;
    if (s.CustomOVFProperties->Dravo.Version != 0)
      ovf.Record("dravo", Obj().Int("version", s.CustomOVFProperties->Dravo.Version).Take(), false);
    o.Record("customOVFProperties", ovf.Take(), false);
  }
  if (s.WindowsProperties)
    o.Record("windowsProperties",
             Obj().Items("localAccounts", s.WindowsProperties->LocalAccounts,
                         [](const WindowsLocalAccount& a) {
                           return Obj()
                               .Text("name", a.Name)
                               .Text("password", a.Password)
                               .Text("description", a.Description)
                               .Text("displayName", a.DisplayName)
                               .Text("group", a.Group)
                               .Take();
                         })
                 .Bool("ignoreGossFailures", s.WindowsProperties->IgnoreGossFailures)
                 .Take(),
             false);
  // The quantity is written as text in its own notation: 40G stays "40G", and the default size
  // becomes "21474836480".
  if (s.DiskSize) o.Always("diskSize", s.DiskSize->String());
  if (s.DiskLayout) {
    Obj layout;
    // A usr without mode and filesystem still gives {"usr":{}}, which keeps it apart from a layout
    // with no usr.
    if (s.DiskLayout->Usr)
      layout.Record("usr",
                    Obj().Text("mode", s.DiskLayout->Usr->Mode)
                        .Text("filesystem", s.DiskLayout->Usr->Filesystem)
                        .Take(),
                    false);
    o.Record("diskLayout", layout.Take(), false);
  }
  return o.Take();
}

}  // namespace

// Empty type metadata and an empty spec are left out, while metadata always appears: a blank Image
// gives {"metadata":{"creationTimestamp":null}}.
nlohmann::ordered_json ToJSON(const Image& img) {
  return Obj()
      .Text("kind", img.TypeMeta.Kind)
      .Text("apiVersion", img.TypeMeta.APIVersion)
      .Always("metadata", Metadata(img.ObjectMeta))
      .Record("spec", SpecJSON(img.Spec), true)
      .Take();
}

std::string MarshalJSON(const Image& img) { return platform::gojson::Marshal(ToJSON(img)); }

// Unlike MarshalJSON, this can report a failure, which the caller has to check before using the
// text.
platform::errors::Result<std::string> MarshalYAML(const Image& img) {
  return platform::goyaml::Marshal(ToJSON(img));
}

}  // namespace api::v1alpha1
