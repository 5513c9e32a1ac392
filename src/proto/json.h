#pragma once
// Tolerant reading of JSON bodies that come from outside (peers, pages,
// HTTP requests). Keys match regardless of letter case (an exact match
// wins), a missing key or a value of the wrong type reads as zero, and
// unknown keys are ignored, so old and new peers keep talking to each other.
#include <nlohmann/json.hpp>

#include <span>
#include <string>
#include <string_view>

#include "task/error.h"

namespace yarvo {

// The value under key, or nullptr when obj is not an object or has no such key.
const nlohmann::json* jfield(const nlohmann::json& obj, std::string_view key);

std::string jstr(const nlohmann::json& obj, std::string_view key);
// Integers as they are; finite floating-point numbers truncated toward zero
// when they fit; anything else 0.
long long jint(const nlohmann::json& obj, std::string_view key);
double jnum(const nlohmann::json& obj, std::string_view key);
bool jbool(const nlohmann::json& obj, std::string_view key);

// Parses a body that must be one JSON object. Never throws: text that is not
// JSON, or JSON that is not an object, is an error the caller can see.
Result<nlohmann::json> parseObject(std::string_view body);
Result<nlohmann::json> parseObject(std::span<const std::uint8_t> body);

// Compact text for the wire. Strings that are not valid UTF-8 (file names on
// Linux may be anything) are written with replacement characters instead of
// throwing in the middle of a session.
std::string compactJSON(const nlohmann::json& v);

}  // namespace yarvo
