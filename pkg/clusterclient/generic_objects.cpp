/*
 * Makes and reads objects whose kinds share the C++ classes Unstructured and UnstructuredList, so
 * the registry's type, not the class, tells kinds apart. Member walks the JSON content, and
 * TextAt, IntAt and FindCondition build on it, turning missing or wrongly typed values into empty
 * results.
 */
#include "pkg/clusterclient/generic_objects.h"

#include "pkg/clusterclient/scheme.h"

namespace pkg::clusterclient {

std::unique_ptr<metav1::Unstructured> NewGenericObject(const runtime::GroupVersionKind& gvk) {
  auto obj = GetScheme().New(gvk);
  // The cast is tested before release(), so an object of another class stays owned by the result
  // and is freed on return.
  if (!obj || !dynamic_cast<metav1::Unstructured*>(obj->get())) return nullptr;
  return std::unique_ptr<metav1::Unstructured>(static_cast<metav1::Unstructured*>(obj->release()));
}

std::unique_ptr<metav1::UnstructuredList> NewGenericList(const runtime::GroupVersionKind& gvk) {
  // Callers pass the element kind, not the list kind: Machine becomes MachineList.
  auto obj = GetScheme().New({gvk.group, gvk.version, gvk.kind + "List"});
  if (!obj || !dynamic_cast<metav1::UnstructuredList*>(obj->get())) return nullptr;
  return std::unique_ptr<metav1::UnstructuredList>(
      static_cast<metav1::UnstructuredList*>(obj->release()));
}

const metav1::Unstructured* AsKind(const runtime::Object& obj,
                                   const runtime::GroupVersionKind& gvk) {
  const auto* type = GetScheme().TypeFor(gvk);
  // Types are compared by address, so the object must carry the registry's own type instance. The
  // cast alone would accept any kind held as Unstructured.
  if (!type || &obj.Type() != type) return nullptr;
  return dynamic_cast<const metav1::Unstructured*>(&obj);
}

const metav1::UnstructuredList* AsListOf(const runtime::Object& obj,
                                         const runtime::GroupVersionKind& gvk) {
  const auto* type = GetScheme().TypeFor({gvk.group, gvk.version, gvk.kind + "List"});
  if (!type || &obj.Type() != type) return nullptr;
  return dynamic_cast<const metav1::UnstructuredList*>(&obj);
}

// The result points into `obj` and is valid only while that content is unchanged. A present JSON
// null gives a non-null pointer.
const runtime::Json* Member(const metav1::Unstructured& obj,
                            std::initializer_list<std::string_view> path) {
  if (path.size() == 0) return nullptr;
  auto first = obj.content.find(std::string(*path.begin()));
  if (first == obj.content.end()) return nullptr;
  const runtime::Json* at = &first->second;
  // The first step was looked up in the content map; later steps descend in JSON. For status,
  // conditions the loop runs once.
  for (auto it = path.begin() + 1; it != path.end(); ++it) {
    if (!at->is_object()) return nullptr;
    auto next = at->find(std::string(*it));
    if (next == at->end()) return nullptr;
    at = &*next;
  }
  return at;
}

std::string TextAt(const metav1::Unstructured& obj, std::initializer_list<std::string_view> path) {
  const runtime::Json* v = Member(obj, path);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::optional<long long> IntAt(const metav1::Unstructured& obj,
                               std::initializer_list<std::string_view> path) {
  const runtime::Json* v = Member(obj, path);
  // A number written as text, such as "3", or a fraction gives no value.
  if (!v || !v->is_number_integer()) return std::nullopt;
  return v->get<long long>();
}

std::optional<Condition> FindCondition(const metav1::Unstructured& obj, std::string_view type) {
  const runtime::Json* list = Member(obj, {"status", "conditions"});
  if (!list || !list->is_array()) return std::nullopt;
  auto text = [](const runtime::Json& c, const char* key) {
    auto it = c.find(key);
    return it != c.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  for (const auto& c : *list) {
    // The first entry of the type wins; entries that are not objects are passed over.
    if (!c.is_object() || text(c, "type") != type) continue;
    return Condition{text(c, "status"), text(c, "reason"), text(c, "message"),
                     text(c, "lastTransitionTime")};
  }
  return std::nullopt;
}

bool ConditionIs(const metav1::Unstructured& obj, std::string_view type, std::string_view status) {
  auto c = FindCondition(obj, type);
  // An absent condition matches no status, so a false result for "True" does not mean the status
  // is "False".
  return c && c->status == status;
}

bool HasContent(const metav1::Unstructured& obj) {
  // A name or any content is enough; other metadata alone does not count.
  return !obj.metadata.name.empty() || !obj.content.empty();
}

}  // namespace pkg::clusterclient
