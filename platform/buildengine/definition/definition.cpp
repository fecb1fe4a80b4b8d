/*
 * Keeps a build graph as a list of operations in which inputs come before their users, and turns
 * it to and from JSON text. Parse rebuilds the graph through Add, so a dump passes the same checks
 * as a graph built in memory, after each operation's digest has been recomputed and compared.
 * vertices_ holds the order and index_ maps a digest to its position there.
 */
#include "platform/buildengine/definition/definition.h"

namespace platform::buildengine::definition {

using nlohmann::json;

errors::Status Definition::Add(Vertex v) {
  // A repeated digest counts as the same operation: the first vertex stays, with its name, and the
  // call succeeds.
  if (index_.contains(v.digest)) return {};
  if (auto st = Validate(v.op); !st) return errors::Fail(errors::Errorf("vertex {}: {}", v.digest, st.error()));
  for (const auto& in : v.op.inputs) {
    const Vertex* src = Find(in.digest);
    if (!src) return errors::Fail(errors::Errorf("vertex {}: input {} is not defined before it", v.digest, in.digest));
    // Outputs count from 0: an operation with one output accepts 0 and refuses -1 and 1.
    if (in.output < 0 || in.output >= src->op.NumOutputs())
      return errors::Fail(errors::Errorf("vertex {}: input {} has no output {}", v.digest, in.digest, in.output));
  }
  index_.emplace(v.digest, vertices_.size());
  vertices_.push_back(std::move(v));
  return {};
}

const Vertex* Definition::Find(const std::string& digest) const {
  auto it = index_.find(digest);
  // The pointer is into vertices_, so a later Add that grows the vector invalidates it.
  return it == index_.end() ? nullptr : &vertices_[it->second];
}

json Definition::OpsJSON() const {
  json ops = json::array();
  for (const auto& v : vertices_) {
    json j = ToJSON(v.op);
    j["digest"] = v.digest;
    j["name"] = v.name;
    ops.push_back(std::move(j));
  }
  return ops;
}

std::string Definition::Dump() const {
  json j;
  j["ops"] = OpsJSON();
  j["result"] = result_ ? json{{"digest", result_->digest}, {"output", result_->output}} : json(nullptr);
  // Bytes that aren't valid UTF-8, in a name for example, are replaced; the default handler would
  // throw.
  return j.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

errors::Result<Definition> Definition::Parse(std::string_view dump) {
  json j;
  try {
    j = json::parse(dump);
  } catch (const std::exception& e) {
    return errors::Fail(errors::Errorf("definition: {}", e.what()));
  }
  Definition def;
  try {
    for (const auto& jo : j.at("ops")) {
      auto op = FromJSON(jo);
      if (!op) return errors::Fail(errors::Errorf("definition: {}", op.error()));
      auto digest = DigestOf(*op);
      if (!digest) return errors::Fail(errors::Errorf("definition: {}", digest.error()));
      std::string want = jo.at("digest");
      if (*digest != want)
        return errors::Fail(errors::Errorf("definition: operation {} has digest {}", want, *digest));
      auto st = def.Add({want, jo.value("name", ""), std::move(*op)});
      if (!st) return errors::Fail(errors::Errorf("definition: {}", st.error()));
    }
    const auto& r = j.at("result");
    if (!r.is_null()) {
      Input in{r.at("digest"), r.at("output")};
      const Vertex* v = def.Find(in.digest);
      if (!v) return errors::Fail(errors::Errorf("definition: result {} is not defined", in.digest));
      if (in.output < 0 || in.output >= v->op.NumOutputs())
        return errors::Fail(errors::Errorf("definition: result {} has no output {}", in.digest, in.output));
      def.SetResult(in);
    }
  } catch (const std::exception& e) {
    return errors::Fail(errors::Errorf("definition: {}", e.what()));
  }
  return def;
}

}  // namespace platform::buildengine::definition
