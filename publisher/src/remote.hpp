// `verify --url`: the published store checked the way players' launchers meet
// it, over HTTPS from the live server, with the headers deploy/nginx.conf
// promises.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "problems.hpp"

namespace hm {

class Progress;

// Time-outs of one request: as long as the launcher waits for a connection,
// and a transfer that receives nothing this long counts as stalled, as the
// launcher's download does.
inline constexpr long kConnectTimeoutSeconds = 20;
inline constexpr long kStallSeconds = 60;
// Requests in flight at once unless --jobs says otherwise.
inline constexpr unsigned kDefaultRemoteJobs = 8;
// A server certificate that expires sooner than this is worth a warning: it
// leaves two weeks to notice that renewal stopped working.
inline constexpr long kCertificateWarningDays = 14;

struct RemoteOptions {
    std::string base_url;  // https://HOST[:PORT], as given
    // More hosts that serve the same blobs (mirrors): each must serve every
    // blob of the manifest from base_url, as launchers fetch blobs from any of
    // them and the manifest from base_url only.
    std::vector<std::string> blob_urls;
    std::string ca_file;                           // --cacert; empty: the system's CA store
    std::optional<std::filesystem::path> out_dir;  // the store the server should serve
    std::vector<std::string> resolve;              // HOST:PORT:ADDRESS, as curl --resolve
    bool only_added = false;  // with out_dir: only the blobs the current manifest added since the previous one
    unsigned jobs = 0;        // 0: kDefaultRemoteJobs
    Progress* progress = nullptr;
    // With keys: the first host's manifest.json.sig must verify its manifest
    // with one of them, and the release fields are checked as `verify --key`
    // checks them (the serial against the history of out_dir, when given).
    std::vector<std::filesystem::path> keys;
    std::int64_t now = 0;  // seconds since 1970; 0: the clock
};

struct RemoteResult {
    int exit_code = 0;
    std::string usage_error;        // kExitUsage
    std::vector<Problem> problems;  // kExitInvalid, kExitUnreachable: each names its URL
    std::vector<std::string> warnings;
    bool manifest_read = false;  // version and entries are the served manifest's
    std::string version;
    std::size_t entries = 0;
    std::size_t blobs = 0;            // blobs fetched and checked
    std::size_t blobs_skipped = 0;    // with only_added: blobs the previous manifest named too
    std::string certificate_expires;  // the server certificate's end, as "YYYY-MM-DD HH:MM:SS UTC"; empty: unknown
    std::uint64_t bytes = 0;
    std::vector<std::string> hosts;  // base_url, then blob_urls, normalised
    // Hosts where a request found no server at all (kExitUnreachable): the
    // first one means nothing was checked; a blob host, that its blobs were not.
    std::vector<std::string> unreached;
    long connections = 0;            // TLS connections opened for all requests
    std::optional<std::uint64_t> serial;  // the served manifest's
    bool signature_verified = false;      // with keys: one of them verified the served signature
    bool serial_against_history = false;  // with keys and out_dir: the serial was held against the store's history
};

// The scheme, host and port of an https://HOST[:PORT] URL without a path, or
// empty when `url` is not of that form.
std::string normal_base_url(const std::string& url);

// Whether `entry` has the form HOST:PORT:ADDRESS (an IPv4 address, or an IPv6
// one in brackets), as --resolve takes it.
bool is_resolve_entry(const std::string& entry);

RemoteResult verify_remote(const RemoteOptions& options);

}  // namespace hm
