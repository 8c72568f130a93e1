#include "manifest.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <unordered_map>

#include "json.hpp"
#include "path_rules.hpp"
#include "sha256.hpp"

namespace hm {

std::string blob_name(std::string_view sha256) { return std::string(sha256) + ".bin"; }

std::string json_quote(std::string_view utf8) {
    const auto decoded = decode_utf8(utf8);
    if (!decoded) throw std::invalid_argument("text is not valid UTF-8");
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(utf8.size() + 2);
    out.push_back('"');
    auto unit = [&](char32_t u) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(u >> shift) & 15]);
    };
    for (char32_t c : *decoded) {
        switch (c) {
        case U'"': out += "\\\""; break;
        case U'\\': out += "\\\\"; break;
        case U'\n': out += "\\n"; break;
        case U'\r': out += "\\r"; break;
        case U'\t': out += "\\t"; break;
        case U'\b': out += "\\b"; break;
        case U'\f': out += "\\f"; break;
        default:
            if (c >= 0x20 && c < 0x7F) {
                out.push_back(static_cast<char>(c));
            } else if (c < 0x10000) {
                unit(c);
            } else {
                const char32_t v = c - 0x10000;
                unit(0xD800 + (v >> 10));
                unit(0xDC00 + (v & 0x3FF));
            }
        }
    }
    out.push_back('"');
    return out;
}

std::string render_manifest(std::string_view version, std::vector<ManifestEntry> entries) {
    std::sort(entries.begin(), entries.end(),
              [](const ManifestEntry& a, const ManifestEntry& b) { return a.path < b.path; });
    std::string out = "{\n  \"schema\": 1,\n  \"version\": " + json_quote(version) + ",\n  \"files\": [";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        out += i == 0 ? "\n    " : ",\n    ";
        out += "{\"path\": " + json_quote(e.path) + ", \"size\": " + std::to_string(e.size) +
               ", \"sha256\": \"" + e.sha256 + "\", \"blob\": \"" + blob_name(e.sha256) + "\"}";
    }
    out += entries.empty() ? "]\n}\n" : "\n  ]\n}\n";
    return out;
}

namespace {

const JsonValue* find(const JsonValue& obj, std::string_view name, const std::string& where,
                      std::vector<std::string>& problems) {
    bool ambiguous = false;
    const JsonValue* v = obj.member(name, &ambiguous);
    if (ambiguous) problems.push_back(where + "member '" + std::string(name) + "' appears more than once");
    return v;
}

bool whole_number(const JsonValue& v, std::uint64_t& out) {
    if (v.kind != JsonValue::Kind::Number) return false;
    const auto* first = v.text.data();
    const auto* last = first + v.text.size();
    const auto [ptr, ec] = std::from_chars(first, last, out);
    return ec == std::errc() && ptr == last;
}

}  // namespace

ManifestReading read_manifest(std::string_view text) {
    ManifestReading r;
    JsonValue doc;
    std::string error;
    if (!parse_json(text, doc, error)) {
        r.problems.push_back("manifest is not valid JSON: " + error);
        return r;
    }
    if (doc.kind != JsonValue::Kind::Object) {
        r.problems.push_back("manifest is not a JSON object");
        return r;
    }
    const JsonValue* schema = find(doc, "schema", "", r.problems);
    std::uint64_t schema_value = 0;
    if (!schema || !whole_number(*schema, schema_value) || schema_value != 1)
        r.problems.push_back("'schema' is not the number 1");
    const JsonValue* version = find(doc, "version", "", r.problems);
    if (!version || version->kind != JsonValue::Kind::String || version->text.empty())
        r.problems.push_back("'version' is not a non-empty text");
    else
        r.version = version->text;
    const JsonValue* files = find(doc, "files", "", r.problems);
    if (!files || files->kind != JsonValue::Kind::Array) {
        r.problems.push_back("'files' is not an array");
        return r;
    }
    if (files->items.size() > kMaxFiles)
        r.problems.push_back("'files' holds " + std::to_string(files->items.size()) +
                             " entries, more than 10000");

    std::unordered_map<std::string, std::string> seen;  // case-folded path -> first path
    for (std::size_t i = 0; i < files->items.size(); ++i) {
        const JsonValue& item = files->items[i];
        std::string where = "entry " + std::to_string(i + 1) + ": ";
        if (item.kind != JsonValue::Kind::Object) {
            r.problems.push_back(where + "not an object");
            continue;
        }
        ManifestEntry entry;
        bool ok = true;
        const JsonValue* path = find(item, "path", where, r.problems);
        if (!path || path->kind != JsonValue::Kind::String) {
            r.problems.push_back(where + "'path' is not a text");
            continue;
        }
        entry.path = path->text;
        std::replace(entry.path.begin(), entry.path.end(), '\\', '/');
        where = "entry " + std::to_string(i + 1) + " (" + display_path(entry.path) + "): ";
        if (const PathRule rule = check_path(path->text); rule != PathRule::Ok) {
            r.problems.push_back(where + std::string(rule_id(rule)) + ": " + std::string(rule_text(rule)));
            ok = false;
        } else {
            const auto [it, inserted] = seen.emplace(case_fold_key(entry.path), entry.path);
            if (!inserted) {
                r.problems.push_back(where + "case-duplicate: same path as '" + display_path(it->second) +
                                     "' apart from letter case");
                ok = false;
            }
        }
        const JsonValue* sha = find(item, "sha256", where, r.problems);
        if (!sha || sha->kind != JsonValue::Kind::String) {
            r.problems.push_back(where + "'sha256' is not a text");
            ok = false;
        } else {
            entry.sha256 = sha->text;
            std::transform(entry.sha256.begin(), entry.sha256.end(), entry.sha256.begin(),
                           [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
            if (!is_lower_hex64(entry.sha256)) {
                r.problems.push_back(where + "'sha256' is not 64 hexadecimal digits");
                ok = false;
            }
        }
        const JsonValue* blob = find(item, "blob", where, r.problems);
        if (!blob || blob->kind != JsonValue::Kind::String || blob->text != blob_name(entry.sha256)) {
            r.problems.push_back(where + "'blob' is not the lower-case digest followed by .bin");
            ok = false;
        }
        const JsonValue* size = find(item, "size", where, r.problems);
        if (!size || !whole_number(*size, entry.size)) {
            r.problems.push_back(where + "'size' is not a whole number of bytes");
            ok = false;
        } else if (entry.size > kMaxFileSize) {
            r.problems.push_back(where + "'size' is above 8 GiB");
            ok = false;
        }
        if (ok) r.entries.push_back(std::move(entry));
    }
    return r;
}

}  // namespace hm
