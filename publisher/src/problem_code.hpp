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
};

// In the order of the enum: the README's table follows it.
inline constexpr ProblemCodeName kProblemCodes[] = {
    {ProblemCode::InvalidUtf8, "invalid-utf8"},
    {ProblemCode::Empty, "empty"},
    {ProblemCode::Blank, "blank"},
    {ProblemCode::TooLong, "too-long"},
    {ProblemCode::LeadingSlash, "leading-slash"},
    {ProblemCode::Colon, "colon"},
    {ProblemCode::DoubleSlash, "double-slash"},
    {ProblemCode::ControlChar, "control-char"},
    {ProblemCode::EmptySegment, "empty-segment"},
    {ProblemCode::DotSegment, "dot-segment"},
    {ProblemCode::TrailingDot, "trailing-dot"},
    {ProblemCode::TrailingSpace, "trailing-space"},
    {ProblemCode::WindowsChar, "windows-char"},
    {ProblemCode::ReservedName, "reserved-name"},
    {ProblemCode::Backslash, "backslash"},
    {ProblemCode::CaseDuplicate, "case-duplicate"},
    {ProblemCode::Symlink, "symlink"},
    {ProblemCode::SpecialFile, "special-file"},
    {ProblemCode::TooLarge, "too-large"},
    {ProblemCode::TooManyFiles, "too-many-files"},
    {ProblemCode::MissingClient, "missing-client"},
    {ProblemCode::ManifestTooLarge, "manifest-too-large"},
    {ProblemCode::GameDir, "game-dir"},
    {ProblemCode::OutDir, "out-dir"},
    {ProblemCode::OutInsideGame, "out-inside-game"},
    {ProblemCode::GameInsideOut, "game-inside-out"},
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
    {ProblemCode::LauncherUnreadable, "launcher-unreadable"},
    {ProblemCode::LauncherSize, "launcher-size"},
    {ProblemCode::LauncherNotStamped, "launcher-not-stamped"},
    {ProblemCode::LauncherWithoutKeys, "launcher-without-keys"},
    {ProblemCode::LauncherOtherHost, "launcher-other-host"},
    {ProblemCode::LauncherWithoutSigningKey, "launcher-without-signing-key"},
    {ProblemCode::LauncherUnsignedRelease, "launcher-unsigned-release"},
    {ProblemCode::LauncherWithoutAuthenticode, "launcher-without-authenticode"},
    {ProblemCode::LauncherMemberInvalid, "launcher-member-invalid"},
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
