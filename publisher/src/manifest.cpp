#include "manifest.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "path_rules.hpp"
#include "sha256.hpp"
#include "utf8.hpp"

namespace hm {

std::string blob_name(std::string_view sha256) { return std::string(sha256) + ".bin"; }

namespace {

using Json = nlohmann::json;

// A JSON string literal holding `utf8`. Everything outside printable ASCII is
// written as \u escapes, so the document is plain ASCII and reads the same
// whatever character set a server announces for it. Throws for text that is
// not valid UTF-8.
std::string ascii_literal(std::string_view utf8) {
    return Json(std::string(utf8)).dump(-1, ' ', /*ensure_ascii=*/true);
}

}  // namespace

std::string render_manifest(std::string_view version, std::vector<ManifestEntry> entries) {
    std::sort(entries.begin(), entries.end(),
              [](const ManifestEntry& a, const ManifestEntry& b) { return a.path < b.path; });
    std::string out = "{\n  \"schema\": 1,\n  \"version\": " + ascii_literal(version) + ",\n  \"files\": [";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        out += i == 0 ? "\n    " : ",\n    ";
        out += "{\"path\": " + ascii_literal(e.path) + ", \"size\": " + std::to_string(e.size) + ", \"sha256\": \"" +
               e.sha256 + "\", \"blob\": \"" + blob_name(e.sha256) + "\"}";
    }
    out += entries.empty() ? "]\n}\n" : "\n  ]\n}\n";
    return out;
}

namespace {

constexpr std::size_t kMaxDepth = 64;

std::string ascii_lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return text;
}

// Builds the document with member names folded to lower case, as the launcher
// reads them, and notes every member whose name (in any letter case, Ä as ä
// too: the launcher's JSON reader refuses the whole document for such a pair)
// the same object already holds: a plain DOM parse would keep one silently.
class StrictReader final : public nlohmann::json_sax<Json> {
public:
    Json root;
    std::vector<std::pair<std::string, std::string>> duplicates;  // (where, member name)
    std::string error;

    bool null() override { return put(Json(nullptr)) != nullptr; }
    bool boolean(bool v) override { return put(Json(v)) != nullptr; }
    bool number_integer(number_integer_t v) override { return put(Json(v)) != nullptr; }
    bool number_unsigned(number_unsigned_t v) override { return put(Json(v)) != nullptr; }
    bool number_float(number_float_t v, const string_t&) override { return put(Json(v)) != nullptr; }
    bool string(string_t& v) override { return put(Json(std::move(v))) != nullptr; }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(Json::object()); }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& name) override {
        Frame& f = frames_.back();
        f.key = ascii_lower(name);
        if (!f.names.insert(case_fold_key(name)).second) duplicates.emplace_back(f.where, name);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        error = e.what();
        // "[json.exception.parse_error.101] parse error at ...": the tag says nothing to an operator.
        if (const auto cut = error.find("] "); error.rfind("[json.", 0) == 0 && cut != std::string::npos)
            error.erase(0, cut + 2);
        return false;
    }

private:
    struct Frame {
        Json* value;
        std::string where;  // JSON pointer of this container
        std::string key;    // the member being read, folded
        std::unordered_set<std::string> names;  // the object's member names so far, case-folded
    };

    // Places a value in the container being read; returns where it went.
    Json* put(Json v) {
        if (frames_.empty()) {
            root = std::move(v);
            return &root;
        }
        Frame& f = frames_.back();
        if (f.value->is_array()) {
            f.value->push_back(std::move(v));
            return &f.value->back();
        }
        Json& slot = (*f.value)[f.key];
        slot = std::move(v);
        return &slot;
    }

    bool open(Json empty) {
        if (frames_.size() >= kMaxDepth) {
            error = "nesting deeper than " + std::to_string(kMaxDepth) + " levels";
            return false;
        }
        std::string where;
        if (!frames_.empty()) {
            const Frame& parent = frames_.back();
            where = parent.where + "/" + (parent.value->is_array() ? std::to_string(parent.value->size()) : parent.key);
        }
        Json* value = put(std::move(empty));
        frames_.push_back({value, std::move(where), {}, {}});
        return true;
    }

    bool close() {
        frames_.pop_back();
        return true;
    }

    std::vector<Frame> frames_;
};

// The member `name` (lower case) of an object read by StrictReader, or null.
const Json* member(const Json& object, const char* name) {
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

bool whole_number(const Json* v, std::uint64_t& out) {
    if (v == nullptr || !v->is_number_unsigned()) return false;
    out = v->get<std::uint64_t>();
    return true;
}

const std::string* text_of(const Json* v) {
    return v != nullptr && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

// Where a duplicate member stands, in the words of the other problems.
std::string duplicate_text(const std::string& where, const std::string& name) {
    std::string prefix;
    if (where.rfind("/files/", 0) == 0 && where.find('/', 7) == std::string::npos)
        prefix = "entry " + std::to_string(std::stoull(where.substr(7)) + 1) + ": ";
    else if (!where.empty())
        prefix = "at " + where + ": ";
    return prefix + "member '" + display_path(name) + "' appears more than once (names are read in any letter case)";
}

ManifestReading read_manifest(std::string_view text) {
    ManifestReading r;
    StrictReader reader;
    if (!Json::sax_parse(text.begin(), text.end(), &reader, Json::input_format_t::json, /*strict=*/true)) {
        r.problems.push_back("manifest is not valid JSON: " + reader.error);
        return r;
    }
    const Json& doc = reader.root;
    if (!doc.is_object()) {
        r.problems.push_back("manifest is not a JSON object");
        return r;
    }
    for (const auto& [where, name] : reader.duplicates) r.problems.push_back(duplicate_text(where, name));

    std::uint64_t schema_value = 0;
    if (!whole_number(member(doc, "schema"), schema_value) || schema_value != 1)
        r.problems.push_back("'schema' is not the number 1");
    const std::string* version = text_of(member(doc, "version"));
    if (!version || version->empty())
        r.problems.push_back("'version' is not a non-empty text");
    else
        r.version = *version;
    const Json* files = member(doc, "files");
    if (!files || !files->is_array()) {
        r.problems.push_back("'files' is not an array");
        return r;
    }
    if (files->size() > kMaxFiles)
        r.problems.push_back("'files' holds " + std::to_string(files->size()) + " entries, more than " +
                             std::to_string(kMaxFiles));

    std::unordered_map<std::string, std::string> seen;  // case-folded path -> first path
    for (std::size_t i = 0; i < files->size(); ++i) {
        const Json& item = (*files)[i];
        std::string where = "entry " + std::to_string(i + 1) + ": ";
        if (!item.is_object()) {
            r.problems.push_back(where + "not an object");
            continue;
        }
        ManifestEntry entry;
        bool ok = true;
        const std::string* path = text_of(member(item, "path"));
        if (!path) {
            r.problems.push_back(where + "'path' is not a text");
            continue;
        }
        entry.path = *path;
        std::replace(entry.path.begin(), entry.path.end(), '\\', '/');
        where = "entry " + std::to_string(i + 1) + " (" + display_path(entry.path) + "): ";
        if (const PathRule rule = check_path(*path); rule != PathRule::Ok) {
            r.problems.push_back(where + std::string(rule_id(rule)) + ": " + rule_text(rule));
            ok = false;
        } else {
            const auto [it, inserted] = seen.emplace(case_fold_key(entry.path), entry.path);
            if (!inserted) {
                r.problems.push_back(where + "case-duplicate: same path as '" + display_path(it->second) +
                                     "' apart from letter case");
                ok = false;
            }
        }
        const std::string* sha = text_of(member(item, "sha256"));
        if (!sha) {
            r.problems.push_back(where + "'sha256' is not a text");
            ok = false;
        } else {
            entry.sha256 = ascii_lower(*sha);
            if (!is_lower_hex64(entry.sha256)) {
                r.problems.push_back(where + "'sha256' is not 64 hexadecimal digits");
                ok = false;
            }
        }
        const std::string* blob = text_of(member(item, "blob"));
        if (!blob || *blob != blob_name(entry.sha256)) {
            r.problems.push_back(where + "'blob' is not the lower-case digest followed by .bin");
            ok = false;
        }
        if (!whole_number(member(item, "size"), entry.size)) {
            r.problems.push_back(where + "'size' is not a whole number of bytes");
            ok = false;
        } else if (entry.size > kMaxFileSize) {
            r.problems.push_back(where + "'size' is above " + size_text(kMaxFileSize));
            ok = false;
        }
        if (ok) r.entries.push_back(std::move(entry));
    }
    return r;
}

}  // namespace hm
