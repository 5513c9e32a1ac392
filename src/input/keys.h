#pragma once
// The key table: browser KeyboardEvent.code names to Windows virtual-key
// codes. Viewers send physical key names; every backend speaks virtual keys,
// so this table is the one place where the two meet.
//
// Both tables are built on first use and read-only afterwards, so any task
// may read them without a lock. Call keyTable() once at start-up so the
// build never happens inside a session.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace yarvo {

using KeyTable = std::map<std::string, std::uint16_t, std::less<>>;

const KeyTable& keyTable();
// Virtual keys that Windows expects with the extended-key flag.
const std::set<std::uint16_t>& extendedKeys();

std::optional<std::uint16_t> lookupKey(std::string_view code);
bool isExtendedKey(std::uint16_t vk);

}  // namespace yarvo
