/*
 * Strict JSON reader that turns one whole text into a JsonValue tree. Parser walks the text with a
 * single byte offset. document skips an optional leading mark, reads one value and allows only
 * whitespace after it. value picks object, array, string, literal or number by the first byte, and
 * the containers recurse back into value one level deeper. Every failure starts in fail, and
 * document adds the offset where reading stopped. Numbers keep the text as written, and member
 * looks names up ignoring ASCII case while reporting repeats.
 */
#include "json.hpp"

#include "path_rules.hpp"

namespace hm {

namespace {

// Only A to Z are folded, by adding 32, and bytes of 0x80 and up must match exactly: "Files"
// equals "files", but a non-ASCII letter in two cases does not.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

class Parser {
public:
    explicit Parser(std::string_view text) : s_(text) {}

    bool document(JsonValue& out, std::string& error) {
        if (s_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;  // a byte order mark is tolerated
        skip_ws();
        // The top-level value is depth 0; a failure message ends with the offset, for example
        // "invalid literal at byte 12".
        if (!value(out, 0)) {
            error = error_ + " at byte " + std::to_string(pos_);
            return false;
        }
        skip_ws();
        if (pos_ != s_.size()) {
            error = "unexpected text after the document at byte " + std::to_string(pos_);
            return false;
        }
        return true;
    }

private:
    // value refuses a depth above this, so containers nest at most 65 deep (depths 0 to 64) and
    // even a scalar at depth 65 fails, which bounds the recursion.
    static constexpr int kMaxDepth = 64;

    bool fail(const char* what) {
        error_ = what;
        return false;
    }

    void skip_ws() {
        while (pos_ < s_.size() &&
               (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
            ++pos_;
    }

    bool literal(std::string_view word) {
        // substr clamps at the end, so a cut-off "tru" fails without reading past the text;
        // "trueX" passes here and the caller refuses the X.
        if (s_.substr(pos_, word.size()) != word) return fail("invalid literal");
        pos_ += word.size();
        return true;
    }

    bool value(JsonValue& out, int depth) {
        if (depth > kMaxDepth) return fail("nesting too deep");
        if (pos_ >= s_.size()) return fail("unexpected end");
        const char c = s_[pos_];
        switch (c) {
        case '{': return object(out, depth);
        case '[': return array(out, depth);
        case '"': out.kind = JsonValue::Kind::String; return string(out.text);
        case 't': out.kind = JsonValue::Kind::Bool; out.boolean = true; return literal("true");
        case 'f': out.kind = JsonValue::Kind::Bool; out.boolean = false; return literal("false");
        case 'n': out.kind = JsonValue::Kind::Null; return literal("null");
        // Any other first byte goes to number, which says "invalid value" when no digit follows; a
        // stray ']' after a comma lands here.
        default: return number(out);
        }
    }

    bool object(JsonValue& out, int depth) {
        out.kind = JsonValue::Kind::Object;
        ++pos_;
        skip_ws();
        // An empty object is taken at once; otherwise each round must start with a quoted name, so
        // {"a":1,} fails with "expected a member name".
        if (pos_ < s_.size() && s_[pos_] == '}') { ++pos_; return true; }
        for (;;) {
            skip_ws();
            if (pos_ >= s_.size() || s_[pos_] != '"') return fail("expected a member name");
            std::string name;
            if (!string(name)) return false;
            skip_ws();
            if (pos_ >= s_.size() || s_[pos_] != ':') return fail("expected ':'");
            ++pos_;
            skip_ws();
            JsonValue v;
            if (!value(v, depth + 1)) return false;
            out.members.emplace_back(std::move(name), std::move(v));
            skip_ws();
            if (pos_ < s_.size() && s_[pos_] == ',') { ++pos_; continue; }
            if (pos_ < s_.size() && s_[pos_] == '}') { ++pos_; return true; }
            return fail("expected ',' or '}'");
        }
    }

    bool array(JsonValue& out, int depth) {
        out.kind = JsonValue::Kind::Array;
        ++pos_;
        skip_ws();
        if (pos_ < s_.size() && s_[pos_] == ']') { ++pos_; return true; }
        for (;;) {
            skip_ws();
            JsonValue v;
            if (!value(v, depth + 1)) return false;
            out.items.push_back(std::move(v));
            skip_ws();
            if (pos_ < s_.size() && s_[pos_] == ',') { ++pos_; continue; }
            if (pos_ < s_.size() && s_[pos_] == ']') { ++pos_; return true; }
            return fail("expected ',' or ']'");
        }
    }

    // Exactly four hex digits of either case, most significant first: "00e9" gives 0xE9.
    bool hex4(char32_t& out) {
        if (pos_ + 4 > s_.size()) return fail("short \\u escape");
        out = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = s_[pos_++];
            out <<= 4;
            if (c >= '0' && c <= '9') out |= static_cast<char32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') out |= static_cast<char32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') out |= static_cast<char32_t>(c - 'A' + 10);
            else return fail("bad \\u escape");
        }
        return true;
    }

    bool string(std::string& out) {
        ++pos_;  // opening quote
        const std::size_t start = pos_;
        for (;;) {
            if (pos_ >= s_.size()) return fail("unterminated string");
            const auto c = static_cast<unsigned char>(s_[pos_]);
            if (c == '"') break;
            if (c < 0x20) return fail("control character in string");
            if (c != '\\') { out.push_back(static_cast<char>(c)); ++pos_; continue; }
            if (++pos_ >= s_.size()) return fail("unterminated escape");
            const char e = s_[pos_++];
            switch (e) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                char32_t cp;
                if (!hex4(cp)) return false;
                if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone low surrogate");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    char32_t low;
                    if (s_.substr(pos_, 2) != "\\u") return fail("lone high surrogate");
                    pos_ += 2;
                    if (!hex4(low)) return false;
                    if (low < 0xDC00 || low > 0xDFFF) return fail("lone high surrogate");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                append_utf8(out, cp);
                break;
            }
            default: return fail("unknown escape");
            }
        }
        ++pos_;  // closing quote
        if (!decode_utf8(out)) {
            // The reported byte is then the first one after the opening quote.
            pos_ = start;
            return fail("string is not valid UTF-8");
        }
        return true;
    }

    // Checks the JSON number grammar without converting it: an optional minus, then a lone 0 or a
    // run of digits, then an optional fraction and an optional exponent, each needing a digit.
    // "-1.5e3" is kept as that text. "012" stops after the 0, leaving "12" for the caller to
    // refuse. "1." and "2e" fail, and a leading '+' is not a number.
    bool number(JsonValue& out) {
        const std::size_t start = pos_;
        auto digits = [&] {
            const std::size_t from = pos_;
            while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
            return pos_ - from;
        };
        if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
        if (pos_ < s_.size() && s_[pos_] == '0') ++pos_;
        else if (digits() == 0) return fail("invalid value");
        if (pos_ < s_.size() && s_[pos_] == '.') {
            ++pos_;
            if (digits() == 0) return fail("invalid number");
        }
        if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
            if (digits() == 0) return fail("invalid number");
        }
        out.kind = JsonValue::Kind::Number;
        out.text = std::string(s_.substr(start, pos_ - start));
        return true;
    }

    std::string_view s_;
    std::size_t pos_ = 0;
    std::string error_;
};

}  // namespace

// Keeps scanning after a match so a second one is noticed: for {"Serial":1,"serial":2} the 1 comes
// back and *ambiguous is set when the pointer is given.
const JsonValue* JsonValue::member(std::string_view name, bool* ambiguous) const {
    const JsonValue* found = nullptr;
    if (ambiguous) *ambiguous = false;
    for (const auto& [key, value] : members) {
        if (!ascii_iequal(key, name)) continue;
        if (found && ambiguous) *ambiguous = true;
        if (!found) found = &value;
    }
    return found;
}

bool parse_json(std::string_view text, JsonValue& out, std::string& error) {
    // Reset first so nothing from an earlier call remains; after a failure out may hold a partly
    // built tree.
    out = JsonValue{};
    return Parser(text).document(out, error);
}

}  // namespace hm
