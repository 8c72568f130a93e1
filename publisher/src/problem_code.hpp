// Stable names for what hollowmere-publish refuses (build) and finds wrong
// (verify, verify --url, rollback, release): the `code` of every refusal and
// problem in --json, which scripts group and match on while the texts carry
// paths and versions. A name, once given, keeps its meaning; the README lists
// them all in this order.
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

namespace hm {

enum class ProblemCode {
    // build refuses a path (the launcher's rules, then Windows' naming limits)
    InvalidUtf8,
    Empty,
    Blank,
    TooLong,
    LeadingSlash,
    Colon,
    DoubleSlash,
    ControlChar,
    EmptySegment,
    DotSegment,
    TrailingDot,
    TrailingSpace,
    WindowsChar,
    ReservedName,
    Backslash,
    CaseDuplicate,
    // build refuses a file, a folder or the release as a whole
    Symlink,
    SpecialFile,
    TooLarge,
    TooManyFiles,
    MissingClient,
    ManifestTooLarge,  // also verify and rollback: a manifest the launcher refuses for its length
    GameDir,
    OutDir,
    OutInsideGame,
    GameInsideOut,
    // the store and its manifest
    StoreMissing,
    StoreUnreadable,
    ManifestMissing,
    ManifestInvalid,
    ManifestDiffers,
    KeptManifestInvalid,
    NoEarlierManifest,
    // signed releases
    SignatureMissing,
    SignatureInvalid,
    SignatureDiffers,
    SignatureTooLarge,
    SerialMissing,
    SerialLower,
    ManifestExpired,
    NothingStaged,
    StageOvertaken,
    StageMismatch,
    // the launcher exe a release names (build --launcher; release for the signing key)
    LauncherUnreadable,
    LauncherSize,
    LauncherNotStamped,
    LauncherWithoutKeys,
    LauncherOtherHost,
    LauncherWithoutSigningKey,
    LauncherNewKeyUnproven,
    LauncherUnsignedRelease,
    LauncherWithoutAuthenticode,
    LauncherMemberInvalid,
    // blobs, in the store or served
    BlobMissing,
    BlobNotAFile,
    BlobWrongLength,
    BlobWrongSha256,
    BlobUnreadable,
    WebUserCannotRead,
    // the live server
    ServerUnreachable,
    CertificateWrongName,
    CertificateRefused,
    TlsHandshakeFailed,
    TransferStalled,
    TransferFailed,
    HttpStatus,
    WrongContentType,
    WrongCacheControl,
};

struct ProblemCodeName {
    ProblemCode code;
    std::string_view name;
    bool build_refuses = false;  // a rule build refuses with (its --help lists these)
};

// In the order of the enum: the README's table follows it.
inline constexpr ProblemCodeName kProblemCodes[] = {
    {ProblemCode::InvalidUtf8, "invalid-utf8", true},
    {ProblemCode::Empty, "empty", true},
    {ProblemCode::Blank, "blank", true},
    {ProblemCode::TooLong, "too-long", true},
    {ProblemCode::LeadingSlash, "leading-slash", true},
    {ProblemCode::Colon, "colon", true},
    {ProblemCode::DoubleSlash, "double-slash", true},
    {ProblemCode::ControlChar, "control-char", true},
    {ProblemCode::EmptySegment, "empty-segment", true},
    {ProblemCode::DotSegment, "dot-segment", true},
    {ProblemCode::TrailingDot, "trailing-dot", true},
    {ProblemCode::TrailingSpace, "trailing-space", true},
    {ProblemCode::WindowsChar, "windows-char", true},
    {ProblemCode::ReservedName, "reserved-name", true},
    {ProblemCode::Backslash, "backslash", true},
    {ProblemCode::CaseDuplicate, "case-duplicate", true},
    {ProblemCode::Symlink, "symlink", true},
    {ProblemCode::SpecialFile, "special-file", true},
    {ProblemCode::TooLarge, "too-large", true},
    {ProblemCode::TooManyFiles, "too-many-files", true},
    {ProblemCode::MissingClient, "missing-client", true},
    {ProblemCode::ManifestTooLarge, "manifest-too-large", true},
    {ProblemCode::GameDir, "game-dir", true},
    {ProblemCode::OutDir, "out-dir", true},
    {ProblemCode::OutInsideGame, "out-inside-game", true},
    {ProblemCode::GameInsideOut, "game-inside-out", true},
    {ProblemCode::StoreMissing, "store-missing"},
    {ProblemCode::StoreUnreadable, "store-unreadable"},
    {ProblemCode::ManifestMissing, "manifest-missing"},
    {ProblemCode::ManifestInvalid, "manifest-invalid"},
    {ProblemCode::ManifestDiffers, "manifest-differs"},
    {ProblemCode::KeptManifestInvalid, "kept-manifest-invalid"},
    {ProblemCode::NoEarlierManifest, "no-earlier-manifest"},
    {ProblemCode::SignatureMissing, "signature-missing"},
    {ProblemCode::SignatureInvalid, "signature-invalid"},
    {ProblemCode::SignatureDiffers, "signature-differs"},
    {ProblemCode::SignatureTooLarge, "signature-too-large"},
    {ProblemCode::SerialMissing, "serial-missing"},
    {ProblemCode::SerialLower, "serial-lower"},
    {ProblemCode::ManifestExpired, "manifest-expired"},
    {ProblemCode::NothingStaged, "nothing-staged"},
    {ProblemCode::StageOvertaken, "stage-overtaken"},
    {ProblemCode::StageMismatch, "stage-mismatch"},
    {ProblemCode::LauncherUnreadable, "launcher-unreadable", true},
    {ProblemCode::LauncherSize, "launcher-size", true},
    {ProblemCode::LauncherNotStamped, "launcher-not-stamped", true},
    {ProblemCode::LauncherWithoutKeys, "launcher-without-keys", true},
    {ProblemCode::LauncherOtherHost, "launcher-other-host", true},
    {ProblemCode::LauncherWithoutSigningKey, "launcher-without-signing-key", true},
    {ProblemCode::LauncherNewKeyUnproven, "launcher-new-key-unproven", true},
    {ProblemCode::LauncherUnsignedRelease, "launcher-unsigned-release", true},
    {ProblemCode::LauncherWithoutAuthenticode, "launcher-without-authenticode", true},
    {ProblemCode::LauncherMemberInvalid, "launcher-member-invalid", true},
    {ProblemCode::BlobMissing, "blob-missing"},
    {ProblemCode::BlobNotAFile, "blob-not-a-file"},
    {ProblemCode::BlobWrongLength, "blob-wrong-length"},
    {ProblemCode::BlobWrongSha256, "blob-wrong-sha256"},
    {ProblemCode::BlobUnreadable, "blob-unreadable"},
    {ProblemCode::WebUserCannotRead, "web-user-cannot-read"},
    {ProblemCode::ServerUnreachable, "server-unreachable"},
    {ProblemCode::CertificateWrongName, "certificate-wrong-name"},
    {ProblemCode::CertificateRefused, "certificate-refused"},
    {ProblemCode::TlsHandshakeFailed, "tls-handshake-failed"},
    {ProblemCode::TransferStalled, "transfer-stalled"},
    {ProblemCode::TransferFailed, "transfer-failed"},
    {ProblemCode::HttpStatus, "http-status"},
    {ProblemCode::WrongContentType, "wrong-content-type"},
    {ProblemCode::WrongCacheControl, "wrong-cache-control"},
};

// The table holds each code once, at its own place, so a lookup is an index.
inline constexpr bool problem_codes_in_order() {
    for (std::size_t i = 0; i < std::size(kProblemCodes); ++i)
        if (static_cast<std::size_t>(kProblemCodes[i].code) != i) return false;
    return std::size(kProblemCodes) == static_cast<std::size_t>(ProblemCode::WrongCacheControl) + 1;
}
static_assert(problem_codes_in_order(), "kProblemCodes lists every ProblemCode once, in the enum's order");

inline constexpr std::string_view code_name(ProblemCode code) {
    return kProblemCodes[static_cast<std::size_t>(code)].name;
}

// Whether `name` is one of the codes above.
inline constexpr bool is_problem_code(std::string_view name) {
    for (const auto& c : kProblemCodes)
        if (c.name == name) return true;
    return false;
}

}  // namespace hm
