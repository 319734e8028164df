#include "TovrinPlatform/https/LibcurlHttpsClient.h"

#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

#include <curl/curl.h>

namespace tovrin {

namespace {

int markSocket(void* mark, curl_socket_t socket, curlsocktype) {
    ::setsockopt(socket, SOL_SOCKET, SO_MARK, mark, sizeof(uint32_t));  // best effort
    return CURL_SOCKOPT_OK;
}

void initializeCurlOnce() {
    // curl_global_init is not safe to run twice at once; every handle needs it first. It runs on
    // the first request, not when the client is made: the TLS library's set-up it brings then
    // stays out of the filter's start, where the installed lists load, and out of a filter that
    // never downloads.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct HandleDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// What one transfer collects: the body within the limit, and whether the limit was passed.
struct Transfer {
    CURL* handle;
    size_t limit;
    const std::atomic<bool>* abandon;
    std::string body;
    bool tooLarge = false;
    bool sized = false;
};

// Returning fewer bytes than given ends the transfer with CURLE_WRITE_ERROR.
size_t receive(char* data, size_t size, size_t count, void* context) {
    auto& transfer = *static_cast<Transfer*>(context);
    const size_t bytes = size * count;
    if (!transfer.sized) {
        // Room for an announced length at once; an announced length past the limit ends here.
        transfer.sized = true;
        curl_off_t announced = -1;
        if (curl_easy_getinfo(transfer.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
            announced > 0) {
            if (static_cast<uint64_t>(announced) > transfer.limit) {
                transfer.tooLarge = true;
                return 0;
            }
            transfer.body.reserve(static_cast<size_t>(announced));
        }
    }
    if (bytes > transfer.limit - transfer.body.size()) {
        transfer.tooLarge = true;
        return 0;
    }
    const size_t needed = transfer.body.size() + bytes;
    if (needed > transfer.body.capacity()) {
        // Doubling, but never past the limit: a body at the limit holds no spare half.
        transfer.body.reserve(std::min(transfer.limit, std::max(needed, 2 * transfer.body.capacity())));
    }
    transfer.body.append(data, bytes);
    return bytes;
}

int progress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto& transfer = *static_cast<const Transfer*>(context);
    return transfer.abandon->load(std::memory_order_relaxed) ? 1 : 0;
}

HttpsClient::Failure failure(CURLcode code) {
    return HttpsClient::Failure{curl_easy_strerror(code)};
}

}  // namespace

LibcurlHttpsClient::LibcurlHttpsClient(Options options)
    : options_(std::move(options)), requests_("Tovrin.https", LinuxSerialQueue::Priority::utility) {}

LibcurlHttpsClient::~LibcurlHttpsClient() {
    // The queue's destruction, which follows, runs what waits: each request then fails at once.
    abandon_.store(true, std::memory_order_relaxed);
}

void LibcurlHttpsClient::get(std::string address, Completion completion) {
    requests_.async([this, address = std::move(address), completion = std::move(completion)]() mutable {
        completion(abandon_.load(std::memory_order_relaxed) ? failure(CURLE_ABORTED_BY_CALLBACK)
                                                            : fetch(address));
    });
}

HttpsClient::Result LibcurlHttpsClient::fetch(const std::string& address) const {
    // The address reaches curl as a C string: a NUL byte would cut it to another address.
    if (address.find('\0') != std::string::npos) return failure(CURLE_URL_MALFORMAT);
    initializeCurlOnce();
    std::unique_ptr<CURL, HandleDeleter> owned(curl_easy_init());
    CURL* const handle = owned.get();
    if (!handle) return failure(CURLE_FAILED_INIT);

    Transfer transfer{handle, options_.maxBodyBytes, &abandon_, {}};
    const std::string caFile =
        options_.certificateAuthorities ? options_.certificateAuthorities->string() : "";
    const CURLcode set[] = {
        curl_easy_setopt(handle, CURLOPT_URL, address.c_str()),
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L),
        curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https"),
        curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https"),
        curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L),
        curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L),
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L),
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L),
        caFile.empty() ? CURLE_OK : curl_easy_setopt(handle, CURLOPT_CAINFO, caFile.c_str()),
        curl_easy_setopt(handle, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED)),
        curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(options_.connectTimeout * 1000)),
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, options_.lowSpeedLimit),
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, options_.lowSpeedTime),
        curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L),
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, receive),
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer),
        curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L),
        curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, progress),
        curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer),
        options_.socketMark == 0 ? CURLE_OK : curl_easy_setopt(handle, CURLOPT_SOCKOPTFUNCTION, markSocket),
        options_.socketMark == 0
            ? CURLE_OK
            : curl_easy_setopt(handle, CURLOPT_SOCKOPTDATA, const_cast<uint32_t*>(&options_.socketMark)),
    };
    for (const CURLcode code : set) {
        if (code != CURLE_OK) return failure(code);
    }

    const CURLcode code = curl_easy_perform(handle);
    if (transfer.tooLarge) return BodyTooLarge{};
    if (code != CURLE_OK) return failure(code);
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    return Response{static_cast<int>(status), std::move(transfer.body)};
}

}  // namespace tovrin
