/*
 * Works out the next serial from everything the store has handed out, stamps, signs and records
 * each release, and judges a manifest's signature, serial and expiry. The store's serial ledger is
 * the shared state: issue_release spends a serial there before it stages a manifest or puts one
 * live, so even a failed publication leaves its serial used. put_live keeps a rollback copy first
 * and only then replaces the served manifest. The verify helpers (signature_problem,
 * check_release_fields, check_expiry) read nothing from the store, so they can judge a manifest
 * fetched from a live server as well.
 */
#include "release.hpp"

#include <cerrno>
#include <ctime>

#include "ledger.hpp"
#include "sha256.hpp"

namespace hm {

// Seconds since 1970 from the wall clock; callers take it only when their options leave `now` at
// 0.
std::int64_t clock_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Checks run in this order and only the first clash is reported: --stage with --sign-key and
// --unsigned together gets the --stage message. Days must fall in 1..kMaxExpiresDays inclusive.
std::string check_issue_options(const IssueOptions& options) {
    if (options.stage && !options.sign_key.empty())
        return "--stage and --sign-key do not go together: a staged manifest is signed offline (sign, then release)";
    if (options.unsigned_release && (options.stage || !options.sign_key.empty()))
        return "--unsigned does not go with --sign-key or --stage";
    if (options.expires_days && (*options.expires_days < 1 || *options.expires_days > kMaxExpiresDays))
        return "--expires-in takes a whole number of days from 1 to " + std::to_string(kMaxExpiresDays);
    return {};
}

// A null key with `error` still empty means no key was asked for. A null key with `error` set
// means the file could not be used, so callers must test `error`, not the key.
Pkey load_issue_key(const IssueOptions& options, std::string& error) {
    if (options.sign_key.empty()) return nullptr;
    KeyReading r = load_private_key(options.sign_key);
    if (!r.key) error = "--sign-key: " + r.error;
    return std::move(r.key);
}

// A read failure other than ENOENT is returned at once. A signature that is merely absent falls
// back to the ledger, which remembers whether the last live release was signed.
std::optional<IoError> store_signs(const Store& store, bool& signs) {
    IoError err;
    signs = store.read_signature(err).has_value();
    if (!signs && err.err != ENOENT) return err;
    if (signs) return std::nullopt;
    SerialLedger ledger;
    if (auto e = load_ledger(store, ledger)) return e;
    signs = ledger.signs();
    return std::nullopt;
}

// Giving --stage, --sign-key or --unsigned is taken as an explicit choice, so nothing is checked.
// Store failures come back as the IoError; a refusal comes back only as non-empty `usage`.
std::optional<IoError> check_signing_kept(const Store& store, const IssueOptions& options, std::string& usage) {
    usage.clear();
    if (options.stage || !options.sign_key.empty() || options.unsigned_release) return std::nullopt;
    bool signs = false;
    if (auto e = store_signs(store, signs)) return e;
    if (signs)
        usage = "the live release is signed, and launchers built with keys refuse an unsigned one: give "
                "--sign-key PRIVATE.pem or --stage (then sign and release), or --unsigned to publish unsigned "
                "releases from now on";
    return std::nullopt;
}

std::string release_content(const ManifestReading& reading) { return render_release_content(reading); }

// A store with no served manifest (ENOENT) is not an error, and manifests without a serial add
// nothing, so an empty store yields 0. A listing error is returned only after the names that came
// back have been read.
std::optional<IoError> highest_serial(const Store& store, std::uint64_t& highest) {
    highest = 0;
    IoError read_error;
    if (const auto current = store.read_manifest_text(read_error)) {
        if (const auto serial = read_manifest(*current).serial) highest = std::max(highest, *serial);
    } else if (read_error.err != ENOENT) {
        return read_error;
    }
    std::optional<IoError> list_error;
    for (const auto& name : store.kept_manifests(list_error)) {
        IoError e;
        const auto text = store.read_kept_manifest(name, e);
        if (!text) return e;
        if (const auto serial = read_manifest(*text).serial) highest = std::max(highest, *serial);
    }
    if (list_error) return list_error;
    return std::nullopt;
}

std::optional<IoError> put_live(const Store& store, const std::string& text, std::string_view version,
                                std::uint64_t serial, const std::string* signature, bool rollback,
                                std::string& kept_as) {
    kept_as.clear();
    // A copy for rollback first, so that every manifest ever served is kept,
    // a re-issue or a re-signed one too: prune tells the live one by its bytes.
    if (auto e = store.keep_manifest(text, version, serial, rollback, kept_as)) return e;
    // If going live fails, the copy just kept is removed. Otherwise prune and rollback would take
    // a manifest that was never served for one that was.
    if (auto e = store.put_manifest(text, signature)) {
        store.remove_kept_manifest(kept_as);
        kept_as.clear();
        return e;
    }
    return std::nullopt;
}

// The maximum of four sources: for example served 7, kept 9, ledger 11, staged 10 gives 11, and
// next_stamp then hands out 12.
std::optional<IoError> highest_issued(const Store& store, std::uint64_t& highest) {
    if (auto e = highest_serial(store, highest)) return e;
    SerialLedger ledger;
    if (auto e = load_ledger(store, ledger)) return e;
    highest = std::max(highest, ledger.highest());
    // A stage written before the store kept its serial record still holds one.
    IoError err;
    bool rollback = false;
    if (const auto staged = store.read_staged(err, rollback)) {
        if (const auto serial = read_manifest(*staged).serial) highest = std::max(highest, *serial);
    } else if (err.err != ENOENT) {
        return err;
    }
    return std::nullopt;
}

namespace {

// The serial and expiry time of the next release into `store` (none: a new store).
std::optional<IoError> next_stamp(const Store* store, const IssueOptions& options, ReleaseStamp& stamp) {
    std::uint64_t highest = 0;
    if (store)
        if (auto e = highest_issued(*store, highest)) return e;
    // Leaves room for the +1 below, so the next serial never passes kMaxSerial.
    if (highest >= kMaxSerial)
        return IoError{"no serial is left above " + std::to_string(highest) + " in", store->launcher_dir().string(), 0};
    stamp.serial = highest + 1;
    if (options.expires_days) {
        const std::int64_t now = options.now ? options.now : clock_seconds();
        // With now 1,000,000 and 30 days, expiry is 1,000,000 + 30 × 86,400 = 3,592,000 seconds,
        // written as UTC text.
        stamp.expires = format_utc_time(now + static_cast<std::int64_t>(*options.expires_days) * 86400);
    }
    return std::nullopt;
}

}  // namespace

// Takes the serial and expiry from the same next_stamp that issue_release uses, so a dry run
// predicts the real serial. kept_as stays empty because nothing is written.
std::optional<IoError> plan_release(const Store* store, const IssueOptions& options, bool have_key, Issued& issued) {
    ReleaseStamp stamp;
    if (auto e = next_stamp(store, options, stamp)) return e;
    issued.serial = stamp.serial;
    issued.expires = stamp.expires;
    issued.staged = options.stage;
    if (store && options.stage) issued.staged_path = store->staged_path(false);
    issued.is_signed = have_key && !options.stage;
    return std::nullopt;
}

std::optional<IoError> issue_release(const Store& store, std::string_view version,
                                     const std::vector<ManifestEntry>& entries, const IssueOptions& options,
                                     EVP_PKEY* key, bool rollback, Issued& issued,
                                     const std::optional<LauncherMember>& launcher) {
    ReleaseStamp stamp;
    if (auto e = next_stamp(&store, options, stamp)) return e;
    issued.serial = stamp.serial;
    issued.expires = stamp.expires;
    const std::string text = render_manifest(version, entries, stamp, launcher);
    std::string signature;
    // A staged manifest stays unsigned even when a key is given: it is signed offline later.
    if (key && !options.stage) {
        signature = sign_bytes(key, text);
        issued.is_signed = true;
    }
    // The serial is spent before the manifest leaves this function: whatever
    // becomes of this one, no other manifest carries it.
    SerialLedger ledger;
    if (auto e = load_ledger(store, ledger)) return e;
    // The record stores the serial, the SHA-256 of the exact text, the version, whether it was
    // staged, whether it went live (assumed true until put_live fails) and whether it was signed.
    ledger.records.push_back({stamp.serial, sha256_hex(text), std::string(version), options.stage, !options.stage,
                              issued.is_signed});
    // The serial counts as spent only once this save succeeds; if saving fails, nothing is staged
    // or put live.
    if (auto e = save_ledger(store, ledger)) return e;
    if (options.stage) {
        issued.staged = true;
        issued.staged_path = store.staged_path(rollback);
        // Staging leaves the served manifest and its signature untouched.
        return store.put_staged(text, rollback);
    }
    if (auto e = put_live(store, text, version, stamp.serial, issued.is_signed ? &signature : nullptr, rollback,
                          issued.kept_as)) {
        // It never went live: the serial stays spent, the store's signing as it was.
        ledger.records.back().live = false;
        // The put_live error is what gets returned, whatever this second save does.
        save_ledger(store, ledger);
        return e;
    }
    // A build or rollback that goes live replaces whatever waited for a
    // signature; the serial record tells `release` it was overtaken.
    return store.remove_staged();
}

// Keys are tried in order and the first one that verifies wins. An empty key list always gives
// none.
std::optional<std::size_t> verifying_key(const std::vector<Pkey>& keys, std::string_view text,
                                         std::string_view signature) {
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (verify_bytes(keys[i].get(), text, signature)) return i;
    return std::nullopt;
}

// All or nothing: the first unusable path sets `error` and returns no keys. An empty `paths` gives
// no keys and leaves `error` untouched.
std::vector<Pkey> load_public_keys(const std::vector<std::filesystem::path>& paths, std::string& error) {
    std::vector<Pkey> keys;
    for (const auto& path : paths) {
        KeyReading r = load_public_key(path);
        if (!r.key) {
            error = "--key: " + r.error;
            return {};
        }
        keys.push_back(std::move(r.key));
    }
    return keys;
}

std::optional<Problem> signature_problem(const std::vector<Pkey>& keys, std::string_view text,
                                         const std::optional<std::string>& signature) {
    // A missing signature is a problem however many keys were given.
    if (!signature)
        return Problem{ProblemCode::SignatureMissing, "", "missing; launchers with pinned keys refuse the manifest",
                       ""};
    // The wording below picks "the key given" only when exactly one key was passed.
    if (verifying_key(keys, text, *signature)) return std::nullopt;
    return Problem{ProblemCode::SignatureInvalid, "",
                   "does not verify the manifest with " +
                       std::string(keys.size() == 1 ? "the key given" : "any key given") +
                       "; launchers with pinned keys refuse it",
                   ""};
}

ReleaseFindings check_expiry(const ManifestReading& reading, std::int64_t now) {
    ReleaseFindings f;
    if (reading.expires) {
        const std::string when = format_utc_time(*reading.expires);
        // Equal counts as expired. With now 0, an expiry of 1,209,600 (14 × 86,400) is only a
        // warning, 1,209,601 gives nothing, and 0 is a problem. A manifest without `expires` gets
        // no findings at all.
        if (*reading.expires <= now)
            f.problems.push_back({ProblemCode::ManifestExpired, "",
                                  "expired at " + when + "; launchers with pinned keys refuse it (publish again)", ""});
        else if (*reading.expires - now <= kExpiryWarningDays * 86400)
            f.warnings.push_back("manifest expires at " + when + ", within " + std::to_string(kExpiryWarningDays) +
                                 " days: publish (and sign) it again before then");
    }
    return f;
}

ReleaseFindings check_release_fields(const ManifestReading& reading, std::optional<std::uint64_t> highest,
                                     std::int64_t now) {
    ReleaseFindings f;
    if (!reading.serial) {
        f.problems.push_back({ProblemCode::SerialMissing, "", "no 'serial'; launchers with pinned keys refuse it", ""});
    } else if (highest && *reading.serial < *highest) {
        f.problems.push_back({ProblemCode::SerialLower, "",
                              "serial " + std::to_string(*reading.serial) + " is lower than " +
                                  std::to_string(*highest) +
                                  ", the highest this store has published; players who accepted that one refuse it "
                                  "(publish or roll back to issue a new serial)",
                              ""});
    }
    ReleaseFindings expiry = check_expiry(reading, now);
    for (auto& p : expiry.problems) f.problems.push_back(std::move(p));
    // Expiry is the only source of warnings, so its list replaces f's empty one.
    f.warnings = std::move(expiry.warnings);
    return f;
}

}  // namespace hm
