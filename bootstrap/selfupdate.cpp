/*
 * Decides each step of the exe's self-replacement from facts the caller gathers: how a file name
 * reads (canonical, staged with a content hash, or previous), what a start should do, how a
 * promotion turned out, what to do with staged files beside the exe and what to do once the script
 * host has ended. It also builds the file names those steps move files to, the event texts handed
 * to the script and the environment blocks given to children. Name comparisons ignore ASCII case
 * only. Nothing here calls the system; main.cpp gathers the facts, asks these functions and
 * carries out their answers.
 */
#include "selfupdate.hpp"

#include <algorithm>

namespace hm {

namespace {

// The system's codes for a file another program holds.
constexpr std::uint32_t kErrorAccessDenied = 5;
constexpr std::uint32_t kErrorSharingViolation = 32;
constexpr std::uint32_t kErrorLockViolation = 33;

constexpr std::u16string_view kExeSuffix = u".exe";
constexpr std::u16string_view kPreviousSuffix = u".previous.exe";
// Without ".exe", a failed build no longer parses as an exe, so staged_among never offers it
// again.
constexpr std::u16string_view kFailedSuffix = u".failed";

// Only ASCII A-Z are folded; any other character must match exactly.
char16_t fold(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

bool ends_with_folded(WView text, WView suffix) {
    return text.size() >= suffix.size() && same_name(text.substr(text.size() - suffix.size()), suffix);
}

bool is_hex(char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'); }

WString widen(std::string_view ascii) { return WString(ascii.begin(), ascii.end()); }

WString event(std::string_view text) { return widen(text); }

// The name part of "NAME=value"; a leading '=' belongs to the name ("=C:=C:\x").
WView entry_name(WView entry) {
    // The search starts at index 1 so that "=C:=C:\x" is named "=C:"; an entry without '=' is all
    // name.
    const std::size_t equals = entry.find(u'=', 1);
    return equals == WView::npos ? entry : entry.substr(0, equals);
}

// Orders entries by name ignoring ASCII case; environment_with sorts the block with it.
bool name_less(WView a, WView b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char16_t x, char16_t y) { return fold(x) < fold(y); });
}

}  // namespace

bool same_name(WView a, WView b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) { return fold(x) == fold(y); });
}

PathParts split_path(WView path) {
    const std::size_t slash = path.find_last_of(u"\\/");
    if (slash == WView::npos) return {WString(), WString(path)};
    // A separator at index 0 keeps "\" as the folder; no separator gives an empty folder, which
    // find_self rejects.
    return {WString(path.substr(0, slash == 0 ? 1 : slash)), WString(path.substr(slash + 1))};
}

// Only these codes make move_retried pause and try again; any other failure is final at once.
bool rename_retryable(std::uint32_t code) {
    return code == kErrorAccessDenied || code == kErrorSharingViolation || code == kErrorLockViolation;
}

std::optional<ExeName> parse_exe_name(WView file_name) {
    // ".exe" alone has no stem and is not an exe name.
    if (!ends_with_folded(file_name, kExeSuffix) || file_name.size() == kExeSuffix.size()) return std::nullopt;
    const WView base = file_name.substr(0, file_name.size() - kExeSuffix.size());

    // "<stem>.<64 hex>": the stem must not be empty.
    if (base.size() > kShaHexLength + 1 && base[base.size() - kShaHexLength - 1] == u'.') {
        const WView hex = base.substr(base.size() - kShaHexLength);
        if (std::all_of(hex.begin(), hex.end(), is_hex)) {
            std::string sha;
            for (char16_t c : hex) sha.push_back(static_cast<char>(fold(c)));
            return ExeName{NameKind::staged, WString(base.substr(0, base.size() - kShaHexLength - 1)), sha};
        }
    }
    // The length check keeps the stem non-empty; ".previous.exe" alone falls through and reads as
    // canonical with stem ".previous".
    if (ends_with_folded(file_name, kPreviousSuffix) && file_name.size() > kPreviousSuffix.size()) {
        return ExeName{NameKind::previous, WString(file_name.substr(0, file_name.size() - kPreviousSuffix.size())), {}};
    }
    // Anything else is canonical: "Game.abc.exe" has the stem "Game.abc".
    return ExeName{NameKind::canonical, WString(base), {}};
}

WString canonical_name(WView stem) { return WString(stem) += kExeSuffix; }

WString staged_name(WView stem, std::string_view sha) { return ((WString(stem) += u'.') += widen(sha)) += kExeSuffix; }

WString previous_name(WView stem) { return WString(stem) += kPreviousSuffix; }

WString failed_name(WView stem, std::string_view sha) {
    return ((WString(stem) += u'.') += widen(sha)) += kFailedSuffix;
}

std::vector<ExeName> staged_among(std::span<const WString> names, WView stem, WView own) {
    std::vector<ExeName> found;
    for (const WString& name : names) {
        // The exe's own file is skipped so that a staged exe never counts itself.
        if (same_name(name, own)) continue;
        std::optional<ExeName> parsed = parse_exe_name(name);
        if (parsed && parsed->kind == NameKind::staged && same_name(parsed->stem, stem)) found.push_back(*parsed);
    }
    return found;
}

std::optional<std::uint32_t> parse_pid(WView text) {
    // Ten digits at most, so the uint64 cannot overflow; "4294967296" still exceeds 32 bits and is
    // refused, and so is 0.
    if (text.empty() || text.size() > 10) return std::nullopt;
    std::uint64_t value = 0;
    for (char16_t c : text) {
        if (c < u'0' || c > u'9') return std::nullopt;
        value = value * 10 + (c - u'0');
    }
    if (value == 0 || value > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

WString decimal_text(std::uint32_t number) { return widen(std::to_string(number)); }

// The fields are separated by blanks; main.cpp passes "-" as old_sha when no canonical exe was
// hashed.
WString event_updated(std::string_view old_sha, std::string_view new_sha) {
    return event("updated " + std::string(old_sha) + " " + std::string(new_sha));
}
WString event_promote_failed(std::string_view sha, std::uint32_t code) {
    return event("promote-failed " + std::string(sha) + " " + std::to_string(code));
}
WString event_start_failed(std::string_view sha, std::uint32_t code) {
    return event("start-failed " + std::string(sha) + " " + std::to_string(code));
}
WString event_staged_damaged(std::string_view sha) { return event("staged-damaged " + std::string(sha)); }
WString event_staged_many() { return event("staged-many"); }
WString event_rolled_back(std::string_view sha, std::uint32_t status) {
    return event("rolled-back " + std::string(sha) + " " + std::to_string(status));
}

StartAction decide_start(const StartFacts& facts) {
    // A promotion variable reaching a canonical exe was not meant for it
    // (left in an environment by hand): it is ignored.
    if (facts.self.kind == NameKind::canonical) return StartAction::check_staged;
    if (facts.promote_pid) return StartAction::promote;
    // A side-named exe with no canonical file beside it and no promotion to wait for takes the
    // canonical name itself.
    if (!facts.canonical_exists) return StartAction::self_heal;
    // Started from a side name by hand, or after a refused promotion by
    // nobody: the exe at the canonical name decides at its own start.
    return StartAction::run;
}

bool promotion_keeps_previous(const ExeName& self, bool canonical_exists) {
    // Only a staged exe replacing an existing one keeps a copy; the previous exe coming back does
    // not.
    return self.kind == NameKind::staged && canonical_exists;
}

PromotionOutcome promotion_outcome(const PromotionFacts& facts) {
    if (facts.self.kind != NameKind::staged) {
        // The previous exe coming back: the failed exe's event goes on even
        // when the name could not be taken back, so the script still learns
        // that build failed.
        PromotionOutcome outcome;
        if (facts.handed_on && !facts.handed_on->empty()) outcome.event = *facts.handed_on;
        return outcome;
    }
    // A staged exe that took the name yields "updated" with the old and new hashes; one that could
    // not yields "promote-failed" with the system code.
    if (!facts.failure) return {true, false, event_updated(facts.old_sha, facts.self.sha)};
    return {false, true, event_promote_failed(facts.self.sha, *facts.failure)};
}

StagedAction decide_staged(std::span<const StagedFile> found) {
    if (found.empty()) return StagedAction::none;
    // With several candidates none is started, since there is no telling which one is meant.
    if (found.size() > 1) return StagedAction::many;
    const StagedFile& only = found.front();
    // No content hash means the file could not be read; it is left where it is.
    if (!only.content_sha) return StagedAction::unread;
    // Contents that do not match the hash in the name count as damaged, and main.cpp deletes the
    // file.
    if (*only.content_sha != only.name.sha) return StagedAction::damaged;
    return StagedAction::start;
}

bool failed_status(const AfterFacts& facts) {
    if (!facts.host.started || !facts.host.exit_known || facts.host.exit_code == 0) return false;
    // The restart code counts as a failure only when it comes again after a restart.
    return facts.host.exit_code != kRestartExitCode || facts.restarted;
}

AfterAction decide_after(const AfterFacts& facts) {
    const HostEnd& host = facts.host;
    if (!host.started) return AfterAction::report;  // not the script's fault: no rollback
    if (!host.exit_known) return AfterAction::report;
    // A restart is granted once; a second restart code goes on to failed_status.
    if (host.exit_code == kRestartExitCode && !facts.restarted) return AfterAction::restart;
    if (!failed_status(facts)) return AfterAction::done;
    // Example: a just-promoted exe whose script exits 1 with the previous copy present is rolled
    // back; without that copy it falls to the staged-name case below.
    if (facts.promoted_now && facts.previous_exists) return AfterAction::roll_back;
    if (facts.from_staged_name) return AfterAction::mark_failed;
    return AfterAction::report;
}

std::vector<WString> environment_with(std::span<const WString> entries, std::span<const EnvChange> changes) {
    std::vector<WString> out;
    for (const WString& entry : entries) {
        const WView name = entry_name(entry);
        const bool changed = std::any_of(changes.begin(), changes.end(),
                                         [&](const EnvChange& change) { return same_name(change.name, name); });
        // An entry is dropped when any change names it, ignoring ASCII case, so a change with no
        // value removes the variable.
        if (!changed) out.push_back(entry);
    }
    for (const EnvChange& change : changes) {
        if (change.value) out.push_back((WString(change.name) += u'=') += *change.value);
    }
    // The stable sort keeps entries of equal name in their order.
    std::stable_sort(out.begin(), out.end(),
                     [](const WString& a, const WString& b) { return name_less(entry_name(a), entry_name(b)); });
    return out;
}

std::u16string environment_block(std::span<const WString> entries) {
    std::u16string block;
    for (const WString& entry : entries) {
        block += entry;
        block.push_back(u'\0');
    }
    // Each entry ends in a NUL and one more NUL ends the block, so an empty list still needs two
    // NULs.
    if (entries.empty()) block.push_back(u'\0');
    block.push_back(u'\0');
    return block;
}

std::string hex_text(std::span<const unsigned char> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        // High nibble first: {0xAB, 0x01} gives "ab01".
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xf]);
    }
    return out;
}

}  // namespace hm
