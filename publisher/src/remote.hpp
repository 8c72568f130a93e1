// `verify --url`: the published store checked the way players' launchers meet
// it, over HTTPS from the live server, with the headers deploy/nginx.conf
// promises.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace hm {

class Progress;

// Time-outs of one request: as long as the launcher waits for a connection,
// and a transfer that receives nothing this long counts as stalled, as the
// launcher's download does.
inline constexpr long kConnectTimeoutSeconds = 20;
inline constexpr long kStallSeconds = 60;
// Requests in flight at once unless --jobs says otherwise.
inline constexpr unsigned kDefaultRemoteJobs = 8;

struct RemoteOptions {
    std::string base_url;                          // https://HOST[:PORT], as given
    std::string ca_file;                           // --cacert; empty: the system's CA store
    std::optional<std::filesystem::path> out_dir;  // the store the server should serve
    unsigned jobs = 0;                             // 0: kDefaultRemoteJobs
    Progress* progress = nullptr;
};

struct RemoteResult {
    int exit_code = 0;
    std::string usage_error;            // kExitUsage
    std::vector<std::string> problems;  // kExitInvalid: each names its URL
    std::string version;
    std::size_t entries = 0;
    std::size_t blobs = 0;
    std::uint64_t bytes = 0;
    long connections = 0;  // TLS connections opened for all requests
};

// The scheme, host and port of an https://HOST[:PORT] URL without a path, or
// empty when `url` is not of that form.
std::string normal_base_url(const std::string& url);

RemoteResult verify_remote(const RemoteOptions& options);

}  // namespace hm
