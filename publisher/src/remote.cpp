#include "remote.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <ctime>
#include <curl/curl.h>
#include <functional>
#include <map>
#include <memory>
#include <openssl/x509.h>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include "exit_code.hpp"
#include "limits.hpp"
#include "manifest.hpp"
#include "progress.hpp"
#include "release.hpp"
#include "sha256.hpp"
#include "store.hpp"
#include "text.hpp"

namespace hm {

namespace {

// What deploy/nginx.conf sends, and so what the launcher and caches between
// it and the server rely on.
constexpr std::string_view kManifestType = "application/json";
constexpr std::string_view kManifestCharset = "utf-8";
constexpr std::string_view kManifestCaching = "no-cache";
constexpr std::string_view kBlobType = "application/octet-stream";
constexpr std::string_view kBlobCaching = "immutable";
// manifest.json.sig: binary, and revalidated like the manifest it belongs to.
constexpr std::string_view kSignatureType = "application/octet-stream";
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
    bool cert_info = false;   // keep the server's certificate details
    std::string named;        // "(named by PATH)" for a blob, empty for the manifest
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
        for (const auto& entry : options_.resolve) {
            curl_slist* more = curl_slist_append(resolve_.get(), entry.c_str());
            if (!more) throw std::bad_alloc();
            resolve_.release();
            resolve_.reset(more);
        }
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
        if (resolve_) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve_.get());
        if (t.cert_info) curl_easy_setopt(e, CURLOPT_CERTINFO, 1L);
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
    HeaderList resolve_{nullptr, curl_slist_free_all};
    long connections_ = 0;
};

// OpenSSL's texts carry codes ("error:0A000086:SSL routines::certificate
// verify failed"): only the words after them mean something to an operator.
std::string without_codes(std::string text) {
    for (;;) {
        const auto at = text.find("error:");
        if (at == std::string::npos) return text;
        const auto words = text.find("::", at);
        if (words == std::string::npos) return text;
        text.erase(at, words + 2 - at);
    }
}

// Whether a failed transfer never got as far as an HTTP answer: the name did
// not resolve, the connection was refused or timed out, or TLS failed.
bool never_reached(Transfer& t, CURLcode code) {
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE: return true;
    case CURLE_OPERATION_TIMEDOUT: {
        curl_off_t handshake_done = 0;
        curl_easy_getinfo(t.easy.get(), CURLINFO_APPCONNECT_TIME_T, &handshake_done);
        return handshake_done == 0;
    }
    default: return false;
    }
}

// The HOST of https://HOST[:PORT]/..., as the certificate must name it.
std::string url_host(const std::string& url) {
    std::string rest = url.substr(url.find("://") == std::string::npos ? 0 : url.find("://") + 3);
    rest = rest.substr(0, rest.find('/'));
    if (!rest.empty() && rest.front() == '[') return rest.substr(0, rest.find(']') + 1);
    return rest.substr(0, rest.find(':'));
}

struct Failure {
    ProblemCode code;
    std::string text;
};

// Why a transfer failed: what kind of failure, and in words.
Failure failure_text(Transfer& t, CURLcode code) {
    const std::string curl_text = without_codes(t.error[0] ? t.error : curl_easy_strerror(code));
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
        return {ProblemCode::ServerUnreachable, "could not reach the server: its name does not resolve (DNS)"};
    case CURLE_COULDNT_CONNECT:
        return {ProblemCode::ServerUnreachable,
                "could not reach the server: the connection was refused or the address is unreachable"};
    case CURLE_OPERATION_TIMEDOUT:
        if (never_reached(t, code))
            return {ProblemCode::ServerUnreachable, "could not reach the server: no connection within " +
                                                        std::to_string(kConnectTimeoutSeconds) + " s"};
        return {ProblemCode::TransferStalled,
                "the transfer stalled: nothing arrived for " + std::to_string(kStallSeconds) + " s"};
    case CURLE_PEER_FAILED_VERIFICATION: {
        long verdict = 0;
        curl_easy_getinfo(t.easy.get(), CURLINFO_SSL_VERIFYRESULT, &verdict);
        // curl checks the name itself after OpenSSL accepted the chain, and
        // says so only in its text ("... matches target host name 'x'"):
        // OpenSSL's verdict is then a bare "unspecified" error.
        if (verdict == X509_V_ERR_HOSTNAME_MISMATCH || verdict == X509_V_ERR_IP_ADDRESS_MISMATCH ||
            curl_text.find("target host name") != std::string::npos)
            return {ProblemCode::CertificateWrongName,
                    "the server's certificate is refused: it does not name " + url_host(t.url) +
                        " (a certificate made for another name; each host needs one that names it)"};
        std::string why = verdict != 0 ? X509_verify_cert_error_string(verdict) : curl_text;
        if (verdict == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
            verdict == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN || verdict == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT)
            why += " (no authority this machine trusts vouches for it, nor will Windows; --cacert FILE for a test CA)";
        return {ProblemCode::CertificateRefused, "the server's certificate is refused: " + why};
    }
    case CURLE_SSL_CONNECT_ERROR:
        if (curl_text.find("protocol version") != std::string::npos ||
            curl_text.find("unsupported protocol") != std::string::npos)
            return {ProblemCode::TlsHandshakeFailed,
                    "the TLS handshake failed: the server does not offer TLS 1.2, the only version players' "
                    "launchers speak"};
        return {ProblemCode::TlsHandshakeFailed, "the TLS handshake failed: " + curl_text};
    default: return {never_reached(t, code) ? ProblemCode::ServerUnreachable : ProblemCode::TransferFailed, curl_text};
    }
}

// The problems of a finished transfer that are not about its body's content.
// Returns false when the server was not reached at all.
// `too_long` names what a body over its limit is.
bool check_response(Transfer& t, CURLcode result, ProblemCode too_long, std::string_view what,
                    std::vector<Problem>& problems) {
    if (result != CURLE_OK) {
        if (t.over_limit) {
            problems.push_back({too_long, t.url, "longer than " + std::string(what), t.named});
            return true;
        }
        Failure failure = failure_text(t, result);
        problems.push_back({failure.code, t.url, std::move(failure.text), t.named});
        return !never_reached(t, result);
    }
    long status = 0;
    curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299)
        problems.push_back({ProblemCode::HttpStatus, t.url,
                            "status " + std::to_string(status) + " (players' downloads fail)", t.named});
    return true;
}

// manifest.json.sig's answer: the signature, or none when the server says it
// has none (404 or 410, what the launcher takes for "not signed"); anything
// else that fails is a problem of its own.
void check_signature_response(Transfer& t, CURLcode result, std::vector<Problem>& problems,
                              std::optional<std::string>& signature, bool& answered) {
    long status = 0;
    if (result == CURLE_OK) curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status == 404 || status == 410) {
        answered = true;
        return;
    }
    const std::size_t before = problems.size();
    check_response(t, result, ProblemCode::SignatureTooLarge,
                   "the launcher accepts (" + std::to_string(kMaxSignatureBytes) + " bytes)", problems);
    if (problems.size() != before) return;
    answered = true;
    signature = std::move(t.body);
    const auto type = header_parts(t.content_type, ';');
    if (type.empty() || type.front() != kSignatureType)
        problems.push_back({ProblemCode::WrongContentType, t.url,
                            "Content-Type is '" + t.content_type + "', not '" + std::string(kSignatureType) + "'", ""});
    if (!has_token(t.cache_control, kManifestCaching))
        problems.push_back({ProblemCode::WrongCacheControl, t.url,
                            "Cache-Control is '" + t.cache_control + "', without '" + std::string(kManifestCaching) +
                                "' (caches may pair an old signature with a new manifest)",
                            ""});
}

// When the server's certificate ends, from the details libcurl kept; 0 when unknown.
std::time_t certificate_end(Transfer& t) {
    curl_certinfo* info = nullptr;
    if (curl_easy_getinfo(t.easy.get(), CURLINFO_CERTINFO, &info) != CURLE_OK || !info || info->num_of_certs < 1)
        return 0;
    constexpr std::string_view key = "Expire date:";
    for (const curl_slist* item = info->certinfo[0]; item; item = item->next) {
        const std::string_view line = item->data;
        if (line.substr(0, key.size()) != key) continue;
        // As OpenSSL prints it: "Jan  1 00:00:00 2030 GMT".
        std::tm when{};
        const std::string value(line.substr(key.size()));
        const char* end = ::strptime(value.c_str(), "%b %d %H:%M:%S %Y GMT", &when);
        return end ? ::timegm(&when) : 0;
    }
    return 0;
}

std::string utc_text(std::time_t when) {
    std::tm utc{};
    ::gmtime_r(&when, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
    return text;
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

bool is_resolve_entry(const std::string& entry) {
    const auto first = entry.find(':');
    if (first == std::string::npos || first == 0) return false;
    const auto second = entry.find(':', first + 1);
    if (second == std::string::npos) return false;
    const std::string host = entry.substr(0, first), port = entry.substr(first + 1, second - first - 1),
                      address = entry.substr(second + 1);
    if (normal_base_url("https://" + host + ":" + port).empty()) return false;
    unsigned char buf[16];
    if (address.size() > 2 && address.front() == '[' && address.back() == ']')
        return ::inet_pton(AF_INET6, address.substr(1, address.size() - 2).c_str(), buf) == 1;
    return ::inet_pton(AF_INET, address.c_str(), buf) == 1;
}

namespace {

// The blobs the kept manifest published before the current one names, for
// --only-added; empty when there is none.
std::set<std::string> previous_blobs(const Store& store, const std::string& current, std::optional<IoError>& err) {
    std::set<std::string> blobs;
    const std::vector<std::string> kept = store.kept_manifests(err);
    if (err) return blobs;
    std::vector<std::string> texts;
    for (std::size_t i = kept.size(); i-- > 0;) {
        IoError e;
        auto text = store.read_kept_manifest(kept[i], e);
        if (!text) {
            err = std::move(e);
            return blobs;
        }
        if (*text != current) continue;
        if (i == 0) return blobs;
        IoError pe;
        const auto previous = store.read_kept_manifest(kept[i - 1], pe);
        if (!previous) {
            err = std::move(pe);
            return blobs;
        }
        for (const auto& entry : blob_entries(read_manifest(*previous))) blobs.insert(entry.sha256);
        return blobs;
    }
    return blobs;
}

}  // namespace

namespace {

using RemoteBlobKey = std::pair<std::string, std::uint64_t>;

// What OUT_DIR, when given, says the server must serve.
struct LocalStore {
    std::optional<std::string> manifest;
    std::optional<std::uint64_t> highest;  // the store's history, with keys
    // Without keys, a store whose releases are signed still wants its
    // signature served: the one in the store, byte for byte.
    bool signs = false;
    std::optional<std::string> signature;
    std::set<std::string> skip;  // blobs left out by only_added
};

// The phases of verify --url, in order. Those that return a bool return false
// when the check ends there, with `result` filled in.
class RemoteCheck {
public:
    RemoteCheck(const RemoteOptions& options, RemoteResult& result)
        : options_(options), result_(result), problems_(result.problems) {}

    // Each --url once, as https://HOST[:PORT]; the first serves the manifest.
    bool take_hosts() {
        std::vector<std::string> given{options_.base_url};
        given.insert(given.end(), options_.blob_urls.begin(), options_.blob_urls.end());
        for (const std::string& url : given) {
            const std::string host = normal_base_url(url);
            if (host.empty()) return usage("--url takes https://HOST or https://HOST:PORT, without a path");
            if (std::find(result_.hosts.begin(), result_.hosts.end(), host) != result_.hosts.end())
                return usage("--url " + host + " is given twice");
            result_.hosts.push_back(host);
        }
        manifest_url_ = result_.hosts.front() + "/launcher/manifest.json";
        signature_url_ = manifest_url_ + ".sig";
        return true;
    }

    bool load_keys() {
        if (options_.keys.empty()) return true;
        std::string key_error;
        keys_ = load_public_keys(options_.keys, key_error);
        return key_error.empty() || usage(key_error);
    }

    // OUT_DIR's manifest, and with keys its history, without them its
    // signature; with only_added, the blobs the release before named.
    bool read_local_store() {
        if (!options_.out_dir) return true;
        Store store;
        if (auto e = store.open(*options_.out_dir, false))
            return local_failure(*e, ProblemCode::StoreMissing, e->err == ENOENT || e->err == ENOTDIR, "no store: ");
        IoError err;
        local_.manifest = store.read_manifest_text(err);
        if (!local_.manifest) return local_failure(err, ProblemCode::ManifestMissing, err.err == ENOENT, "no manifest: ");
        if (options_.only_added) {
            std::optional<IoError> kept_error;
            local_.skip = previous_blobs(store, *local_.manifest, kept_error);
            if (kept_error) return unreadable(*kept_error);
        }
        if (!keys_.empty()) {
            std::uint64_t h = 0;
            if (auto e = highest_serial(store, h)) return unreadable(*e);
            local_.highest = h;
            return true;
        }
        if (auto e = store_signs(store, local_.signs)) return unreadable(*e);
        IoError sig_error;
        local_.signature = store.read_signature(sig_error);
        if (!local_.signature && sig_error.err != ENOENT) return unreadable(sig_error);
        return true;
    }

    // The manifest first, as the launcher's CHECK fetches it, and with keys
    // (or a store that signs) its signature. These are two requests: a
    // publication between them pairs one manifest with another's signature,
    // so a mismatch asks once more for both, as the launcher does. False when
    // no manifest arrived.
    bool fetch_manifest() {
        client_.emplace(options_, options_.jobs ? options_.jobs : kDefaultRemoteJobs);
        const bool want_signature = !keys_.empty() || local_.signs;
        for (int attempt = 1;; ++attempt) {
            const std::size_t problems_before = problems_.size(), warnings_before = result_.warnings.size();
            have_manifest_ = signature_answered_ = false;
            signature_.reset();
            client_->run(
                want_signature ? 2 : 1,
                [&](std::size_t n) {
                    auto t = std::make_unique<Transfer>();
                    t->url = n == 0 ? manifest_url_ : signature_url_;
                    t->limit = n == 0 ? kMaxManifestBytes : kMaxSignatureBytes;
                    t->keep_body = true;
                    t->ask_fresh = true;
                    t->cert_info = n == 0;
                    return t;
                },
                [&](std::size_t n, Transfer& t, CURLcode code) {
                    if (n == 1)
                        check_signature_response(t, code, problems_, signature_, signature_answered_);
                    else
                        take_manifest_response(t, code);
                });
            if (!signature_mismatch() || attempt == 2) break;
            problems_.resize(problems_before);
            result_.warnings.resize(warnings_before);
        }
        if (have_manifest_) return true;
        if (!reached_) result_.unreached.push_back(result_.hosts.front());
        result_.exit_code = reached_ ? kExitInvalid : kExitUnreachable;
        result_.connections = client_->connections();
        return false;
    }

    // The served manifest as the launcher reads it, and against OUT_DIR's.
    void judge_manifest() {
        manifest_ = read_manifest(manifest_text_);
        result_.manifest_read = true;
        result_.version = manifest_.version;
        result_.entries = manifest_.entries.size();
        for (auto& p : manifest_.problems)
            problems_.push_back({ProblemCode::ManifestInvalid, manifest_url_, std::move(p), ""});
        if (local_.manifest && *local_.manifest != manifest_text_) {
            const std::string published = read_manifest(*local_.manifest).version;
            problems_.push_back({ProblemCode::ManifestDiffers, manifest_url_,
                                 "not the manifest in " + options_.out_dir->string() + " (served version '" +
                                     manifest_.version + "', published '" + published +
                                     "'): a cache or another server answers with another copy",
                                 ""});
        }
        result_.serial = manifest_.serial;
    }

    // With keys, the signature and release fields as launchers with those
    // keys judge them; without, a store that signs wants its own signature served.
    void judge_signature() {
        if (!keys_.empty()) {
            if (signature_answered_) {
                if (auto p = signature_problem(keys_, manifest_text_, signature_)) {
                    p->subject = signature_url_;
                    problems_.push_back(std::move(*p));
                } else {
                    result_.signature_verified = true;
                }
            }
            ReleaseFindings f =
                check_release_fields(manifest_, local_.highest, options_.now ? options_.now : clock_seconds());
            for (auto& p : f.problems) {
                p.subject = manifest_url_;
                problems_.push_back(std::move(p));
            }
            for (auto& w : f.warnings) result_.warnings.push_back(manifest_url_ + ": " + std::move(w));
            result_.serial_against_history = local_.highest.has_value();
        } else if (local_.signs && signature_answered_) {
            if (!signature_)
                problems_.push_back({ProblemCode::SignatureMissing, signature_url_,
                                     "missing; this store's releases are signed, and launchers with pinned keys refuse "
                                     "the manifest (--key checks the signature)",
                                     ""});
            else if (local_.signature && *signature_ != *local_.signature)
                problems_.push_back({ProblemCode::SignatureDiffers, signature_url_,
                                     "not the signature in " + options_.out_dir->string() +
                                         ": a cache or another server answers with another copy",
                                     ""});
        }
    }

    // Each (blob, length) once: two entries may share a blob. The launcher exe
    // the manifest names is a blob players fetch like any other.
    void plan_blobs() {
        for (const auto& e : blob_entries(manifest_)) wanted_.try_emplace({e.sha256, e.size}, e.path);
        for (const auto& item : wanted_) {
            if (local_.skip.count(item.first.first) != 0) {
                ++result_.blobs_skipped;
                continue;
            }
            work_.push_back(&item);
            result_.bytes += item.first.second;
        }
        result_.blobs = work_.size();
    }

    // Every blob from every host: a launcher may fetch any of them from any.
    void fetch_blobs() {
        const std::size_t hosts = result_.hosts.size();
        std::vector<std::vector<Problem>> findings(work_.size() * hosts);
        std::vector<char> blob_reached(findings.size(), 1);
        if (options_.progress) options_.progress->phase("fetching", findings.size(), result_.bytes * hosts);
        client_->run(
            findings.size(),
            [&](std::size_t n) {
                const std::size_t k = n % work_.size();
                auto t = std::make_unique<Transfer>();
                t->url = result_.hosts[n / work_.size()] + "/launcher/files/" + blob_name(work_[k]->first.first);
                t->limit = work_[k]->first.second;
                t->progress = options_.progress;
                t->named = "(named by " + work_[k]->second + ")";
                return t;
            },
            [&](std::size_t n, Transfer& t, CURLcode code) {
                blob_reached[n] = check_blob_response(t, code, work_[n % work_.size()]->first, findings[n]);
                if (options_.progress) options_.progress->advance(1, 0);
            });
        for (std::size_t n = 0; n < findings.size(); ++n) {
            const std::string& host = result_.hosts[n / work_.size()];
            if (!blob_reached[n] &&
                std::find(result_.unreached.begin(), result_.unreached.end(), host) == result_.unreached.end())
                result_.unreached.push_back(host);
            for (auto& p : findings[n]) problems_.push_back(std::move(p));
        }
    }

    // A host that could not be reached leaves its blobs unchecked, whatever
    // the others answered: that outranks what was found wrong.
    void finish() {
        result_.connections = client_->connections();
        if (!result_.unreached.empty())
            result_.exit_code = kExitUnreachable;
        else if (!problems_.empty())
            result_.exit_code = kExitInvalid;
    }

private:
    // The manifest's answer: its body when it came whole, the certificate's
    // end, and the headers deploy/nginx.conf sends.
    void take_manifest_response(Transfer& t, CURLcode code) {
        const std::size_t before = problems_.size();
        reached_ = check_response(t, code, ProblemCode::ManifestTooLarge,
                                  "the launcher accepts (" + size_text(kMaxManifestBytes) + ")", problems_);
        if (const std::time_t end = certificate_end(t); end != 0) {
            result_.certificate_expires = utc_text(end);
            const double days = std::difftime(end, std::time(nullptr)) / 86400.0;
            if (days < static_cast<double>(kCertificateWarningDays))
                result_.warnings.push_back(result_.hosts.front() + ": the server's certificate expires on " +
                                           result_.certificate_expires + " (in " +
                                           counted(static_cast<std::uint64_t>(std::max(days, 0.0)), "day", "days") +
                                           "); renew it before players' launchers refuse it");
        }
        if (problems_.size() != before) return;
        have_manifest_ = true;
        manifest_text_ = std::move(t.body);
        const auto type = header_parts(t.content_type, ';');
        const bool utf8 = std::find(type.begin(), type.end(), "charset=" + std::string(kManifestCharset)) != type.end();
        if (type.empty() || type.front() != kManifestType || !utf8)
            problems_.push_back({ProblemCode::WrongContentType, manifest_url_,
                                 "Content-Type is '" + t.content_type + "', not '" + std::string(kManifestType) +
                                     "; charset=" + std::string(kManifestCharset) + "'",
                                 ""});
        if (!has_token(t.cache_control, kManifestCaching))
            problems_.push_back({ProblemCode::WrongCacheControl, manifest_url_,
                                 "Cache-Control is '" + t.cache_control + "', without '" +
                                     std::string(kManifestCaching) + "' (caches may serve an old version)",
                                 ""});
    }

    // Whether the signature that came is not the manifest's: another
    // release's, or without keys not the store's own.
    bool signature_mismatch() const {
        if (!have_manifest_ || !signature_) return false;
        if (keys_.empty()) return local_.signature && *signature_ != *local_.signature;
        return !verifying_key(keys_, manifest_text_, *signature_).has_value();
    }

    // A blob's answer against what the manifest says of it; false when the
    // host was not reached.
    static bool check_blob_response(Transfer& t, CURLcode code, const RemoteBlobKey& key, std::vector<Problem>& found) {
        const bool reached =
            check_response(t, code, ProblemCode::BlobWrongLength, "the manifest's " + std::to_string(key.second) + " bytes", found);
        if (!found.empty()) return reached;
        const auto type = header_parts(t.content_type, ';');
        if (type.empty() || type.front() != kBlobType)
            found.push_back({ProblemCode::WrongContentType, t.url,
                             "Content-Type is '" + t.content_type + "', not '" + std::string(kBlobType) + "'", ""});
        if (!has_token(t.cache_control, kBlobCaching))
            found.push_back({ProblemCode::WrongCacheControl, t.url,
                             "Cache-Control is '" + t.cache_control + "', without '" + std::string(kBlobCaching) +
                                 "' (caches fetch it again and again)",
                             ""});
        if (t.received != key.second)
            found.push_back({ProblemCode::BlobWrongLength, t.url,
                             std::to_string(t.received) + " bytes, the manifest says " + std::to_string(key.second),
                             t.named});
        else if (to_hex(t.hasher.finish()) != key.first)
            found.push_back({ProblemCode::BlobWrongSha256, t.url, "wrong SHA-256", t.named});
        return reached;
    }

    bool usage(std::string why) {
        result_.exit_code = kExitUsage;
        result_.usage_error = std::move(why);
        return false;
    }

    // `missing`: what was looked for is not there (exit 4), else it could not be read (exit 3).
    bool local_failure(const IoError& e, ProblemCode missing, bool is_missing, const std::string& what) {
        result_.exit_code = is_missing ? kExitInvalid : kExitIo;
        problems_.push_back({is_missing ? missing : ProblemCode::StoreUnreadable, "", what + e.message(), ""});
        return false;
    }
    bool unreadable(const IoError& e) { return local_failure(e, ProblemCode::StoreUnreadable, false, ""); }

    const RemoteOptions& options_;
    RemoteResult& result_;
    std::vector<Problem>& problems_;
    std::vector<Pkey> keys_;
    LocalStore local_;
    std::string manifest_url_, signature_url_;
    std::optional<Client> client_;
    bool reached_ = true;  // false once the manifest's request found no server at all
    bool have_manifest_ = false;
    std::string manifest_text_;
    std::optional<std::string> signature_;  // none: the server has none (404 or 410)
    bool signature_answered_ = false;       // a signature, or a clear "there is none"
    ManifestReading manifest_;
    std::map<RemoteBlobKey, std::string> wanted_;  // -> the first path naming it
    std::vector<const std::pair<const RemoteBlobKey, std::string>*> work_;
};

}  // namespace

RemoteResult verify_remote(const RemoteOptions& options) {
    RemoteResult result;
    RemoteCheck check(options, result);
    if (!check.take_hosts() || !check.load_keys() || !check.read_local_store()) return result;
    static CurlGlobal curl;
    if (!check.fetch_manifest()) return result;
    check.judge_manifest();
    check.judge_signature();
    check.plan_blobs();
    check.fetch_blobs();
    check.finish();
    return result;
}

}  // namespace hm
