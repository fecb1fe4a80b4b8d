#include "platform/kube/testing/api_standin.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/gocompat/strconv.h"
#include "platform/gocompat/strings.h"
#include "platform/kube/base64.h"

namespace platform::kube::testing {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Returns an owned string, so a caller may pass a temporary such as r.substr(...) and keep the
// result.
std::string TrimString(std::string_view s) { return std::string(gocompat::TrimSpace(s)); }

/// The plural resource name of a kind ("Policy" -> "policies", "Ingress" -> "ingresses").
std::string Plural(const std::string& kind) {
  std::string s = gocompat::ToLower(kind);
  if (s.empty()) return s;
  auto ends = [&](std::string_view e) { return s.ends_with(e); };
  if (ends("s") || ends("x") || ends("z") || ends("ch") || ends("sh")) return s + "es";
  // A 'y' turns into "ies" only after a consonant: "policy" gives "policies", but "gateway" has an
  // 'a' before the 'y' and gives "gateways". The size test comes first because s[s.size() - 2]
  // needs two characters.
  if (s.size() > 1 && s.back() == 'y' &&
      std::string_view("aeiou").find(s[s.size() - 2]) == std::string_view::npos)
    return s.substr(0, s.size() - 1) + "ies";
  return s + "s";
}

// The core group has an empty name and is written as the bare version: ("", "v1") gives "v1",
// ("apps", "v1") gives "apps/v1".
std::string GroupVersion(const std::string& group, const std::string& version) {
  return group.empty() ? version : group + "/" + version;
}

// The resource name as error messages show it: "configmaps" for the core group,
// "clusters.cluster.x-k8s.io" for a named one.
std::string Qualified(const StandinResource& r) {
  return r.group.empty() ? r.resource : r.resource + "." + r.group;
}

// The current time in UTC, in whole seconds, as creationTimestamp is written. The text is 20
// characters long, so it fits the buffer with its terminator.
std::string Now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

HttpResponse JsonResponse(int code, const json& body) {
  return HttpResponse{code, "application/json", body.dump()};
}

// Builds the failure body that the client side decodes into a StatusError. The code goes both into
// the HTTP answer and into the body, and `details` is left out when null.
HttpResponse StatusResponse(int code, std::string_view reason, const std::string& message,
                            const json& details = nullptr) {
  json s = {{"kind", "Status"},    {"apiVersion", "v1"}, {"metadata", json::object()},
            {"status", "Failure"}, {"message", message}, {"reason", reason},
            {"code", code}};
  if (!details.is_null()) s["details"] = details;
  return JsonResponse(code, s);
}

// The answer for a path that leads to nothing served. A missing object of a served resource gets
// not_found's message in Serve instead, which names the object.
HttpResponse NotFoundPath() {
  return StatusResponse(404, "NotFound", "the server could not find the requested resource",
                        json{{}});
}

/// The OpenAPI v3 documents of the served resources, as much as a client needs to send objects
/// for server-side field validation: the index of group versions (GET /openapi/v3) and, per
/// group version, the patch operation of each resource with its "fieldValidation" parameter.
/// The documents carry no schemas; OpenAPI v2 is not served.
HttpResponse OpenAPIResponse(const std::vector<std::string>& parts,
                             const std::vector<StandinResource>& resources) {
  // The path of a group version without its leading slash: "api/v1" for the core group,
  // "apis/apps/v1" for a named one. The index and the lookup of a single document both use it, so
  // an advertised URL leads back to its document.
  auto path_of = [](const StandinResource& r) {
    return r.group.empty() ? "api/" + r.version : "apis/" + r.group + "/" + r.version;
  };
  if (parts.size() == 2 && parts[1] == "v3") {
    json paths = json::object();
    // Resources of one group version share a key, so each later one writes the same entry again
    // and the index lists the version once.
    for (const auto& r : resources)
      paths[path_of(r)] = {{"serverRelativeURL", "/openapi/v3/" + path_of(r) + "?hash=standin"}};
    return JsonResponse(200, {{"paths", paths}});
  }
  if (parts.size() < 3 || parts[1] != "v3") return NotFoundPath();
  std::string wanted;
  // Joins the parts after "openapi/v3" again: /openapi/v3/apis/apps/v1 gives "apis/apps/v1", the
  // form path_of returns.
  for (size_t i = 2; i < parts.size(); ++i) wanted += (i > 2 ? "/" : "") + parts[i];
  json paths = json::object();
  for (const auto& r : resources) {
    if (path_of(r) != wanted) continue;
    std::string item = "/" + wanted + (r.namespaced ? "/namespaces/{namespace}/" : "/") +
                       r.resource + "/{name}";
    // A braced list of pairs with string keys becomes a JSON object, so the additional braces
    // around the parameter make "parameters" an array with one object in it.
    paths[item] = {
        {"patch",
         {{"x-kubernetes-action", "patch"},
          {"x-kubernetes-group-version-kind",
           {{"group", r.group}, {"version", r.version}, {"kind", r.kind}}},
          {"parameters",
           {{{"name", "fieldValidation"}, {"in", "query"}, {"schema", {{"type", "string"}}}}}},
          {"responses", {{"200", {{"description", "OK"}}}}}}}};
  }
  // No path was added, so no registered resource belongs to the wanted group version.
  if (paths.empty()) return NotFoundPath();
  return JsonResponse(200, {{"openapi", "3.0.0"},
                            {"info", {{"title", "Kubernetes"}, {"version", "v1.31.0"}}},
                            {"paths", paths}});
}

// Reads one label of an object. `present` tells a missing label from one with an empty value,
// since both return ""; the selector predicates depend on that difference. A value that is not a
// string is compared by its JSON text.
std::string LabelValue(const json& obj, const std::string& key, bool& present) {
  present = false;
  auto m = obj.find("metadata");
  if (m == obj.end() || !m->is_object()) return "";
  auto l = m->find("labels");
  if (l == m->end() || !l->is_object()) return "";
  auto v = l->find(key);
  if (v == l->end()) return "";
  present = true;
  return v->is_string() ? v->get<std::string>() : v->dump();
}

using Predicate = std::function<bool(const json&)>;

/// Parses a label selector ("a=b,c!=d,e,!f,g in (x,y),h notin (z)").
errors::Result<std::vector<Predicate>> ParseLabelSelector(const std::string& text) {
  std::vector<std::string> reqs;
  // Only commas outside parentheses separate requirements, so "a=b,g in (x,y)" splits into "a=b"
  // and "g in (x,y)" and the set stays whole.
  int depth = 0;
  std::string cur;
  for (char c : text) {
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (c == ',' && depth == 0) {
      reqs.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // The last requirement has no comma after it and is added here. `reqs` therefore has at least
  // one entry, an empty one for an empty selector.
  reqs.push_back(cur);
  std::vector<Predicate> out;
  for (const auto& raw : reqs) {
    std::string r = TrimString(raw);
    if (r.empty()) {
      // A selector that is blank as a whole sets no condition and matches every object. An empty
      // requirement among others, as in "a=b,", is an error.
      if (reqs.size() == 1) break;
      return errors::Fail(errors::New("found '', expected: identifier"));
    }
    // Splits a set requirement into its key and values: "g in (x, y)" with " in " gives "g" and
    // {"x", "y"}. The result is empty when the operator is absent or no parenthesised list
    // follows, and the chain below then tries the other forms.
    auto set_op =
        [&](std::string_view op) -> std::optional<std::pair<std::string, std::set<std::string>>> {
      size_t at = r.find(op);
      if (at == std::string::npos) return std::nullopt;
      std::string key = TrimString(r.substr(0, at));
      std::string rest = TrimString(r.substr(at + op.size()));
      if (rest.size() < 2 || rest.front() != '(' || rest.back() != ')') return std::nullopt;
      std::set<std::string> values;
      std::stringstream ss(rest.substr(1, rest.size() - 2));
      for (std::string v; std::getline(ss, v, ',');) values.insert(TrimString(v));
      return std::pair{key, values};
    };
    if (auto s = set_op(" notin ")) {
      // The predicates are returned and run later, so they capture their key and values by copy; a
      // reference to these loop variables would dangle.
      out.push_back([s](const json& o) {
        bool present;
        std::string v = LabelValue(o, s->first, present);
        // An object without the label passes "notin", whereas "in" below demands the label.
        return !present || !s->second.contains(v);
      });
    } else if (auto s = set_op(" in ")) {
      out.push_back([s](const json& o) {
        bool present;
        std::string v = LabelValue(o, s->first, present);
        return present && s->second.contains(v);
      });
    } else if (r.front() == '!') {
      // Tested at the first character only, so "!f" lands here while "c!=d" goes on to the next
      // branch.
      std::string key = TrimString(r.substr(1));
      out.push_back([key](const json& o) {
        bool present;
        LabelValue(o, key, present);
        return !present;
      });
    } else if (size_t ne = r.find("!="); ne != std::string::npos) {
      // "!=" has to be recognised before '=', since "c!=d" also contains '=' and would otherwise
      // be read as the key "c!" with the value "d".
      std::string key = TrimString(r.substr(0, ne)), val = TrimString(r.substr(ne + 2));
      out.push_back([key, val](const json& o) {
        bool present;
        // LabelValue sets `present`, so it must stay the left operand, which is evaluated first. A
        // missing label counts as different, even when the value to compare with is empty.
        return LabelValue(o, key, present) != val || !present;
      });
    } else if (size_t eq = r.find('='); eq != std::string::npos) {
      // Skips one or two characters of operator: in "a=b" the value starts at index 2, in "a==b"
      // at index 3.
      size_t vstart = r.compare(eq, 2, "==") == 0 ? eq + 2 : eq + 1;
      std::string key = TrimString(r.substr(0, eq)), val = TrimString(r.substr(vstart));
      out.push_back([key, val](const json& o) {
        bool present;
        std::string v = LabelValue(o, key, present);
        return present && v == val;
      });
    } else if (r.find_first_of(" ()<>") == std::string::npos) {
      // A bare key asks only that the label exists. The character test above keeps a malformed set
      // such as "g in x" from being taken for a key, so it ends in the error below.
      out.push_back([r](const json& o) {
        bool present;
        LabelValue(o, r, present);
        return present;
      });
    } else {
      return errors::Fail(errors::Errorf("unable to parse requirement: {}", r));
    }
  }
  return out;
}

/// Parses a field selector on metadata.name and metadata.namespace.
errors::Result<std::vector<Predicate>> ParseFieldSelector(const std::string& text) {
  // An empty text yields no pieces and so no predicates, which matches everything. Blank pieces
  // between commas are skipped here, while the label selector refuses them.
  std::vector<Predicate> out;
  std::stringstream ss(text);
  for (std::string raw; std::getline(ss, raw, ',');) {
    std::string r = TrimString(raw);
    if (r.empty()) continue;
    bool negate = false;
    // The operators are tried from the most specific to the plain '=', because "!=" and "==" both
    // contain '='. `at` ends up at the operator's start and `vstart` just behind it.
    size_t at = r.find("!=");
    size_t vstart;
    if (at != std::string::npos) {
      negate = true;
      vstart = at + 2;
    } else if ((at = r.find("==")) != std::string::npos) {
      vstart = at + 2;
    } else if ((at = r.find('=')) != std::string::npos) {
      vstart = at + 1;
    } else {
      return errors::Fail(errors::Errorf("invalid selector: '{}'; can't understand '{}'", text, r));
    }
    std::string field = TrimString(r.substr(0, at)), val = TrimString(r.substr(vstart));
    if (field != "metadata.name" && field != "metadata.namespace")
      return errors::Fail(errors::Errorf("field label not supported: {}", field));
    // Drops the nine characters of "metadata.", leaving "name" or "namespace" as the key to read
    // from the object's metadata.
    std::string key = field.substr(9);
    out.push_back([key, val, negate](const json& o) {
      std::string v;
      if (auto m = o.find("metadata"); m != o.end() && m->is_object()) v = m->value(key, "");
      // `negate` flips the comparison: for "metadata.name!=a" and an object named "a" this is true
      // != true, so the object is left out. A field that is absent compares as "".
      return (v == val) != negate;
    });
  }
  return out;
}

// The shapes the stand-in checks in objects sent to it.
json StringMap() { return {{"type", "object"}, {"additionalProperties", {{"type", "string"}}}}; }

// Describes the metadata members whose types are checked; others are accepted as they come.
// "x-go-type" makes ShapeError name the record "ObjectMeta", so a numeric label value is reported
// at "ObjectMeta.metadata.labels of type string".
json MetadataSchema() {
  json s = {{"type", "object"}, {"x-go-type", "v1.ObjectMeta"}, {"properties", json::object()}};
  for (const char* key : {"name", "generateName", "namespace", "uid", "resourceVersion", "creationTimestamp"})
    s["properties"][key] = {{"type", "string"}};
  s["properties"]["generation"] = {{"type", "integer"}};
  s["properties"]["labels"] = StringMap();
  s["properties"]["annotations"] = StringMap();
  s["properties"]["finalizers"] = {{"type", "array"}, {"items", {{"type", "string"}}}};
  return s;
}

// Checks only the types of these members. Whether the strings in "binaryData" are valid base64 is
// not examined.
json ConfigMapSchema() {
  return {{"type", "object"},
          {"properties",
           {{"data", StringMap()}, {"binaryData", StringMap()}, {"immutable", {{"type", "boolean"}}}}}};
}

json SecretSchema() {
  return {{"type", "object"},
          {"properties",
           {{"data", StringMap()},
            {"stringData", StringMap()},
            {"type", {{"type", "string"}}},
            {"immutable", {{"type", "boolean"}}}}}};
}

// Go's name of the type a schema describes, as its decoding errors name it.
std::string GoType(const json& schema) {
  // An explicit Go name wins over one derived from the shape. Without it, containers are spelled
  // recursively, so StringMap() gives "map[string]string" and the finalizers' schema gives
  // "[]string".
  if (auto t = schema.find("x-go-type"); t != schema.end()) return t->get<std::string>();
  const std::string type = schema.value("type", "");
  if (type == "string") return "string";
  if (type == "boolean") return "bool";
  if (type == "integer") return schema.value("format", "") == "int32" ? "int32" : "int64";
  if (type == "number") return "float64";
  if (type == "array") return "[]" + GoType(schema.value("items", json::object()));
  if (type == "object" && schema.contains("additionalProperties"))
    return "map[string]" + GoType(schema["additionalProperties"]);
  // Reached by a schema without a type and also by an object that has only "properties", since
  // neither carries a Go name.
  return "interface {}";
}

// How Go's decoder names the kind of a JSON value.
std::string KindOf(const json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// Go's decoding error for the first member of `v` whose shape `schema` does not allow; empty when
// none. `record` is the innermost record's Go name and `path` the keys from the top, as Go's
// messages give them.
std::string ShapeError(const json& v, const json& schema, const std::string& record, const std::string& path) {
  // Null is accepted for every shape, as Go's decoder accepts it, and a schema without a type
  // accepts any value. Absent metadata, which Serve passes in as null, therefore raises no error.
  if (v.is_null() || !schema.is_object() || !schema.contains("type")) return "";
  const std::string type = schema["type"];
  // An integer must be written as one: 3 fits, while 3.0 is parsed as a floating-point number and
  // is refused.
  const bool fits = (type == "string" && v.is_string()) || (type == "boolean" && v.is_boolean()) ||
                    (type == "integer" && (v.is_number_integer() || v.is_number_unsigned())) ||
                    (type == "number" && v.is_number()) || (type == "array" && v.is_array()) ||
                    (type == "object" && v.is_object());
  if (!fits) {
    // For a number where an integer is wanted, the message includes the number itself: a
    // generation of 1.5 gives "cannot unmarshal number 1.5 into Go struct field
    // ObjectMeta.metadata.generation of type int64".
    const std::string what = KindOf(v) == "number" && type == "integer" ? "number " + v.dump() : KindOf(v);
    return fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}", what, record, path,
                       GoType(schema));
  }
  // Elements of an array, and values of a map below, are checked under the container's own path,
  // so the message names the field and not the index or key.
  if (type == "array" && schema.contains("items")) {
    for (const auto& e : v)
      if (auto err = ShapeError(e, schema["items"], record, path); !err.empty()) return err;
  } else if (type == "object" && schema.contains("additionalProperties")) {
    for (const auto& [k, e] : v.items())
      if (auto err = ShapeError(e, schema["additionalProperties"], record, path); !err.empty()) return err;
  } else if (type == "object" && schema.contains("properties")) {
    std::string inner = record;
    if (auto t = schema.find("x-go-type"); t != schema.end()) {
      const std::string go = t->get<std::string>();
      // Cuts the package off: "v1.ObjectMeta" becomes "ObjectMeta". For a name without a dot, find
      // returns npos, npos + 1 wraps to 0, and the whole name stays.
      inner = go.substr(go.find('.') + 1);
    }
    // JSON objects are kept sorted by key, so with several wrong members the one whose key sorts
    // first is reported, whatever order the body had.
    for (const auto& [k, e] : v.items()) {
      auto p = schema["properties"].find(k);
      // A member the schema does not list is passed over, not refused.
      if (p == schema["properties"].end()) continue;
      if (auto err = ShapeError(e, *p, inner, path.empty() ? k : path + "." + k); !err.empty()) return err;
    }
  }
  return "";
}

/// The user of a basic "Authorization" header whose password matches; none otherwise.
std::optional<std::string> BasicUser(const std::string& header,
                                     const std::map<std::string, std::string>& users) {
  if (!header.starts_with("Basic ")) return std::nullopt;
  auto decoded = Base64Decode(TrimString(header.substr(6)));
  if (!decoded) return std::nullopt;
  // Splits at the first colon, so a password may contain colons: "u:p:q" is user "u" with password
  // "p:q".
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  auto it = users.find(decoded->substr(0, colon));
  // An unknown user and a wrong password give the same empty result, so Handle treats them alike.
  if (it == users.end() || it->second != decoded->substr(colon + 1)) return std::nullopt;
  return it->first;
}

}  // namespace

errors::Result<std::unique_ptr<ApiStandin>> ApiStandin::Start(StandinOptions options) {
  std::unique_ptr<ApiStandin> s(new ApiStandin());
  s->options_ = std::move(options);
  // The certificate authority comes first because the client certificate, and the server
  // certificate when TLS is on, are issued from it.
  auto pki = TestPki::Create("kube-standin-ca");
  if (!pki) return errors::Fail(pki.error());
  s->pki_ = std::move(*pki);
  // The certificate is made whether or not client_cert_auth is set, so Kubeconfig can hand it out
  // at any time. Handle looks at a certificate's common name and does not check the group.
  auto client = s->pki_.IssueClient("standin-user", {"system:masters"});
  if (!client) return errors::Fail(client.error());
  s->client_ = std::move(*client);

  // Registered before the server starts, so the first request already finds them. Only ConfigMap
  // and Secret bring a schema; for the other two just the metadata is checked.
  for (StandinResource r : {StandinResource{"", "v1", "Namespace", "namespaces", false},
                            StandinResource{"", "v1", "ConfigMap", "configmaps", true, ConfigMapSchema()},
                            StandinResource{"", "v1", "Secret", "secrets", true, SecretSchema()},
                            StandinResource{"", "v1", "Pod", "pods", true}})
    s->AddResource(r);

  HttpServerOptions http;
  http.port = s->options_.port;
  http.tls = s->options_.tls;
  if (http.tls) {
    auto cert = s->pki_.IssueServer(s->options_.extra_dns_names);
    if (!cert) return errors::Fail(cert.error());
    http.server_cert = std::move(*cert);
    // The CA that signs the server certificate also vouches for clients, so the certificate in
    // client_ is one the server can verify.
    http.client_ca = s->pki_.ca().cert_pem;
  }
  // The callback holds a plain pointer. It stays valid when the unique_ptr is handed to the
  // caller, because the object itself does not move, and the destructor stops the server before
  // the members are destroyed.
  auto server = HttpServer::Start(std::move(http),
                                  [p = s.get()](const HttpRequest& req) { return p->Handle(req); });
  if (!server) return errors::Fail(server.error());
  s->server_ = std::move(*server);
  return s;
}

ApiStandin::~ApiStandin() { Stop(); }

// Releases the requests that a `hang` rule holds, then stops the server. The flag is set under mu_
// so that a waiter about to sleep cannot miss the notification. The lock is dropped before
// server_->Stop() because a woken handler must take mu_ again to finish.
void ApiStandin::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  stopped_cv_.notify_all();
  // There is no server when Start failed part of the way and the destructor runs on the unfinished
  // object.
  if (server_) server_->Stop();
}

// Asks the running server rather than the options, so the answer is the port actually in use. It
// needs server_, which is set on every object Start returns.
int ApiStandin::port() const { return server_->port(); }

std::string ApiStandin::url() const {
  return fmt::format("{}://127.0.0.1:{}", options_.tls ? "https" : "http", port());
}

void ApiStandin::AddResource(StandinResource resource) {
  if (resource.resource.empty()) resource.resource = Plural(resource.kind);
  std::lock_guard lock(mu_);
  // Group, version and resource name identify an entry. Registering the same one again replaces it
  // in place, so discovery does not list it twice and a later schema takes effect.
  for (auto& r : resources_)
    if (r.group == resource.group && r.version == resource.version &&
        r.resource == resource.resource) {
      r = resource;
      return;
    }
  resources_.push_back(std::move(resource));
}

// Needs mu_ held. The result points into resources_, so it must not be used after another resource
// is added, which may move the elements.
const StandinResource* ApiStandin::FindByKind(const std::string& group, const std::string& version,
                                              const std::string& kind) {
  for (const auto& r : resources_)
    if (r.group == group && r.version == version && r.kind == kind) return &r;
  return nullptr;
}

errors::Status ApiStandin::AddObject(json object) {
  std::lock_guard lock(mu_);
  return AddObjectLocked(std::move(object));
}

// Needs mu_ held. It is separate from AddObject because a list is stored by calling itself for
// each item, and going through AddObject would lock mu_ a second time.
errors::Status ApiStandin::AddObjectLocked(json object) {
  if (!object.is_object()) return errors::Fail(errors::New("object is not a JSON object"));
  std::string kind = object.value("kind", "");
  // Lists come as the plain kind "List" or as a typed one such as "ConfigMapList". A typed name
  // counts only with "items", so a kind that merely ends in "List" can still be stored as an
  // object. When an item fails, the items before it stay stored.
  if (kind == "List" || (kind.ends_with("List") && object.contains("items"))) {
    for (auto& item : object["items"])
      if (auto st = AddObjectLocked(item); !st) return st;
    return {};
  }
  std::string api_version = object.value("apiVersion", "");
  if (kind.empty() || api_version.empty())
    return errors::Fail(errors::New("object has no kind or apiVersion"));
  // "apps/v1" splits into group "apps" and version "v1"; "v1" without a slash belongs to the core
  // group, whose name is empty.
  size_t slash = api_version.find('/');
  std::string group = slash == std::string::npos ? "" : api_version.substr(0, slash);
  std::string version = slash == std::string::npos ? api_version : api_version.substr(slash + 1);
  // Refers into `object`, so the changes to it below must come before the object is moved into the
  // map. Missing metadata is created as null here and refused by the next test.
  json& meta = object["metadata"];
  if (!meta.is_object()) return errors::Fail(errors::New("object has no metadata"));
  std::string name = meta.value("name", "");
  if (name.empty()) return errors::Fail(errors::New("object has no name"));
  std::string ns = meta.value("namespace", "");
  const StandinResource* res = FindByKind(group, version, kind);
  if (!res) {
    // An unregistered kind is registered on the fly with a derived plural, as namespaced exactly
    // when this object names a namespace. `res` is taken again afterwards because push_back may
    // move the elements.
    resources_.push_back({group, version, kind, Plural(kind), !ns.empty()});
    res = &resources_.back();
  }
  // The stored key and the metadata have to agree with the paths Serve accepts: a namespaced
  // object always has a namespace, "default" if none is given, and a cluster-wide one has none.
  if (res->namespaced && ns.empty()) meta["namespace"] = ns = "default";
  if (!res->namespaced) {
    meta.erase("namespace");
    ns.clear();
  }
  // A uid or creation time already in the object is kept, so a test can fix them; the resource
  // version is always assigned anew. The counter is padded to twelve digits, so 7 ends the uid in
  // "000000000007".
  if (!meta.contains("uid"))
    meta["uid"] = fmt::format("00000000-0000-4000-8000-{:012d}", ++uid_counter_);
  meta["resourceVersion"] = std::to_string(++resource_version_);
  if (!meta.contains("creationTimestamp")) meta["creationTimestamp"] = Now();
  // Replaces an object already stored under the same key without a conflict, unlike a POST.
  objects_[{res->group, res->resource, ns, name}] = std::move(object);
  return {};
}

bool ApiStandin::RemoveObject(const std::string& api_version, const std::string& kind,
                              const std::string& namespace_, const std::string& name) {
  std::lock_guard lock(mu_);
  size_t slash = api_version.find('/');
  std::string group = slash == std::string::npos ? "" : api_version.substr(0, slash);
  std::string version = slash == std::string::npos ? api_version : api_version.substr(slash + 1);
  const StandinResource* res = FindByKind(group, version, kind);
  if (!res) return false;
  // The namespace is ignored for a cluster-wide resource, whose objects are stored under an empty
  // one. For a namespaced resource an empty `namespace_` is not read as "default" and finds
  // nothing.
  return objects_.erase({res->group, res->resource, res->namespaced ? namespace_ : "", name}) > 0;
}

void ApiStandin::AddManagementClusterResources() {
  // Secret and ConfigMap are registered by Start as well; AddResource replaces those entries, so
  // repeating them adds no duplicates.
  const StandinResource served[] = {
      {"cluster.x-k8s.io", "v1beta2", "Cluster", "clusters", true},
      {"cluster.x-k8s.io", "v1beta2", "Machine", "machines", true},
      {"cluster.x-k8s.io", "v1beta2", "MachineDeployment", "machinedeployments", true},
      {"controlplane.cluster.x-k8s.io", "v1beta2", "KubeadmControlPlane", "kubeadmcontrolplanes",
       true},
      {"clusterctl.cluster.x-k8s.io", "v1alpha3", "Provider", "providers", true},
      {"packaging.brisco.dev", "v1alpha1", "PackageInstall", "packageinstalls", true},
      {"data.packaging.brisco.dev", "v1alpha1", "Package", "packages", true},
      {"", "v1", "Secret", "secrets", true, SecretSchema()},
      {"", "v1", "ConfigMap", "configmaps", true, ConfigMapSchema()},
      {"kubernetes.corvan.com", "v1alpha1", "KubernetesRelease", "kubernetesreleases", false},
      {"run.mirel.corvan.com", "v1alpha1", "MirelKubernetesRelease", "mirelkubernetesreleases",
       false},
      {"gantrix.corvan.com", "v1alpha2", "VirtualMachineClass", "virtualmachineclasses", true},
  };
  // AddResource takes mu_ for each entry, so this method must not hold it.
  for (const auto& r : served) AddResource(r);
}

errors::Status ApiStandin::LoadDirectory(const std::string& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().extension() == ".json") files.push_back(e.path());
  if (ec) return errors::Fail(errors::Errorf("reading {}: {}", gocompat::QuoteIfUnprintable(dir), ec.message()));
  // A directory is read in no fixed order. Sorting makes the assigned uids and resource versions
  // repeatable and lets the later file name win when two files hold the same object.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::ifstream in(f);
    // Parsing without exceptions: invalid input gives a discarded value, which becomes an error
    // naming the file. Files loaded before a failing one remain loaded.
    json doc = json::parse(in, nullptr, false);
    if (doc.is_discarded()) return errors::Fail(errors::Errorf("{}: not valid JSON", gocompat::QuoteIfUnprintable(f.string())));
    if (auto st = AddObject(std::move(doc)); !st)
      return errors::Fail(errors::Errorf("{}: {}", gocompat::QuoteIfUnprintable(f.string()), st.error()));
  }
  return {};
}

// Returns a copy, so the caller can inspect it after the lock is released while requests go on
// changing the stored object. An unknown kind and a missing object both give an empty result.
std::optional<json> ApiStandin::Object(const std::string& api_version, const std::string& kind,
                                       const std::string& namespace_, const std::string& name) {
  std::lock_guard lock(mu_);
  size_t slash = api_version.find('/');
  std::string group = slash == std::string::npos ? "" : api_version.substr(0, slash);
  std::string version = slash == std::string::npos ? api_version : api_version.substr(slash + 1);
  const StandinResource* res = FindByKind(group, version, kind);
  if (!res) return std::nullopt;
  auto it = objects_.find({res->group, res->resource, res->namespaced ? namespace_ : "", name});
  if (it == objects_.end()) return std::nullopt;
  return it->second;
}

// Applies from the next request on. With an empty set, tokens no longer make authentication
// necessary.
void ApiStandin::SetTokens(std::set<std::string> tokens) {
  std::lock_guard lock(mu_);
  options_.tokens = std::move(tokens);
}

// Handle tries the rules in the order they were added, so an earlier rule with a broad prefix
// hides a later, narrower one until it is used up.
void ApiStandin::AddFailure(FailureRule rule) {
  std::lock_guard lock(mu_);
  failures_.push_back(std::move(rule));
}

std::vector<RequestRecord> ApiStandin::Requests() {
  std::lock_guard lock(mu_);
  return log_;
}

void ApiStandin::ClearRequests() {
  std::lock_guard lock(mu_);
  log_.clear();
}

Config ApiStandin::Kubeconfig(StandinAuth auth, const std::string& namespace_) const {
  Config c;
  c.current_context = "standin";
  Cluster cl;
  cl.server = url();
  if (options_.tls) cl.certificate_authority_data = pki_.ca().cert_pem;
  c.clusters["standin"] = cl;
  AuthInfo u;
  // With several tokens the first in sorted order is taken. As with basic users below, when none
  // is configured the user entry stays without credentials.
  if (auth == StandinAuth::kToken && !options_.tokens.empty()) u.token = *options_.tokens.begin();
  if (auth == StandinAuth::kClientCert) {
    u.client_certificate_data = client_.cert_pem;
    u.client_key_data = client_.key_pem;
  }
  if (auth == StandinAuth::kBasic && !options_.basic_users.empty()) {
    u.username = options_.basic_users.begin()->first;
    u.password = options_.basic_users.begin()->second;
  }
  c.users["standin-user"] = u;
  c.contexts["standin"] = Context{"standin", "standin-user", namespace_, ""};
  return c;
}

errors::Status ApiStandin::WriteKubeconfig(const std::string& path, StandinAuth auth,
                                           const std::string& namespace_) const {
  // The qualifier kube:: is needed because this method's own name hides the free function that
  // turns a Config into text.
  return WriteFile(path, kube::WriteKubeconfig(Kubeconfig(auth, namespace_)));
}

HttpResponse ApiStandin::Handle(const HttpRequest& req) {
  // Held for the whole request apart from the wait of a `hang` rule, so requests are answered one
  // after another and each sees a consistent store.
  std::unique_lock lock(mu_);
  RequestRecord rec{
      req.method, req.path, req.raw_query, "", req.Header("content-type"), req.Header("user-agent"),
      0};
  // The credentials are tried in turn: bearer token, basic user, client certificate. One that does
  // not match is not refused at once; the next is tried. The 7 is the length of "Bearer ".
  std::string auth = req.Header("authorization");
  if (auth.starts_with("Bearer ") && options_.tokens.contains(auth.substr(7)))
    rec.user = "token";
  else if (auto basic = BasicUser(auth, options_.basic_users))
    rec.user = *basic;
  else if (options_.client_cert_auth && req.client_cert_verified)
    rec.user = req.client_cert_cn;

  HttpResponse resp;
  // With no method configured everybody is admitted, and the record's user may then stay empty.
  bool auth_required =
      !options_.tokens.empty() || !options_.basic_users.empty() || options_.client_cert_auth;
  // Decided before the failure rules, so a refused request does not use one up. It is still
  // logged, with code 401.
  if (auth_required && rec.user.empty()) {
    resp = StatusResponse(401, "Unauthorized", "Unauthorized");
  } else {
    bool failed = false;
    // The first rule that fits answers. An empty method fits all methods, and the path only has to
    // start with the rule's prefix.
    for (auto it = failures_.begin(); it != failures_.end(); ++it) {
      if ((!it->method.empty() && it->method != req.method) ||
          !req.path.starts_with(it->path_prefix))
        continue;
      resp = it->raw ? HttpResponse{it->code, "text/plain", it->message}
                     : StatusResponse(it->code, it->reason, it->message);
      if (!it->location.empty()) resp.headers.emplace_back("Location", it->location);
      resp.endless = it->endless;
      resp.pause = it->drip;
      // Copied now because the next line may erase the rule, after which `it` must not be read.
      const bool hang = it->hang;
      // `times` counts the answers left: a rule with 2 answers two requests and is removed with
      // the second, when the count reaches 0.
      if (--it->times <= 0) failures_.erase(it);
      failed = true;
      if (hang) {
        rec.code = 0;
        // Logged before waiting, so that a test can see the request in Requests() while it still
        // hangs.
        log_.push_back(rec);
        // The wait gives up mu_, so other requests and calls go on meanwhile, and returns once
        // Stop has set the flag. The answer then carries code 0, as the record does.
        stopped_cv_.wait(lock, [this] { return stopped_; });
        HttpResponse none;
        none.code = 0;
        return none;
      }
      break;
    }
    if (!failed) resp = Serve(req);
  }
  rec.code = resp.code;
  log_.push_back(std::move(rec));
  return resp;
}

HttpResponse ApiStandin::Serve(const HttpRequest& req) {
  std::vector<std::string> parts;
  {
    // Empty parts are dropped, so doubled and trailing slashes make no difference: "/api//v1/"
    // gives "api" and "v1".
    std::stringstream ss(req.path);
    for (std::string p; std::getline(ss, p, '/');)
      if (!p.empty()) parts.push_back(p);
  }
  if (req.method == "GET" && parts.size() == 1 && parts[0] == "version")
    return JsonResponse(200, {{"major", "1"},
                              {"minor", "31"},
                              {"gitVersion", "v1.31.0"},
                              {"gitCommit", "0000000000000000000000000000000000000000"},
                              {"gitTreeState", "clean"},
                              {"buildDate", "2024-08-13T07:28:49Z"},
                              {"goVersion", "go1.22.5"},
                              {"compiler", "gc"},
                              {"platform", "linux/amd64"}});
  // Answered before the test for "api" and "apis" below, which would turn these paths away.
  if (req.method == "GET" && !parts.empty() && parts[0] == "openapi")
    return OpenAPIResponse(parts, resources_);
  if (parts.empty() || (parts[0] != "api" && parts[0] != "apis")) return NotFoundPath();

  // Discovery documents.
  if (req.method == "GET" && parts.size() == 1) {
    if (parts[0] == "api")
      return JsonResponse(200, {{"kind", "APIVersions"},
                                {"versions", {"v1"}},
                                {"serverAddressByClientCIDRs",
                                 {{{"clientCIDR", "0.0.0.0/0"},
                                   {"serverAddress", fmt::format("127.0.0.1:{}", port())}}}}});
    // One entry for each named group; the core group is announced under /api instead. The first
    // version registered becomes the preferred one, and further versions are added once each,
    // however many resources they have.
    json groups = json::array();
    for (const auto& r : resources_) {
      if (r.group.empty()) continue;
      auto g = std::find_if(groups.begin(), groups.end(),
                            [&](const json& x) { return x["name"] == r.group; });
      json gv = {{"groupVersion", GroupVersion(r.group, r.version)}, {"version", r.version}};
      if (g == groups.end()) {
        groups.push_back({{"name", r.group}, {"versions", {gv}}, {"preferredVersion", gv}});
      } else if (std::none_of((*g)["versions"].begin(), (*g)["versions"].end(),
                              [&](const json& v) { return v["version"] == r.version; })) {
        (*g)["versions"].push_back(gv);
      }
    }
    return JsonResponse(200, {{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", groups}});
  }
  std::string group, version;
  // Index of the first part after the group version: 2 for /api/v1/..., 3 for
  // /apis/GROUP/VERSION/....
  size_t at;
  if (parts[0] == "api") {
    version = parts[1];
    at = 2;
  } else {
    if (parts.size() < 3) return NotFoundPath();
    group = parts[1];
    version = parts[2];
    at = 3;
  }
  if (req.method == "GET" && parts.size() == at) {
    json list = json::array();
    for (const auto& r : resources_) {
      if (r.group != group || r.version != version) continue;
      // "watch" is not among the verbs: a GET on a collection is answered with a plain list.
      json verbs = {"create", "delete", "deletecollection", "get", "list", "patch", "update"};
      list.push_back({{"name", r.resource},
                      {"singularName", gocompat::ToLower(r.kind)},
                      {"namespaced", r.namespaced},
                      {"kind", r.kind},
                      {"verbs", verbs}});
      // Each resource is listed with a status subresource, the one subresource that the paths
      // below accept.
      list.push_back({{"name", r.resource + "/status"},
                      {"singularName", ""},
                      {"namespaced", r.namespaced},
                      {"kind", r.kind},
                      {"verbs", {"get", "patch", "update"}}});
    }
    // A group version is known only through its resources, so one without them is not found.
    if (list.empty()) return NotFoundPath();
    return JsonResponse(200, {{"kind", "APIResourceList"},
                              {"apiVersion", "v1"},
                              {"groupVersion", GroupVersion(group, version)},
                              {"resources", list}});
  }

  // Resource paths: [namespaces/NS/]RESOURCE[/NAME[/SUBRESOURCE]].
  std::vector<std::string> rest(parts.begin() + long(at), parts.end());
  // Looks a resource up by its plural name within the path's group version, where FindByKind goes
  // by kind.
  auto find_resource = [&](const std::string& name) -> const StandinResource* {
    for (const auto& r : resources_)
      if (r.group == group && r.version == version && r.resource == name) return &r;
    return nullptr;
  };
  std::string ns;
  // The prefix is taken off only when a namespaced resource follows. /api/v1/namespaces/dev/pods
  // gives ns "dev" and leaves "pods", while /api/v1/namespaces/dev/status stays whole and
  // addresses the Namespace "dev" itself.
  if (rest.size() >= 3 && rest[0] == "namespaces" && find_resource(rest[2]) &&
      find_resource(rest[2])->namespaced) {
    ns = rest[1];
    rest.erase(rest.begin(), rest.begin() + 2);
  }
  if (rest.empty() || rest.size() > 3) return NotFoundPath();
  const StandinResource* res = find_resource(rest[0]);
  if (!res) return NotFoundPath();
  std::string name = rest.size() > 1 ? rest[1] : "";
  std::string sub = rest.size() > 2 ? rest[2] : "";
  if (!sub.empty() && sub != "status") return NotFoundPath();
  if (!res->namespaced && !ns.empty()) return NotFoundPath();
  const std::string qualified = Qualified(*res);
  const std::string gv = GroupVersion(res->group, res->version);
  // "kind" in the details holds the plural resource name, not the object's kind.
  auto details = [&](const std::string& n) {
    return json{{"name", n}, {"group", res->group}, {"kind", res->resource}};
  };
  auto not_found = [&](const std::string& n) {
    return StatusResponse(404, "NotFound", fmt::format("{} \"{}\" not found", qualified, n),
                          details(n));
  };
  auto key = [&](const std::string& n) { return std::tuple{res->group, res->resource, ns, n}; };
  // Gives an object about to be stored a new version. One counter serves all objects, so the
  // versions also order changes across resources, and a list can report the counter as its own
  // version.
  auto stamp = [&](json& obj) {
    obj["metadata"]["resourceVersion"] = std::to_string(++resource_version_);
  };
  // An object to store whose members have the wrong shape, refused as the API server refuses it.
  auto misshapen = [&](const json& obj) -> std::optional<HttpResponse> {
    // Expects `obj` to be a JSON object. The metadata is checked first and on its own, because its
    // schema is the same for every resource; the resource's schema covers the rest.
    std::string err = ShapeError(obj.value("metadata", json(nullptr)), MetadataSchema(), res->kind, "metadata");
    if (err.empty()) {
      // Without a schema the empty object is used, which accepts anything. The Go name is removed
      // so that messages keep the kind as the record: a numeric value in a ConfigMap's data is
      // reported at "ConfigMap.data of type string".
      json top = res->schema.is_null() ? json::object() : res->schema;
      top.erase("x-go-type");
      err = ShapeError(obj, top, res->kind, "");
    }
    if (err.empty()) return std::nullopt;
    return StatusResponse(400, "BadRequest",
                          fmt::format("{} in version \"{}\" cannot be handled as a {}: {}", res->kind, res->version,
                                      res->kind, err));
  };

  // Without a name the request concerns the collection: list, create or delete all.
  if (name.empty()) {
    if (req.method == "GET") {
      auto labels = ParseLabelSelector(req.Query("labelSelector"));
      if (!labels) return StatusResponse(400, "BadRequest", labels.error().Message());
      auto fields = ParseFieldSelector(req.Query("fieldSelector"));
      if (!fields) return StatusResponse(400, "BadRequest", fields.error().Message());
      // Pointers into objects_ avoid copying objects that the page leaves out. They stay valid
      // because mu_ is held and nothing is stored or erased before the answer is built.
      std::vector<const json*> matched;
      for (const auto& [k, obj] : objects_) {
        if (std::get<0>(k) != res->group || std::get<1>(k) != res->resource) continue;
        // A path without a namespace lists the objects of all namespaces.
        if (!ns.empty() && std::get<2>(k) != ns) continue;
        bool ok = true;
        for (const auto& p : *labels) ok = ok && p(obj);
        for (const auto& p : *fields) ok = ok && p(obj);
        if (ok) matched.push_back(&obj);
      }
      size_t offset = 0;
      // The token is the Base64 form of a position in the matched list, so pages fit together only
      // while the matching objects stay the same. Text that does not decode is thrown as well, to
      // share the answer for a token that is no number.
      if (std::string cont = req.Query("continue"); !cont.empty()) {
        auto decoded = Base64Decode(cont);
        try {
          if (!decoded) throw std::invalid_argument("token");
          offset = std::stoul(*decoded);
        } catch (const std::exception&) {
          return StatusResponse(
              400, "BadRequest",
              "continue key is not valid: incorrect encoded start resourceVersion");
        }
      }
      size_t limit = 0;
      // A limit that is not a number is read as 0, which means no limit.
      if (std::string l = req.Query("limit"); !l.empty())
        limit = std::strtoul(l.c_str(), nullptr, 10);
      // With 5 matches, a limit of 2 and an offset of 2, `end` is 4: items 2 and 3 are sent, the
      // next token holds 4, and one item remains. An offset past the last match gives an empty
      // page.
      size_t end = limit > 0 ? std::min(matched.size(), offset + limit) : matched.size();
      json items = json::array();
      for (size_t i = offset; i < end; ++i) items.push_back(*matched[i]);
      json meta = {{"resourceVersion", std::to_string(resource_version_)}};
      if (end < matched.size()) {
        meta["continue"] = Base64Encode(std::to_string(end));
        meta["remainingItemCount"] = matched.size() - end;
      }
      return JsonResponse(
          200,
          {{"kind", res->kind + "List"}, {"apiVersion", gv}, {"metadata", meta}, {"items", items}});
    }
    if (req.method == "POST") {
      json obj = json::parse(req.body, nullptr, false);
      // Covers invalid JSON too, since a discarded value is not an object.
      if (!obj.is_object())
        return StatusResponse(400, "BadRequest", "the object provided is not valid JSON");
      // Comes before the metadata is read: a number as the name is refused here with a 400, where
      // value() with a string default would throw.
      if (auto refused = misshapen(obj)) return *refused;
      json& meta = obj["metadata"];
      if (!meta.is_object()) meta = json::object();
      std::string n = meta.value("name", "");
      // The suffix is the low 20 bits of the scaled counter, five hex digits: a counter of 1 gives
      // "779b1". The factor is odd, so counters less than 2^20 apart give different suffixes.
      if (n.empty() && meta.contains("generateName"))
        meta["name"] = n = meta.value("generateName", "") +
                           fmt::format("{:05x}", (uid_counter_ * 2654435761u) & 0xfffff);
      if (n.empty())
        return StatusResponse(422, "Invalid",
                              fmt::format("{} \"\" is invalid: metadata.name: Required value: name "
                                          "or generateName is required",
                                          res->kind));
      std::string body_ns = meta.value("namespace", "");
      // A body may leave its namespace out, but one it names has to be the path's.
      if (res->namespaced && !body_ns.empty() && body_ns != ns)
        return StatusResponse(400, "BadRequest",
                              "the namespace of the provided object does not match the namespace "
                              "sent on the request");
      if (objects_.contains(key(n)))
        return StatusResponse(409, "AlreadyExists",
                              fmt::format("{} \"{}\" already exists", qualified, n), details(n));
      if (res->namespaced) meta["namespace"] = ns.empty() ? "default" : ns;
      // Kind and version follow the path, whatever the body says.
      obj["kind"] = res->kind;
      obj["apiVersion"] = gv;
      // Identity, creation time, generation and version belong to the server, so values sent by
      // the client are overwritten. AddObjectLocked, in contrast, keeps a given uid and creation
      // time.
      meta["uid"] = fmt::format("00000000-0000-4000-8000-{:012d}", ++uid_counter_);
      meta["creationTimestamp"] = Now();
      meta["generation"] = 1;
      stamp(obj);
      std::string store_ns = res->namespaced ? meta.value("namespace", "") : "";
      objects_[{res->group, res->resource, store_ns, n}] = obj;
      return JsonResponse(201, obj);
    }
    if (req.method == "DELETE") {
      // Removes the resource's objects in the path's namespace, or in all namespaces when the path
      // has none. The answer is a success Status, not the removed objects.
      std::erase_if(objects_, [&](const auto& kv) {
        return std::get<0>(kv.first) == res->group && std::get<1>(kv.first) == res->resource &&
               (ns.empty() || std::get<2>(kv.first) == ns);
      });
      return JsonResponse(200, {{"kind", "Status"},
                                {"apiVersion", "v1"},
                                {"metadata", json::object()},
                                {"status", "Success"}});
    }
    return StatusResponse(405, "MethodNotAllowed",
                          "the server does not allow this method on the requested resource");
  }

  // A single namespaced object can be reached only through a path that names its namespace.
  if (res->namespaced && ns.empty()) return NotFoundPath();
  // Shared by the methods below; end() means the object does not exist. It stays valid because no
  // branch changes the map before its last use of it.
  auto it = objects_.find(key(name));
  if (req.method == "GET") {
    if (it == objects_.end()) return not_found(name);
    return JsonResponse(200, it->second);
  }
  if (req.method == "DELETE") {
    if (it == objects_.end()) return not_found(name);
    // Moved out before the erase, which destroys the stored value, because the answer carries the
    // deleted object.
    json obj = std::move(it->second);
    objects_.erase(it);
    return JsonResponse(200, obj);
  }
  if (req.method == "PUT") {
    // PUT only replaces; an object is created by POST or by an apply patch.
    if (it == objects_.end()) return not_found(name);
    json obj = json::parse(req.body, nullptr, false);
    if (!obj.is_object())
      return StatusResponse(400, "BadRequest", "the object provided is not valid JSON");
    if (auto refused = misshapen(obj)) return *refused;
    std::string rv = obj.contains("metadata") && obj["metadata"].is_object()
                         ? obj["metadata"].value("resourceVersion", "")
                         : "";
    // Optimistic locking: a body based on version "6" is refused once the stored object is at "7",
    // so the client must read it again. A body without a version replaces the object
    // unconditionally.
    if (!rv.empty() && rv != it->second["metadata"].value("resourceVersion", ""))
      return StatusResponse(
          409, "Conflict",
          fmt::format(
              "Operation cannot be fulfilled on {} \"{}\": the object has been modified; please "
              "apply your changes to the latest version and try again",
              qualified, name),
          details(name));
    json updated = it->second;
    // A write to the status subresource takes nothing but "status" from the body and leaves the
    // rest as stored; a missing status becomes an empty object.
    if (sub == "status") {
      updated["status"] = obj.value("status", json::object());
    } else {
      json keep = it->second["metadata"];
      updated = obj;
      // The body replaces the object, but uid and creation time survive from the stored one, and
      // name, namespace, kind and version follow the path. Otherwise the content could disagree
      // with the key it is stored under.
      updated["metadata"]["uid"] = keep["uid"];
      updated["metadata"]["creationTimestamp"] = keep["creationTimestamp"];
      if (res->namespaced) updated["metadata"]["namespace"] = ns;
      updated["metadata"]["name"] = name;
      updated["kind"] = res->kind;
      updated["apiVersion"] = gv;
    }
    stamp(updated);
    it->second = updated;
    return JsonResponse(200, updated);
  }
  if (req.method == "PATCH") {
    std::string ctype = req.Header("content-type");
    // Cuts off parameters: "application/merge-patch+json; charset=utf-8" is compared without the
    // charset. Without a semicolon, find returns npos and the whole text stays.
    ctype = ctype.substr(0, ctype.find(';'));
    // Apply is the one patch type that may create the object; the others need it to exist.
    bool apply = ctype == "application/apply-patch+yaml";
    if (it == objects_.end() && !apply) return not_found(name);
    // The body is parsed as JSON for apply as well, although its media type says YAML, so a client
    // has to send the JSON form.
    json patch = json::parse(req.body, nullptr, false);
    if (patch.is_discarded())
      return StatusResponse(400, "BadRequest", "the patch is not valid JSON");
    // A copy, or a bare object with its identity for a creating apply. The patch works on it, so
    // one that fails or is refused leaves the stored object unchanged.
    json obj = it == objects_.end()
                   ? json{{"apiVersion", gv}, {"kind", res->kind}, {"metadata", {{"name", name}}}}
                   : it->second;
    try {
      if (ctype == "application/json-patch+json") {
        obj = obj.patch(patch);
      } else if (ctype == "application/merge-patch+json" ||
                 ctype == "application/strategic-merge-patch+json" || apply) {
        // Strategic merges are served as plain merge patches: lists are replaced, not merged.
        obj.merge_patch(patch);
      } else {
        return StatusResponse(
            415, "UnsupportedMediaType",
            fmt::format("the body of the request was in an unknown format - accepted media types "
                        "include: application/json-patch+json, application/merge-patch+json, "
                        "application/apply-patch+yaml"));
      }
    } catch (const json::exception& e) {
      // Reached when a JSON Patch cannot be carried out, for example when a "test" operation fails
      // or a path to remove does not exist.
      return StatusResponse(422, "Invalid",
                            fmt::format("the patch could not be applied: {}", e.what()));
    }
    // A patch can replace the whole document, as a merge patch that is an array does. The object
    // test has to come first, because indexing an array with "metadata" would throw.
    if (!obj.is_object() || !obj["metadata"].is_object())
      return StatusResponse(422, "Invalid", "the patched object has no metadata");
    // Checks the patched result rather than the patch, whose own members may be operations or
    // nulls that delete.
    if (auto refused = misshapen(obj)) return *refused;
    // Set after patching, so a patch cannot rename or move the object away from the key it is
    // stored under.
    obj["metadata"]["name"] = name;
    if (res->namespaced) obj["metadata"]["namespace"] = ns;
    // Only an apply gets here without a stored object; the other types were answered with 404
    // above.
    if (it == objects_.end()) {
      obj["metadata"]["uid"] = fmt::format("00000000-0000-4000-8000-{:012d}", ++uid_counter_);
      obj["metadata"]["creationTimestamp"] = Now();
      stamp(obj);
      objects_[key(name)] = obj;
      return JsonResponse(201, obj);
    }
    // A version sent in the patch is not compared, as PUT does, but replaced by the new one.
    stamp(obj);
    it->second = obj;
    return JsonResponse(200, obj);
  }
  // Reached by methods that do not fit a named object, such as POST.
  return StatusResponse(405, "MethodNotAllowed",
                        "the server does not allow this method on the requested resource");
}

}  // namespace platform::kube::testing
