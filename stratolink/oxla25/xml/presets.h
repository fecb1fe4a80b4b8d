#pragma once
// Read-only presets for lenient reading of HTML-like input.

#include <array>
#include <string>
#include <string_view>
#include <unordered_map>

namespace stratolink::oxla25::xml {

struct EntityDef {
  std::string_view Name;  ///< without '&' and ';'
  char32_t Code;
};

/// The 252 character entity references of HTML 4.01.
extern const std::array<EntityDef, 252> HTMLEntityTable;

/// Elements of HTML that have no end tag.
inline constexpr std::array<std::string_view, 13> HTMLAutoCloseList = {
    "basefont", "br", "area", "link", "img", "param", "hr",
    "input",    "col", "frame", "isindex", "base", "meta"};

/// HTMLEntityTable as a map for Decoder::Entity.
std::unordered_map<std::string, std::string> HTMLEntities();

}  // namespace stratolink::oxla25::xml
