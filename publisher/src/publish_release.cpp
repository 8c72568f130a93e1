// release: the staged manifest put live with the signature made offline.
#include "publish.hpp"

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <unistd.h>
#include <utility>

#include "launcher_exe.hpp"
#include "ledger.hpp"
#include "manifest.hpp"
#include "parallel.hpp"
#include "publish_shared.hpp"
#include "sha256.hpp"

namespace hm {

namespace {

// Builds the refusal for a signature over a superseded stage. For example, serial 7, version "2.1"
// and a later staged serial 8 give "...overtaken by serial 8 (staged): stage and sign again"; the
// later record's `staged` flag picks "(staged)" or "(published)".
std::string overtaken_text(std::uint64_t serial, const std::string& version, const SerialRecord& later) {
    return "signs the release staged as serial " + std::to_string(serial) + " (version " + version +
           "), overtaken by serial " + std::to_string(later.serial) + (later.staged ? " (staged)" : " (published)") +
           ": stage and sign again";
}

// What `signature` signs among the stages a later serial overtook, by the
// digest the serial record keeps of each; none when it signs none of them.
std::optional<std::string> overtaken_stage(const SerialLedger& ledger, const std::vector<Pkey>& keys,
                                           const std::string& signature) {
    // Walks the ledger from its last record back, so the last matching record in the ledger is the
    // one named.
    for (auto it = ledger.records.rbegin(); it != ledger.records.rend(); ++it) {
        // Only stages that never went live count; a record that went live was published, not
        // overtaken.
        if (!it->staged || it->live) continue;
        // A record with no later one is skipped here; the signature over the current stage is
        // judged by `verifying_key` in `release_staged` instead.
        const SerialRecord* later = ledger.after(it->serial);
        if (!later) continue;
        for (const auto& key : keys)
            if (verify_digest(key.get(), it->sha256, signature)) return overtaken_text(it->serial, it->version, *later);
    }
    return std::nullopt;
}

}  // namespace

// Reads the offline signature, checks it against the staged manifest under the store lock, and
// collects every problem before refusing. Only a release with no problems is recorded in the
// ledger, put live and unstaged.
ReleaseResult release_staged(const ReleaseOptions& options) {
    ReleaseResult result;
    // A `jobs` of 0 means `default_jobs()`.
    const unsigned jobs = options.jobs ? options.jobs : default_jobs();
    auto [invalid, io_failure] = early_ends(result);
    std::string key_error;
    const std::vector<Pkey> keys = load_public_keys(options.keys, key_error);
    // A key that failed to load and an empty key list are both usage errors; with no error text,
    // the message asks for `--key`.
    if (!key_error.empty() || keys.empty()) {
        result.exit_code = kExitUsage;
        result.usage_error = keys.empty() && key_error.empty() ? "release needs --key PUBLIC.pem" : key_error;
        return result;
    }
    std::string signature;
    {
        // Wherever the operator copied it back to, it is read as a file of its own.
        Fd fd(::open(options.signature.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.valid()) return io_failure({"cannot open", options.signature.string(), errno});
        // One byte beyond the limit, so an oversized file is caught by filling the buffer rather
        // than by its size on disk.
        char buf[kMaxSignatureBytes + 1];
        std::size_t got = 0;
        for (;;) {
            const ssize_t n = ::read(fd.get(), buf + got, sizeof buf - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return io_failure({"cannot read", options.signature.string(), errno});
            // The loop stops at end of file or a full buffer, and short reads continue. A file of
            // exactly `kMaxSignatureBytes` bytes ends at EOF and passes; one byte more fills `buf`
            // and is refused below.
            if (n == 0 || (got += static_cast<std::size_t>(n)) == sizeof buf) break;
        }
        if (got > kMaxSignatureBytes)
            return invalid(ProblemCode::SignatureTooLarge, options.signature.string() + ": larger than " +
                                                               std::to_string(kMaxSignatureBytes) +
                                                               " bytes; no signature");
        signature.assign(buf, got);
    }

    Store store;
    if (auto e = store.open(options.out_dir, false)) {
        // A missing store is an invalid request; any other open failure is an I/O failure.
        if (e->err == ENOENT || e->err == ENOTDIR)
            return invalid(ProblemCode::StoreMissing, "no store: " + e->message());
        return io_failure(std::move(*e));
    }
    if (auto e = store.lock()) return io_failure(std::move(*e));
    SerialLedger ledger;
    if (auto e = load_ledger(store, ledger)) return io_failure(std::move(*e));
    IoError read_error;
    bool rollback = false;
    // ENOENT means nothing is staged and is not an I/O failure. `rollback` says which staged file
    // was read, and `staged_path(rollback)` names it later.
    const auto text = store.read_staged(read_error, rollback);
    if (!text && read_error.err != ENOENT) return io_failure(std::move(read_error));
    // `signer` is an index into `keys` and is used below to check the launcher's pinned keys.
    const auto signer = text ? verifying_key(keys, *text, signature) : std::nullopt;
    // Diagnosis order: first a signature over an overtaken stage, then an empty stage, then a
    // plain mismatch.
    if (!signer) {
        // A signature of a stage that a later serial overtook is named so, not
        // as a signature of nothing.
        if (auto why = overtaken_stage(ledger, keys, signature))
            return invalid(ProblemCode::StageOvertaken, options.signature.string() + ": " + *why);
        if (!text)
            return invalid(ProblemCode::NothingStaged, "nothing is staged in " + store.launcher_dir().string() +
                                                           " (build --stage or rollback --stage writes it)");
        return invalid(ProblemCode::SignatureInvalid, options.signature.string() + ": does not verify " +
                                                          store.staged_path(rollback).filename().string() + " with " +
                                                          (keys.size() == 1 ? "the key given" : "any key given") +
                                                          " (signed another manifest, or with another key?)");
    }
    const std::string staged_name = store.staged_path(rollback).filename().string();
    const ManifestReading manifest = read_manifest(*text);
    result.version = manifest.version;
    result.entries = manifest.entries.size();
    // Problems are gathered rather than returned at once, so one run reports all of them.
    for (const auto& p : manifest.problems) result.problems.push_back({ProblemCode::ManifestInvalid, staged_name, p, ""});
    // A launcher that does not pin the key that signed its own release would
    // take this release and refuse every later one.
    if (manifest.launcher)
        if (auto why = launcher_misses_signer(*manifest.launcher, keys[*signer].get()))
            result.problems.push_back({ProblemCode::LauncherWithoutSigningKey, staged_name, *why, ""});
    std::uint64_t highest = 0;
    if (auto e = highest_serial(store, highest)) return io_failure(std::move(*e));
    const std::string digest = sha256_hex(*text);
    // Null when the manifest has no serial or the ledger has no record of it; the record is
    // appended later.
    SerialRecord* record = manifest.serial ? ledger.find(*manifest.serial) : nullptr;
    // Only the first failing case applies, and `result.serial` is set only when none does. For
    // example, with `highest` at 12, serial 12 is overtaken; serial 13 whose record holds another
    // digest is a mismatch; serial 13 with a serial-14 record after it is overtaken; otherwise 13
    // is taken.
    if (!manifest.serial) {
        result.problems.push_back({ProblemCode::SerialMissing, staged_name, "no 'serial'", ""});
    } else if (*manifest.serial <= highest) {
        result.problems.push_back({ProblemCode::StageOvertaken, staged_name,
                                   "serial " + std::to_string(*manifest.serial) + " is not above " +
                                       std::to_string(highest) +
                                       ", published since it was staged: stage and sign again",
                                   ""});
    } else if (record && record->sha256 != digest) {
        result.problems.push_back({ProblemCode::StageMismatch, staged_name,
                                   "is not the manifest staged as serial " + std::to_string(*manifest.serial) +
                                       " (the store's serial record names other bytes): stage and sign again",
                                   ""});
    } else if (const SerialRecord* later = ledger.after(*manifest.serial)) {
        result.problems.push_back(
            {ProblemCode::StageOvertaken, staged_name, overtaken_text(*manifest.serial, manifest.version, *later), ""});
    } else {
        result.serial = *manifest.serial;
    }
    // Launchers with keys refuse an expired release; it must not go live.
    ReleaseFindings expiry = check_expiry(manifest, options.now ? options.now : clock_seconds());
    for (auto& p : expiry.problems) {
        // Expiry problems are reported against the staged file's name.
        p.subject = staged_name;
        result.problems.push_back(std::move(p));
    }
    result.warnings = std::move(expiry.warnings);
    std::map<BlobKey, std::string> wanted;
    for (auto& p : check_blobs(store, blob_entries(manifest), jobs, options.progress, wanted))
        result.problems.push_back(std::move(p));
    result.blobs = wanted.size();
    // Any problem returns before the ledger or the store is written.
    if (!result.problems.empty()) {
        result.exit_code = kExitInvalid;
        return result;
    }
    // Recorded as live and signed before it is: the store signs from now on.
    if (!record) {
        // Staged before the store kept its serial record.
        ledger.records.push_back({result.serial, digest, manifest.version, true, false, false});
        record = &ledger.records.back();
    }
    record->live = record->is_signed = true;
    if (auto e = save_ledger(store, ledger)) return io_failure(std::move(*e));
    if (auto e = put_live(store, *text, manifest.version, result.serial, &signature, rollback, result.kept_as)) {
        // If `put_live` fails, the flags are undone and the ledger saved again. That save's own
        // error is dropped and the `put_live` error is returned.
        record->live = record->is_signed = false;
        save_ledger(store, ledger);
        return io_failure(std::move(*e));
    }
    // The stage is removed only after the release is live, so a failure before this point leaves
    // it to be released again.
    if (auto e = store.remove_staged()) return io_failure(std::move(*e));
    return result;
}

}  // namespace hm
