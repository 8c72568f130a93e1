#include "remote.hpp"

#include <algorithm>
#include <cerrno>
#include <curl/curl.h>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <unordered_map>

#include "exit_code.hpp"
#include "limits.hpp"
#include "manifest.hpp"
#include "progress.hpp"
#include "sha256.hpp"
#include "store.hpp"

namespace hm {

namespace {

// What deploy/nginx.conf sends, and so what the launcher and caches between
// it and the server rely on.
constexpr std::string_view kManifestType = "application/json";
constexpr std::string_view kManifestCharset = "utf-8";
constexpr std::string_view kManifestCaching = "no-cache";
constexpr std::string_view kBlobType = "application/octet-stream";
constexpr std::string_view kBlobCaching = "immutable";
constexpr long kMaxRedirects = 10;

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// The comma- or semicolon-separated parts of a header value, trimmed and in lower case.
std::vector<std::string> header_parts(std::string_view value, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const auto cut = value.find(separator, start);
        parts.push_back(ascii_lower(trim(value.substr(start, cut - start))));
        if (cut == std::string_view::npos) break;
        start = cut + 1;
    }
    return parts;
}

bool has_token(std::string_view value, std::string_view token) {
    const auto parts = header_parts(value, ',');
    return std::find(parts.begin(), parts.end(), token) != parts.end();
}

struct CurlGlobal {
    CurlGlobal() {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("libcurl failed to start");
    }
    ~CurlGlobal() { curl_global_cleanup(); }
};

using EasyHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using MultiHandle = std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// One GET and what came back.
struct Transfer {
    std::string url;
    std::uint64_t limit = 0;  // body bytes accepted at most
    bool keep_body = false;   // the manifest is kept, blobs are only hashed
    bool ask_fresh = false;   // Cache-Control: no-cache, as the launcher asks for the manifest
    Progress* progress = nullptr;

    EasyHandle easy{nullptr, curl_easy_cleanup};
    char error[CURL_ERROR_SIZE] = {};
    std::string content_type, cache_control;
    std::string body;
    Sha256 hasher;
    std::uint64_t received = 0;
    bool over_limit = false;

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
        auto& t = *static_cast<Transfer*>(self);
        const std::string_view line(data, size * count);
        if (line.rfind("HTTP/", 0) == 0) {
            // A new response (after a redirect): only the last one counts.
            t.content_type.clear();
            t.cache_control.clear();
        } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
            const std::string name = ascii_lower(trim(line.substr(0, colon)));
            const std::string value = trim(line.substr(colon + 1));
            if (name == "content-type") t.content_type = value;
            if (name == "cache-control") t.cache_control += (t.cache_control.empty() ? "" : ", ") + value;
        }
        return size * count;
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
        auto& t = *static_cast<Transfer*>(self);
        const std::size_t n = size * count;
        if (t.received + n > t.limit) {
            t.over_limit = true;
            return CURL_WRITEFUNC_ERROR;
        }
        t.received += n;
        if (t.keep_body)
            t.body.append(data, n);
        else
            t.hasher.update(data, n);
        if (t.progress) t.progress->advance(0, n);
        return n;
    }
};

class Client {
public:
    Client(const RemoteOptions& options, unsigned jobs) : options_(options), jobs_(jobs) {
        if (!multi_) throw std::runtime_error("libcurl: cannot create a transfer set");
        // Players' launchers speak HTTP/1.1, one request per connection at a time.
        curl_multi_setopt(multi_.get(), CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
        curl_multi_setopt(multi_.get(), CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(jobs_));
        curl_slist* list = curl_slist_append(nullptr, "Cache-Control: no-cache");
        if (!list) throw std::bad_alloc();
        no_cache_.reset(list);
    }

    long connections() const { return connections_; }

    // Runs every request with at most `jobs` in flight, over connections kept
    // open between them; `done` sees each finished transfer and its result.
    void run(std::size_t count, const std::function<std::unique_ptr<Transfer>(std::size_t)>& make,
             const std::function<void(std::size_t, Transfer&, CURLcode)>& done) {
        std::unordered_map<CURL*, std::pair<std::size_t, std::unique_ptr<Transfer>>> active;
        std::size_t next = 0;
        for (;;) {
            while (active.size() < jobs_ && next < count) {
                auto t = make(next);
                start(*t);
                CURL* key = t->easy.get();
                active.emplace(key, std::make_pair(next++, std::move(t)));
            }
            if (active.empty()) return;
            int running = 0;
            if (const CURLMcode mc = curl_multi_perform(multi_.get(), &running); mc != CURLM_OK)
                throw std::runtime_error(std::string("libcurl: ") + curl_multi_strerror(mc));
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
                if (msg->msg != CURLMSG_DONE) continue;
                const auto it = active.find(msg->easy_handle);
                if (it == active.end()) continue;
                Transfer& t = *it->second.second;
                long opened = 0;
                curl_easy_getinfo(t.easy.get(), CURLINFO_NUM_CONNECTS, &opened);
                connections_ += opened;
                curl_multi_remove_handle(multi_.get(), t.easy.get());
                done(it->second.first, t, msg->data.result);
                active.erase(it);
            }
            if (running > 0) curl_multi_poll(multi_.get(), nullptr, 0, 1000, nullptr);
        }
    }

private:
    void start(Transfer& t) {
        t.easy.reset(curl_easy_init());
        CURL* e = t.easy.get();
        if (!e) throw std::runtime_error("libcurl: cannot create a transfer");
        curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
        // TLS 1.2 exactly: the launcher on Windows PowerShell 5.1 offers nothing else.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wconversion"  // libcurl's version constants live in an unnamed enum
        curl_easy_setopt(e, CURLOPT_SSLVERSION, long{CURL_SSLVERSION_TLSv1_2} | long{CURL_SSLVERSION_MAX_TLSv1_2});
#pragma GCC diagnostic pop
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        if (!options_.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options_.ca_file.c_str());
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_USERAGENT, "hollowmere-publish");
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
        // The launcher asks for the manifest this way, so a cache must revalidate it.
        if (t.ask_fresh) curl_easy_setopt(e, CURLOPT_HTTPHEADER, no_cache_.get());
        if (const CURLMcode mc = curl_multi_add_handle(multi_.get(), e); mc != CURLM_OK)
            throw std::runtime_error(std::string("libcurl: ") + curl_multi_strerror(mc));
    }

    const RemoteOptions& options_;
    unsigned jobs_;
    MultiHandle multi_{curl_multi_init(), curl_multi_cleanup};
    HeaderList no_cache_{nullptr, curl_slist_free_all};
    long connections_ = 0;
};

// The problems of a finished transfer that are not about its body's content.
void check_response(Transfer& t, CURLcode result, std::string_view what, std::vector<std::string>& problems) {
    if (result != CURLE_OK) {
        if (t.over_limit)
            problems.push_back(t.url + ": longer than " + std::string(what));
        else
            problems.push_back(t.url + ": " + (t.error[0] ? t.error : curl_easy_strerror(result)));
        return;
    }
    long status = 0;
    curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299)
        problems.push_back(t.url + ": status " + std::to_string(status) + " (players' downloads fail)");
}

}  // namespace

std::string normal_base_url(const std::string& url) {
    constexpr std::string_view scheme = "https://";
    if (url.size() <= scheme.size() || ascii_lower(url.substr(0, scheme.size())) != scheme) return {};
    std::string rest = url.substr(scheme.size());
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    const auto colon = rest.find(':');
    const std::string host = rest.substr(0, colon);
    if (host.empty() || host.front() == '.' || host.front() == '-' ||
        host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") != std::string::npos)
        return {};
    if (colon != std::string::npos) {
        const std::string port = rest.substr(colon + 1);
        if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
            std::stoul(port) == 0 || std::stoul(port) > 65535)
            return {};
    }
    return "https://" + rest;
}

RemoteResult verify_remote(const RemoteOptions& options) {
    RemoteResult result;
    const std::string base = normal_base_url(options.base_url);
    if (base.empty()) {
        result.exit_code = kExitUsage;
        result.usage_error = "--url takes https://HOST or https://HOST:PORT, without a path";
        return result;
    }
    std::optional<std::string> local_manifest;
    if (options.out_dir) {
        Store store;
        if (auto e = store.open(*options.out_dir, false)) {
            result.exit_code = e->err == ENOENT || e->err == ENOTDIR ? kExitInvalid : kExitIo;
            result.problems.push_back("no store: " + e->message());
            return result;
        }
        IoError err;
        local_manifest = store.read_manifest_text(err);
        if (!local_manifest) {
            result.exit_code = err.err == ENOENT ? kExitInvalid : kExitIo;
            result.problems.push_back("no manifest: " + err.message());
            return result;
        }
    }

    static CurlGlobal curl;
    const unsigned jobs = options.jobs ? options.jobs : kDefaultRemoteJobs;
    Client client(options, jobs);
    auto& problems = result.problems;

    // The manifest first, on its own, as the launcher's CHECK fetches it.
    const std::string manifest_url = base + "/launcher/manifest.json";
    std::string manifest_text;
    bool have_manifest = false;
    client.run(
        1,
        [&](std::size_t) {
            auto t = std::make_unique<Transfer>();
            t->url = manifest_url;
            t->limit = kMaxManifestBytes;
            t->keep_body = true;
            t->ask_fresh = true;
            return t;
        },
        [&](std::size_t, Transfer& t, CURLcode code) {
            const std::size_t before = problems.size();
            check_response(t, code, "the launcher accepts (" + size_text(kMaxManifestBytes) + ")", problems);
            if (problems.size() != before) return;
            have_manifest = true;
            manifest_text = std::move(t.body);
            const auto type = header_parts(t.content_type, ';');
            const bool utf8 =
                std::find(type.begin(), type.end(), "charset=" + std::string(kManifestCharset)) != type.end();
            if (type.empty() || type.front() != kManifestType || !utf8)
                problems.push_back(manifest_url + ": Content-Type is '" + t.content_type + "', not '" +
                                   std::string(kManifestType) + "; charset=" + std::string(kManifestCharset) + "'");
            if (!has_token(t.cache_control, kManifestCaching))
                problems.push_back(manifest_url + ": Cache-Control is '" + t.cache_control + "', without '" +
                                   std::string(kManifestCaching) + "' (caches may serve an old version)");
        });
    if (!have_manifest) {
        result.exit_code = kExitInvalid;
        result.connections = client.connections();
        return result;
    }

    ManifestReading manifest = read_manifest(manifest_text);
    result.version = manifest.version;
    result.entries = manifest.entries.size();
    for (const auto& p : manifest.problems) problems.push_back(manifest_url + ": " + p);
    if (local_manifest && *local_manifest != manifest_text) {
        const std::string published = read_manifest(*local_manifest).version;
        problems.push_back(manifest_url + ": not the manifest in " + options.out_dir->string() + " (served version '" +
                           manifest.version + "', published '" + published +
                           "'): a cache or another server answers with another copy");
    }

    // Each (blob, length) once: two entries may share a blob.
    std::map<std::pair<std::string, std::uint64_t>, std::string> wanted;  // -> first path naming it
    for (const auto& e : manifest.entries) wanted.try_emplace({e.sha256, e.size}, e.path);
    std::vector<const std::pair<const std::pair<std::string, std::uint64_t>, std::string>*> work;
    for (const auto& item : wanted) {
        work.push_back(&item);
        result.bytes += item.first.second;
    }
    result.blobs = work.size();

    std::vector<std::vector<std::string>> findings(work.size());
    if (options.progress) options.progress->phase("fetching", work.size(), result.bytes);
    client.run(
        work.size(),
        [&](std::size_t k) {
            auto t = std::make_unique<Transfer>();
            t->url = base + "/launcher/files/" + blob_name(work[k]->first.first);
            t->limit = work[k]->first.second;
            t->progress = options.progress;
            return t;
        },
        [&](std::size_t k, Transfer& t, CURLcode code) {
            const auto& [key, path] = *work[k];
            auto& found = findings[k];
            const std::string named = " (named by " + path + ")";
            check_response(t, code, "the manifest's " + std::to_string(key.second) + " bytes" + named, found);
            if (found.empty()) {
                const auto type = header_parts(t.content_type, ';');
                if (type.empty() || type.front() != kBlobType)
                    found.push_back(t.url + ": Content-Type is '" + t.content_type + "', not '" +
                                    std::string(kBlobType) + "'");
                if (!has_token(t.cache_control, kBlobCaching))
                    found.push_back(t.url + ": Cache-Control is '" + t.cache_control + "', without '" +
                                    std::string(kBlobCaching) + "' (caches fetch it again and again)");
                if (t.received != key.second)
                    found.push_back(t.url + ": " + std::to_string(t.received) + " bytes, the manifest says " +
                                    std::to_string(key.second) + named);
                else if (to_hex(t.hasher.finish()) != key.first)
                    found.push_back(t.url + ": wrong SHA-256" + named);
            }
            if (options.progress) options.progress->advance(1, 0);
        });
    for (auto& f : findings)
        for (auto& p : f) problems.push_back(std::move(p));
    result.connections = client.connections();
    if (!problems.empty()) result.exit_code = kExitInvalid;
    return result;
}

}  // namespace hm
