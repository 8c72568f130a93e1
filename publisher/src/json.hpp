// A small strict JSON reader (RFC 8259) for reading manifests back.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hm {

struct JsonValue {
    enum class Kind { Null, Bool, Number, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::string text;  // a string's UTF-8 value, or a number's literal as written
    std::vector<JsonValue> items;
    std::vector<std::pair<std::string, JsonValue>> members;

    // Member lookup ignoring ASCII letter case, as the launcher reads names.
    // Sets `ambiguous` when more than one member matches.
    const JsonValue* member(std::string_view name, bool* ambiguous = nullptr) const;
};

// Parses a whole document; on failure returns false and describes where.
bool parse_json(std::string_view text, JsonValue& out, std::string& error);

}  // namespace hm
