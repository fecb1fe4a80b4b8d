/*
 * Turns a record type into the list of JSON keys it is read and written under. CachedTypeFields
 * answers from the calling thread's last result, then from a map behind a shared mutex, and
 * otherwise runs TypeFields. That walks embedded records level by level, sorts the fields so that
 * rivals for one key lie together, keeps at most one per key and prepares lookups for the final
 * order. A finished view is not changed again, so threads read it without a lock.
 */
#include "stratolink/oxla25/json/fields.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "platform/gojson/gojson.h"

namespace stratolink::oxla25::json {
namespace {

namespace rt = platform::rtype;

bool Exported(std::string_view name) { return !name.empty() && name[0] >= 'A' && name[0] <= 'Z'; }

bool QuotableKind(rt::Kind k) {
  switch (k) {
    case rt::Kind::kBool:
    case rt::Kind::kInt8:
    case rt::Kind::kInt16:
    case rt::Kind::kInt32:
    case rt::Kind::kInt64:
    case rt::Kind::kUint8:
    case rt::Kind::kUint16:
    case rt::Kind::kUint32:
    case rt::Kind::kUint64:
    case rt::Kind::kFloat32:
    case rt::Kind::kFloat64:
    case rt::Kind::kString:
      return true;
    default:
      return false;
  }
}

std::unique_ptr<StructFields> TypeFields(rt::Type t) {
  struct Queued {
    rt::Type typ;
    std::vector<int> index;
  };
  std::vector<Queued> current, next{{t, {}}};
  std::unordered_map<rt::Type, int, TypeHash> count, next_count;
  // A type is expanded only at the shallowest level where it turns up, which also ends the walk
  // for records that embed themselves through pointers.
  std::unordered_map<rt::Type, bool, TypeHash> visited;
  std::vector<FieldInfo> fields;

  // Breadth first: the fields of shallower records are met before those of deeper ones.
  while (!next.empty()) {
    current.swap(next);
    next.clear();
    count.swap(next_count);
    next_count.clear();
    for (const Queued& q : current) {
      if (visited[q.typ]) continue;
      visited[q.typ] = true;
      for (std::size_t i = 0, n = q.typ.NumField(); i < n; ++i) {
        const rt::Field sf = q.typ.FieldAt(i);
        if (sf.embedded) {
          rt::Type et = sf.type();
          if (et.kind() == rt::Kind::kPointer) et = et.Elem();
          // An embedded record that is not exported still goes on, since its exported fields may
          // be promoted; any other embedded type needs an exported name.
          if (!Exported(sf.name) && et.kind() != rt::Kind::kStruct) continue;
        } else if (!Exported(sf.name)) {
          continue;
        }
        const std::string_view tag = sf.Tag("json");
        // Only the bare "-" hides a field: "-," goes on and yields the key "-".
        if (tag == "-") continue;
        TagParts parts = ParseTag(tag);
        if (!IsValidTag(parts.name)) parts.name = {};
        std::vector<int> index = q.index;
        index.push_back(static_cast<int>(i));
        rt::Type ft = sf.type();
        if (ft.Name().empty() && ft.kind() == rt::Kind::kPointer) ft = ft.Elem();

        // Only an embedded record without a valid key of its own falls through to be expanded; a
        // key turns it into an ordinary field.
        if (!parts.name.empty() || !sf.embedded || ft.kind() != rt::Kind::kStruct) {
          FieldInfo f;
          f.tag = !parts.name.empty();
          f.name = std::string(f.tag ? parts.name : sf.name);
          f.index = std::move(index);
          f.typ = ft;
          f.omit_empty = parts.Contains("omitempty");
          f.quoted = parts.Contains("string") && QuotableKind(ft.kind());
          f.offset = sf.offset;
          f.declared = sf.type();
          fields.push_back(std::move(f));
          // A record met twice at one level: its fields come in twice, so the key is dropped.
          if (count[q.typ] > 1) fields.push_back(fields.back());
          continue;
        }
        // The first meeting queues the type with its path; later ones at the same level only raise
        // the count, which is what doubles its fields when it is expanded.
        if (++next_count[ft] == 1) next.push_back({ft, std::move(index)});
      }
    }
  }

  // Puts the winner of each key first in its run: shallow before deep, annotated before not. The
  // path comes last, to make the order fixed.
  std::sort(fields.begin(), fields.end(), [](const FieldInfo& a, const FieldInfo& b) {
    if (a.name != b.name) return a.name < b.name;
    if (a.index.size() != b.index.size()) return a.index.size() < b.index.size();
    if (a.tag != b.tag) return a.tag;
    return a.index < b.index;
  });

  // Of several fields with one key, the shallowest wins, then the one keyed by annotation; a tie
  // drops the key.
  auto out = std::make_unique<StructFields>();
  for (std::size_t i = 0, advance = 0; i < fields.size(); i += advance) {
    advance = 1;
    while (i + advance < fields.size() && fields[i + advance].name == fields[i].name) ++advance;
    // After the sort, comparing the first two is enough. Two unannotated "Id" fields with paths
    // {0,0} and {1,0} tie, and the whole run is skipped; if the second were annotated, it would
    // sort first and be kept.
    if (advance > 1 && fields[i].index.size() == fields[i + 1].index.size() &&
        fields[i].tag == fields[i + 1].tag)
      continue;
    out->list.push_back(std::move(fields[i]));
  }
  std::sort(out->list.begin(), out->list.end(),
            [](const FieldInfo& a, const FieldInfo& b) { return a.index < b.index; });
  for (std::size_t i = 0; i < out->list.size(); ++i) {
    FieldInfo& f = out->list[i];
    platform::gojson::AppendQuotedString(f.name_non_esc, f.name, false);
    f.name_non_esc += ':';
    platform::gojson::AppendQuotedString(f.name_esc_html, f.name, true);
    f.name_esc_html += ':';
    f.equal_fold = platform::gojson::FoldFunc(f.name);
    out->name_index.emplace(f.name, i);
    OmitProbe probe;
    // An offset counts from the record that directly holds the field, so only one-step paths can
    // use it; others keep kInvalid. A probe is appended either way, to keep omit[i] in step with
    // list[i].
    if (f.omit_empty && f.index.size() == 1 && f.offset <= UINT32_MAX) {
      probe.offset = static_cast<std::uint32_t>(f.offset);
      probe.kind = f.declared.kind();
    }
    out->omit.push_back(probe);
  }
  return out;
}

struct FieldCache {
  std::shared_mutex mu;
  std::unordered_map<rt::Type, std::unique_ptr<StructFields>, TypeHash> map;
};

FieldCache& Cache() {
  // Never deleted, so references handed out stay valid even while statics are destroyed at exit.
  static FieldCache* cache = new FieldCache;
  return *cache;
}

}  // namespace

bool TagParts::Contains(std::string_view option) const {
  std::string_view s = options;
  while (!s.empty()) {
    const std::size_t comma = s.find(',');
    const std::string_view item = s.substr(0, comma);
    if (item == option) return true;
    // The last entry has no comma after it, so there is nothing left to step past.
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return false;
}

TagParts ParseTag(std::string_view tag) {
  const std::size_t comma = tag.find(',');
  if (comma == std::string_view::npos) return {tag, {}};
  return {tag.substr(0, comma), tag.substr(comma + 1)};
}

bool IsValidTag(std::string_view name) {
  if (name.empty()) return false;
  constexpr std::string_view kPunct = "!#$%&()*+-./:;<=>?@[]^_{|}~ ";
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      kPunct.find(static_cast<char>(c)) != std::string_view::npos;
      if (!ok) return false;
      ++i;
      continue;
    }
    // Characters outside ASCII are accepted as letters.
    ++i;
    while (i < name.size() && (static_cast<unsigned char>(name[i]) & 0xC0) == 0x80) ++i;
  }
  return true;
}

const StructFields& CachedTypeFields(rt::Type t) {
  // Lists of records ask for one type many times over: the last answer of this thread comes
  // first (entries are never removed).
  thread_local rt::Type last_type;
  thread_local const StructFields* last = nullptr;
  if (last && last_type.package() == t.package() && last_type.index() == t.index()) return *last;
  FieldCache& cache = Cache();
  {
    std::shared_lock lock(cache.mu);
    if (auto it = cache.map.find(t); it != cache.map.end()) {
      last_type = t;
      return *(last = it->second.get());
    }
  }
  auto built = TypeFields(t);
  std::unique_lock lock(cache.mu);
  // Building runs without the lock, so two threads may build the same type. emplace keeps the
  // entry that arrived first and the later one is dropped, so both return the same object.
  auto [it, inserted] = cache.map.emplace(t, std::move(built));
  last_type = t;
  return *(last = it->second.get());
}

}  // namespace stratolink::oxla25::json
