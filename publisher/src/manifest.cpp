#include "manifest.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "limits.hpp"
#include "path_rules.hpp"
#include "signature.hpp"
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

namespace {

std::string render_launcher(const LauncherMember& l) {
    std::string keys;
    for (const auto& key : l.keys) keys += (keys.empty() ? "\"" : ", \"") + key + "\"";
    return "  \"launcher\": {\"version\": " + ascii_literal(l.version) + ", \"size\": " + std::to_string(l.size) +
           ", \"sha256\": \"" + l.sha256 + "\", \"blob\": \"" + blob_name(l.sha256) +
           "\", \"required\": " + (l.required ? "true" : "false") + ", \"keys\": [" + keys + "]},\n";
}

std::string render(std::string_view version, std::vector<ManifestEntry> entries, const ReleaseStamp* stamp,
                   const LauncherMember* launcher = nullptr) {
    std::sort(entries.begin(), entries.end(),
              [](const ManifestEntry& a, const ManifestEntry& b) { return a.path < b.path; });
    std::string out = "{\n  \"schema\": 1,\n  \"version\": " + ascii_literal(version) + ",\n";
    if (stamp) {
        out += "  \"serial\": " + std::to_string(stamp->serial) + ",\n";
        if (!stamp->expires.empty()) out += "  \"expires\": " + ascii_literal(stamp->expires) + ",\n";
    }
    if (launcher) out += render_launcher(*launcher);
    out += "  \"files\": [";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        out += i == 0 ? "\n    " : ",\n    ";
        out += "{\"path\": " + ascii_literal(e.path) + ", \"size\": " + std::to_string(e.size) + ", \"sha256\": \"" +
               e.sha256 + "\", \"blob\": \"" + blob_name(e.sha256) + "\"}";
    }
    out += entries.empty() ? "]\n}\n" : "\n  ]\n}\n";
    return out;
}

}  // namespace

std::string render_manifest(std::string_view version, std::vector<ManifestEntry> entries) {
    return render(version, std::move(entries), nullptr);
}

std::vector<ManifestEntry> blob_entries(const ManifestReading& reading) {
    std::vector<ManifestEntry> entries = reading.entries;
    if (reading.launcher)
        entries.push_back({"(launcher " + reading.launcher->version + ")", reading.launcher->size, reading.launcher->sha256});
    return entries;
}

std::string render_release_content(const ManifestReading& reading) {
    return render(reading.version, reading.entries, nullptr, reading.launcher ? &*reading.launcher : nullptr);
}

std::string render_manifest(std::string_view version, std::vector<ManifestEntry> entries, const ReleaseStamp& stamp) {
    return render(version, std::move(entries), &stamp);
}

std::string render_manifest(std::string_view version, std::vector<ManifestEntry> entries, const ReleaseStamp& stamp,
                            const std::optional<LauncherMember>& launcher) {
    return render(version, std::move(entries), &stamp, launcher ? &*launcher : nullptr);
}

// The problem lines name the limits in words.
static_assert(kMaxLauncherVersion == 32 && kMaxLauncherBytes == 64ULL << 20 && kMaxLauncherKeys == 8,
              "the launcher member's problem lines in manifest.hpp name these limits");

std::vector<std::string> launcher_member_problems(const LauncherMember& member) {
    std::vector<std::string> found;
    const bool printable = std::all_of(member.version.begin(), member.version.end(),
                                       [](char c) { return c >= 0x20 && c <= 0x7e; });
    if (member.version.empty() || member.version.size() > kMaxLauncherVersion || !printable)
        found.push_back(kLauncherVersionProblem);
    if (member.size < 1 || member.size > kMaxLauncherBytes) found.push_back(kLauncherSizeProblem);
    if (!is_lower_hex64(member.sha256)) found.push_back(kLauncherShaProblem);
    bool keys_ok = !member.keys.empty() && member.keys.size() <= kMaxLauncherKeys;
    for (std::size_t i = 0; keys_ok && i < member.keys.size(); ++i) {
        keys_ok = is_lower_hex64(member.keys[i]) &&
                  std::find(member.keys.begin(), member.keys.begin() + i, member.keys[i]) == member.keys.begin() + i;
    }
    if (!keys_ok) found.push_back(kLauncherKeysProblem);
    return found;
}

bool parse_utc_time(std::string_view text, std::int64_t& seconds) {
    // yyyy-mm-ddThh:mm:ss[.fraction]Z; the fraction does not count.
    const auto digits = [&](std::size_t at, std::size_t count, int& value) {
        if (at + count > text.size()) return false;
        value = 0;
        for (std::size_t i = at; i < at + count; ++i) {
            if (text[i] < '0' || text[i] > '9') return false;
            value = value * 10 + (text[i] - '0');
        }
        return true;
    };
    int year, month, day, hour, minute, second;
    if (text.size() < 20 || !digits(0, 4, year) || text[4] != '-' || !digits(5, 2, month) || text[7] != '-' ||
        !digits(8, 2, day) || text[10] != 'T' || !digits(11, 2, hour) || text[13] != ':' || !digits(14, 2, minute) ||
        text[16] != ':' || !digits(17, 2, second))
        return false;
    std::size_t at = 19;
    if (text[at] == '.') {
        const std::size_t first = ++at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        if (at == first) return false;
    }
    if (at + 1 != text.size() || text[at] != 'Z') return false;
    static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || (month == 2 && day == 29 && !leap) ||
        hour > 23 || minute > 59 || second > 59)
        return false;
    // Days since 1970-01-01 by the civil-from-days inverse (proleptic Gregorian).
    const int y = year - (month <= 2 ? 1 : 0);
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    const int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const std::int64_t days = static_cast<std::int64_t>(era) * 146097 + doe - 719468;
    seconds = days * 86400 + hour * 3600 + minute * 60 + second;
    return true;
}

std::string format_utc_time(std::int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

namespace {

constexpr std::size_t kMaxDepth = 64;
// Problem lines given for one manifest: enough to show what is wrong, few
// enough that a broken or hostile manifest cannot flood the operator's terminal.
constexpr std::size_t kMaxProblemLines = 100;

std::string ascii_lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return text;
}

// A member's value as the checks see it: its kind, and the number or the text.
struct Value {
    enum class Kind { Missing, Unsigned, Text, True, False, Other } kind = Kind::Missing;
    std::uint64_t number = 0;
    std::string text;

    static Value other() { return {Kind::Other, 0, {}}; }
};

// Problem lines up to the cap; past it they are only counted.
struct Lines {
    std::vector<std::string> shown;
    std::size_t left_out = 0;
    void add(std::string line) {
        if (shown.size() < kMaxProblemLines) shown.push_back(std::move(line));
        else ++left_out;
    }
    void clear() { *this = Lines{}; }
};

// The member names of one object, in two buffers (as written and case-folded)
// rather than a set of strings, which costs many times the document for an
// object of millions of members. A name the object already holds, in any
// letter case (Ä as ä too: the launcher's JSON reader refuses the whole
// document for such a pair), is found by sorting when the object ends.
class MemberNames {
public:
    void add(const std::string& name) {
        spans_.push_back({static_cast<std::uint32_t>(names_.size()), static_cast<std::uint32_t>(folded_.size())});
        names_ += name;
        // Plain ASCII, the common case, folds here without a trip through UTF-32.
        if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
            for (const char c : name) folded_ += c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
        else
            folded_ += case_fold_key(name);
    }

    // Each name that an earlier one matches, as written, in document order.
    std::vector<std::string> repeated() const {
        std::vector<std::uint32_t> order(spans_.size());
        for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(),
                         [this](std::uint32_t a, std::uint32_t b) { return folded(a) < folded(b); });
        std::vector<std::uint32_t> later;
        for (std::size_t k = 1; k < order.size(); ++k)
            if (folded(order[k]) == folded(order[k - 1])) later.push_back(order[k]);
        std::sort(later.begin(), later.end());
        std::vector<std::string> out;
        for (const std::uint32_t i : later) out.emplace_back(name(i));
        return out;
    }

private:
    struct Span {
        std::uint32_t name;    // where the name starts in names_
        std::uint32_t folded;  // where its folded form starts in folded_
    };
    std::string_view name(std::uint32_t i) const {
        const std::size_t end = i + 1 < spans_.size() ? spans_[i + 1].name : names_.size();
        return std::string_view(names_).substr(spans_[i].name, end - spans_[i].name);
    }
    std::string_view folded(std::uint32_t i) const {
        const std::size_t end = i + 1 < spans_.size() ? spans_[i + 1].folded : folded_.size();
        return std::string_view(folded_).substr(spans_[i].folded, end - spans_[i].folded);
    }
    std::string names_;
    std::string folded_;
    std::vector<Span> spans_;
};

// Where a duplicate member stands, in the words of the other problems.
std::string duplicate_text(const std::string& where, const std::string& name) {
    std::string prefix;
    if (where.rfind("/files/", 0) == 0 && where.find('/', 7) == std::string::npos)
        prefix = "entry " + std::to_string(std::stoull(where.substr(7)) + 1) + ": ";
    else if (!where.empty())
        prefix = "at " + where + ": ";
    return prefix + "member '" + display_path(name) + "' appears more than once (names are read in any letter case)";
}

// Reads a manifest as it streams by, keeping only what the checks need: the
// top-level members, each entry's four members until the entry is checked,
// and the member names of the objects still open. Member names are folded to
// lower case, as the launcher reads them; a member given twice keeps its last
// value. Entries past the limit are only counted, so any document within the
// size limit is read in a small multiple of it.
class ManifestReader final : public nlohmann::json_sax<Json> {
public:
    Value schema;
    Value version;
    Value serial;
    Value expires;
    enum class Files { Missing, NotArray, Array } files = Files::Missing;
    // The `launcher` member: Missing, an object (its members below), or anything else.
    enum class Launcher { Missing, NotObject, Object } launcher = Launcher::Missing;
    Value launcher_version, launcher_size, launcher_sha256, launcher_blob, launcher_required;
    enum class Keys { Missing, NotArray, Array } launcher_keys = Keys::Missing;
    std::vector<std::string> keys;  // the texts of launcher.keys
    bool keys_other = false;        // launcher.keys holds what is no text
    bool object = false;         // the document is a JSON object
    std::size_t file_count = 0;  // elements of `files`, those past the limit included
    std::vector<ManifestEntry> entries;
    Lines duplicates;
    Lines entry_problems;
    std::string error;

    bool null() override { return scalar(Value::other()); }
    bool boolean(bool v) override { return scalar({v ? Value::Kind::True : Value::Kind::False, 0, {}}); }
    bool number_integer(number_integer_t) override { return scalar(Value::other()); }
    bool number_unsigned(number_unsigned_t v) override { return scalar({Value::Kind::Unsigned, v, {}}); }
    bool number_float(number_float_t, const string_t&) override { return scalar(Value::other()); }
    bool string(string_t& v) override { return scalar({Value::Kind::Text, 0, std::move(v)}); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(false); }
    bool start_array(std::size_t) override { return open(true); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& name) override {
        Frame& f = frames_.back();
        f.key = ascii_lower(name);
        if (f.role != Role::Skipped) f.names.add(name);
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
    // What a container is to the checks: the document, its `files`, one entry
    // of them, one past the limit (or inside one), or anything else.
    enum class Role { Root, Files, Entry, Launcher, Keys, Skipped, Other };

    struct Frame {
        Role role;
        bool array;
        std::string where;      // JSON pointer of this container
        std::string key;        // the member being read, folded
        std::size_t count = 0;  // elements so far, for an array
        MemberNames names;
    };

    struct Slot {
        Role parent;         // the role of the container the value goes into
        std::size_t index;   // for an element of `files`: its number, from 1
        const std::string* key;
    };

    // Counts a new value in the container being read; tells where it goes.
    Slot next() {
        if (frames_.empty()) return {Role::Other, 0, nullptr};
        Frame& f = frames_.back();
        if (f.array) ++f.count;
        if (f.role == Role::Files && f.count > kMaxFiles) return {Role::Skipped, f.count, nullptr};
        return {f.role, f.count, f.array ? nullptr : &f.key};
    }

    // A value that is no container.
    bool scalar(Value v) {
        const Slot at = next();
        if (frames_.empty()) return true;  // a document that is no object
        if (at.parent == Role::Root) {
            take_member(*at.key, std::move(v));
        } else if (at.parent == Role::Files) {
            entry_problems.add("entry " + std::to_string(at.index) + ": not an object");
        } else if (at.parent == Role::Entry) {
            take_field(*at.key, std::move(v));
        } else if (at.parent == Role::Launcher) {
            take_launcher_field(*at.key, std::move(v));
        } else if (at.parent == Role::Keys) {
            if (v.kind == Value::Kind::Text) keys.push_back(std::move(v.text));
            else keys_other = true;
        }
        return true;
    }

    bool open(bool array) {
        if (frames_.size() >= kMaxDepth) {
            error = "nesting deeper than " + std::to_string(kMaxDepth) + " levels";
            return false;
        }
        const Slot at = next();
        Role role = Role::Other;
        if (frames_.empty()) {
            object = !array;
            role = array ? Role::Other : Role::Root;
        } else if (at.parent == Role::Skipped) {
            role = Role::Skipped;
        } else if (at.parent == Role::Root) {
            if (array && *at.key == "files") {
                // The last `files` counts, as for every member given twice.
                files = Files::Array;
                file_count = 0;
                entries.clear();
                entry_problems.clear();
                seen_.clear();
                role = Role::Files;
            } else if (!array && *at.key == "launcher") {
                launcher = Launcher::Object;
                launcher_version = launcher_size = launcher_sha256 = launcher_blob = launcher_required = Value{};
                launcher_keys = Keys::Missing;
                keys.clear();
                keys_other = false;
                role = Role::Launcher;
            } else {
                take_member(*at.key, Value::other());
            }
        } else if (at.parent == Role::Files) {
            if (array) {
                entry_problems.add("entry " + std::to_string(at.index) + ": not an object");
            } else {
                role = Role::Entry;
                entry_number_ = at.index;
                path_ = size_ = sha256_ = blob_ = Value{};
            }
        } else if (at.parent == Role::Entry) {
            take_field(*at.key, Value::other());
        } else if (at.parent == Role::Launcher) {
            if (array && *at.key == "keys") {
                launcher_keys = Keys::Array;
                keys.clear();
                keys_other = false;
                role = Role::Keys;
            } else {
                take_launcher_field(*at.key, Value::other());
            }
        } else if (at.parent == Role::Keys) {
            keys_other = true;
        }
        std::string where;
        if (!frames_.empty() && role != Role::Skipped) {
            const Frame& parent = frames_.back();
            where = parent.where + "/" + (parent.array ? std::to_string(parent.count - 1) : parent.key);
        }
        frames_.push_back({role, array, std::move(where), {}, 0, {}});
        return true;
    }

    bool close() {
        Frame& f = frames_.back();
        if (f.role != Role::Skipped)
            for (const auto& name : f.names.repeated()) duplicates.add(duplicate_text(f.where, name));
        if (f.role == Role::Files) file_count = f.count;
        if (f.role == Role::Entry) check_entry(entry_number_);
        frames_.pop_back();
        return true;
    }

    void take_member(const std::string& key, Value v) {
        if (key == "schema") schema = std::move(v);
        else if (key == "version") version = std::move(v);
        else if (key == "serial") serial = std::move(v);
        else if (key == "expires") expires = std::move(v);
        else if (key == "files") files = Files::NotArray;
        else if (key == "launcher") launcher = Launcher::NotObject;
    }

    void take_launcher_field(const std::string& key, Value v) {
        if (key == "version") launcher_version = std::move(v);
        else if (key == "size") launcher_size = std::move(v);
        else if (key == "sha256") launcher_sha256 = std::move(v);
        else if (key == "blob") launcher_blob = std::move(v);
        else if (key == "required") launcher_required = std::move(v);
        else if (key == "keys") launcher_keys = Keys::NotArray;
    }

    void take_field(const std::string& key, Value v) {
        if (key == "path") path_ = std::move(v);
        else if (key == "size") size_ = std::move(v);
        else if (key == "sha256") sha256_ = std::move(v);
        else if (key == "blob") blob_ = std::move(v);
    }

    // Entry `number` (from 1), once all of it has been read.
    void check_entry(std::size_t number) {
        std::string where = "entry " + std::to_string(number) + ": ";
        if (path_.kind != Value::Kind::Text) {
            entry_problems.add(where + "'path' is not a text");
            return;
        }
        ManifestEntry entry;
        bool ok = true;
        entry.path = path_.text;
        std::replace(entry.path.begin(), entry.path.end(), '\\', '/');
        where = "entry " + std::to_string(number) + " (" + display_path(entry.path) + "): ";
        if (const PathRule rule = check_path(path_.text); rule != PathRule::Ok) {
            entry_problems.add(where + std::string(rule_id(rule)) + ": " + rule_text(rule));
            ok = false;
        } else {
            const auto [it, inserted] = seen_.emplace(case_fold_key(entry.path), entry.path);
            if (!inserted) {
                entry_problems.add(where + "case-duplicate: same path as '" + display_path(it->second) +
                                   "' apart from letter case");
                ok = false;
            }
        }
        if (sha256_.kind != Value::Kind::Text) {
            entry_problems.add(where + "'sha256' is not a text");
            ok = false;
        } else {
            entry.sha256 = ascii_lower(sha256_.text);
            if (!is_lower_hex64(entry.sha256)) {
                entry_problems.add(where + "'sha256' is not 64 hexadecimal digits");
                ok = false;
            }
        }
        if (blob_.kind != Value::Kind::Text || blob_.text != blob_name(entry.sha256)) {
            entry_problems.add(where + "'blob' is not the lower-case digest followed by .bin");
            ok = false;
        }
        if (size_.kind != Value::Kind::Unsigned) {
            entry_problems.add(where + "'size' is not a whole number of bytes");
            ok = false;
        } else if (size_.number > kMaxFileSize) {
            entry_problems.add(where + "'size' is above " + size_text(kMaxFileSize));
            ok = false;
        } else {
            entry.size = size_.number;
        }
        if (ok) entries.push_back(std::move(entry));
    }

    std::vector<Frame> frames_;
    std::size_t entry_number_ = 0;                       // of the entry being read, from 1
    Value path_, size_, sha256_, blob_;                  // its members
    std::unordered_map<std::string, std::string> seen_;  // case-folded path -> first path
};

}  // namespace

ManifestReading read_manifest(std::string_view text) {
    ManifestReading r;
    ManifestReader reader;
    if (!Json::sax_parse(text.begin(), text.end(), &reader, Json::input_format_t::json, /*strict=*/true)) {
        r.problems.push_back("manifest is not valid JSON: " + reader.error);
        return r;
    }
    if (!reader.object) {
        r.problems.push_back("manifest is not a JSON object");
        return r;
    }
    Lines lines = std::move(reader.duplicates);
    if (reader.schema.kind != Value::Kind::Unsigned || reader.schema.number != 1)
        lines.add("'schema' is not the number 1");
    if (reader.version.kind != Value::Kind::Text || reader.version.text.empty())
        lines.add("'version' is not a non-empty text");
    else
        r.version = reader.version.text;
    if (reader.serial.kind != Value::Kind::Missing) {
        if (reader.serial.kind != Value::Kind::Unsigned || reader.serial.number > kMaxSerial)
            lines.add("'serial' is not a whole number from 0 to " + std::to_string(kMaxSerial));
        else
            r.serial = reader.serial.number;
    }
    if (reader.expires.kind != Value::Kind::Missing) {
        std::int64_t when = 0;
        if (reader.expires.kind != Value::Kind::Text || !parse_utc_time(reader.expires.text, when))
            lines.add("'expires' is not an RFC 3339 UTC time such as 2027-03-01T00:00:00Z");
        else
            r.expires = when;
    }
    if (reader.launcher == ManifestReader::Launcher::NotObject) {
        lines.add("'launcher' is not an object");
    } else if (reader.launcher == ManifestReader::Launcher::Object) {
        LauncherMember member;
        const auto text = [](const Value& v) { return v.kind == Value::Kind::Text ? v.text : std::string(); };
        member.version = text(reader.launcher_version);
        member.sha256 = text(reader.launcher_sha256);
        member.size = reader.launcher_size.kind == Value::Kind::Unsigned ? reader.launcher_size.number : 0;
        member.required = reader.launcher_required.kind == Value::Kind::True;
        member.keys = reader.keys;
        // A member of the wrong kind reads as empty or 0, which the rules refuse.
        std::vector<std::string> found = launcher_member_problems(member);
        if (reader.launcher_blob.kind != Value::Kind::Text || reader.launcher_blob.text != blob_name(member.sha256))
            found.push_back(kLauncherBlobProblem);
        if (reader.launcher_required.kind != Value::Kind::Missing && reader.launcher_required.kind != Value::Kind::True &&
            reader.launcher_required.kind != Value::Kind::False)
            found.push_back(kLauncherRequiredProblem);
        if (reader.launcher_keys != ManifestReader::Keys::Array || reader.keys_other) {
            if (std::find(found.begin(), found.end(), std::string(kLauncherKeysProblem)) == found.end())
                found.push_back(kLauncherKeysProblem);
        }
        if (found.empty()) r.launcher = std::move(member);
        for (auto& p : found) lines.add(std::move(p));
    }
    if (reader.files != ManifestReader::Files::Array) {
        lines.add("'files' is not an array");
    } else {
        if (reader.file_count > kMaxFiles)
            lines.add("'files' holds " + std::to_string(reader.file_count) + " entries, more than " +
                      std::to_string(kMaxFiles) + " (those past the limit were not read)");
        for (auto& p : reader.entry_problems.shown) lines.add(std::move(p));
        lines.left_out += reader.entry_problems.left_out;
        r.entries = std::move(reader.entries);
    }
    r.problems = std::move(lines.shown);
    if (lines.left_out > 0)
        r.problems.push_back("... and " + std::to_string(lines.left_out) + " more " +
                             (lines.left_out == 1 ? "problem" : "problems") + " in the manifest, not listed");
    return r;
}

}  // namespace hm
