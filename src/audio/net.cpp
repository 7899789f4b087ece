/*
 * Fetches a URL over HTTP with libcurl on a thread that the constructor starts, and hands the
 * body's audio to a caller who blocks in read(). run() makes one request per redirect hop:
 * look_up() waits for the name, perform() drives the transfer, and transfer's callbacks collect
 * headers, cut ICY metadata out of the body and append audio to buffer_. mutex_ and changed_ join
 * that thread to the callers; wake_mutex_ guards the two things cancel() has to interrupt, the
 * multi handle and the lookup. finish() ends every run and releases whoever still waits.
 */
#include "audio/net.h"

#include "platform/request_hop.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <variant>

namespace zelvo::audio::detail {
namespace {

// Unread body bytes kept before the transfer is paused; the decoder reads
// far faster than any stream arrives, so this only fills when nobody plays.
constexpr std::size_t buffer_cap = 256 * 1024;
// Counts the status line too. Further lines are dropped without failing the transfer.
constexpr std::size_t max_header_lines = 256;
// A larger icy-metaint is refused by parse_size() and then counts as 0, as if the header were
// absent.
constexpr std::size_t max_metaint = 16 * 1024 * 1024;
constexpr long max_redirects = 10;

// The casts to unsigned char are needed because std::tolower is undefined for negative values,
// which bytes above 0x7f are where char is signed.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Both resolve_url() and the constructor come through here, perhaps on several threads at once;
// call_once makes the later ones wait until libcurl is set up.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl (before 8.6) reports a header line over its 100 KiB limit as a
// lack of memory, with no message; a lack of memory before the reply's body
// began is that refusal.
error_code map_curl(CURLcode code, bool in_headers) {
    // Has to stand before the switch, which would report the same code as no_memory.
    if (code == CURLE_OUT_OF_MEMORY && in_headers) return error_code::header_too_long;
#if LIBCURL_VERSION_NUM >= 0x080600
    if (code == CURLE_TOO_LARGE) return error_code::header_too_long;
#endif
    switch (code) {
        case CURLE_OK: return error_code::ok;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT: return error_code::connect_failed;
        case CURLE_OPERATION_TIMEDOUT: return error_code::timed_out;
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT: return error_code::bad_url;
        case CURLE_OUT_OF_MEMORY: return error_code::no_memory;
        default: return error_code::network;
    }
}

}  // namespace

bool is_http_url(std::string_view url) {
    return starts_with_nocase(url, "http://") || starts_with_nocase(url, "https://");
}

// Setting a relative reference on a handle that already holds the base makes libcurl resolve it: a
// base path /live/list.m3u8 and the reference seg1.ts give /live/seg1.ts. A reference with a NUL
// inside is refused, since c_str() would silently cut it there. Each failure gives an empty
// string.
std::string resolve_url(const std::string& base, const std::string& reference) {
    if (!is_http_url(base) || reference.find('\0') != std::string::npos) return {};
    global_init();
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
    if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_URL, reference.c_str(), 0) != CURLUE_OK)
        return {};
    char* text = nullptr;
    if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || !text) return {};
    std::string out(text);
    curl_free(text);
    // Checked again on the result, because an absolute reference replaces the base, scheme
    // included.
    return is_http_url(out) ? out : std::string();
}

// Digits alone are accepted, with blanks around them: no sign, no unit, no empty text. `max`
// itself is allowed; it must be at least 9, or `max - digit` below could wrap.
std::optional<std::size_t> parse_size(std::string_view text, std::size_t max) {
    text = trim(text);
    if (text.empty()) return std::nullopt;
    std::size_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::size_t digit = static_cast<std::size_t>(c - '0');
        // Tests value * 10 + digit > max without computing it, so nothing overflows. With max 999
        // and "1000", value is 100 at the last 0, and 100 > 999 / 10 = 99 refuses it.
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// The state of one request; run() makes a new one for each hop, so nothing of a redirect's reply
// leaks into the next. The callbacks run inside libcurl's calls on the reader's own thread, so
// these fields need no lock, while the net_reader members they touch do.
struct net_reader::transfer {
    net_reader* self = nullptr;
    CURL* easy = nullptr;
    platform::request_hop* hop = nullptr;  // the request being made
    bool redirected = false;               // its reply sends the GET on
    std::vector<std::string> lines;  // status and header lines of the latest reply
    int status = 0;
    bool icy = false;
    bool body_started = false;
    bool paused = false;
    error_code write_failure = error_code::ok;
    std::optional<icy_splitter> splitter;
    std::size_t body_bytes = 0;
    std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
    std::string audio;                 // scratch
    std::vector<std::string> blocks;   // scratch

    // Takes the second word: "HTTP/1.1 200 OK" and "ICY 200 OK" both give 200. A line without a
    // reason phrase works too, as the min() turns npos into the rest's length. Anything unreadable
    // gives 0, which t_status_ok() refuses.
    static int parse_status(std::string_view line) {
        const auto sp = line.find(' ');
        if (sp == std::string_view::npos) return 0;
        std::string_view rest = line.substr(sp + 1);
        rest = rest.substr(0, std::min<std::size_t>(rest.find(' '), rest.size()));
        const auto v = parse_size(rest, 999);
        return v ? static_cast<int>(*v) : 0;
    }

    static size_t on_header(char* data, size_t size, size_t count, void* user) {
        auto* t = static_cast<transfer*>(user);
        const size_t bytes = size * count;
        t->hop->header_line(std::string_view(data, bytes));
        std::string_view line = trim(std::string_view(data, bytes));
        t->last_activity = std::chrono::steady_clock::now();
        if (line.starts_with("HTTP/") || line.starts_with("ICY ")) {
            // A new reply (the first one, or the next after a redirect).
            t->lines.assign(1, std::string(line));
            t->icy = line.starts_with("ICY ");
            t->status = parse_status(line);
        } else if (!line.empty() && t->lines.size() < max_header_lines) {
            t->lines.emplace_back(line);
        }
        // The full count is returned even for lines that were not kept; any other value makes
        // libcurl abort the transfer.
        return bytes;
    }

    // The headers in force once the body begins (or the transfer ends).
    error_code publish_headers() {
        if (t_status_ok()) {
            std::size_t metaint = 0;
            for (const auto& l : lines) {
                if (starts_with_nocase(l, "icy-metaint:")) {
                    // 12 is the length of "icy-metaint:"; parse_size() trims the blank after it.
                    // The first such line decides, even when its value is unusable.
                    metaint = parse_size(std::string_view(l).substr(12), max_metaint).value_or(0);
                    break;
                }
            }
            // Set before on_body() can reach feed(), since a status outside 200 to 299 ends the
            // transfer first.
            splitter.emplace(metaint);
        }
        char* effective = nullptr;
        curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
        std::lock_guard lock(self->mutex_);
        // The address and status are stored for a refused reply as well. headers_done_ is then
        // left to finish(), so that wait_headers() wakes with the failure already recorded.
        if (effective) self->effective_url_ = effective;
        self->status_ = status;
        if (icy) self->icy_lines_ = lines;
        if (!t_status_ok()) return error_code::http_status;
        self->headers_ok_ = true;
        self->headers_done_ = true;
        self->changed_.notify_all();
        return error_code::ok;
    }

    bool t_status_ok() const { return status >= 200 && status < 300; }

    static size_t on_body(char* data, size_t size, size_t count, void* user) {
        auto* t = static_cast<transfer*>(user);
        const size_t bytes = size * count;
        if (t->hop->redirected()) {
            t->redirected = true;
            return 0;  // ends the transfer: a redirect's body is never read
        }
        if (!t->body_started) {
            t->body_started = true;
            t->write_failure = t->publish_headers();
            if (t->write_failure != error_code::ok) return 0;  // ends the transfer
        }
        {
            std::lock_guard lock(t->self->mutex_);
            // Must come before the chunk is counted or split: after a pause libcurl delivers the
            // same bytes again, and they would be taken twice. The test looks at what is already
            // waiting, so the buffer may pass the cap by one chunk.
            if (t->self->buffer_.size() - t->self->read_pos_ >= buffer_cap) {
                t->paused = true;
                return CURL_WRITEFUNC_PAUSE;
            }
        }
        t->last_activity = std::chrono::steady_clock::now();
        const std::size_t cap = t->self->options_.max_body;
        // Written so that neither side can wrap. With a cap of 1000 and 900 bytes so far, a chunk
        // of 100 passes and one of 101 fails. The count is of raw body bytes, metadata included; a
        // cap of 0 means no limit.
        if (cap != 0 && (t->body_bytes > cap || bytes > cap - t->body_bytes)) {
            t->write_failure = error_code::bad_format;
            return 0;
        }
        t->body_bytes += bytes;
        t->audio.clear();
        t->blocks.clear();
        t->splitter->feed(std::string_view(data, bytes), t->audio, t->blocks);
        if (!t->audio.empty()) {
            std::lock_guard lock(t->self->mutex_);
            auto& buf = t->self->buffer_;
            // Read bytes are cut off once they make up at least half of the buffer, so each erase
            // moves no more bytes than it frees.
            if (t->self->read_pos_ > 0 && t->self->read_pos_ >= buf.size() / 2) {
                buf.erase(0, t->self->read_pos_);
                t->self->read_pos_ = 0;
            }
            buf.append(t->audio);
            t->self->changed_.notify_all();
        }
        // Called with mutex_ released, so the callback may use the reader's accessors without a
        // deadlock. It runs on the transfer's thread and holds up the download while it works.
        for (auto& b : t->blocks)
            if (t->self->on_meta_) t->self->on_meta_(std::move(b));
        return bytes;
    }
};

// The thread gets its own copy of `url`, as the caller's string may be gone before run() starts. A
// cancel() that comes before then is not lost: cancelled_ stays set and look_up() returns on it.
net_reader::net_reader(const std::string& url, transfer_options options, meta_callback on_meta)
    : options_(std::move(options)), on_meta_(std::move(on_meta)) {
    global_init();
    if (options_.control) stop_subscription_.emplace(options_.control->stop, [this] { cancel(); });
    thread_ = std::thread([this, url] { run(url); });
}

// The subscription goes first, so that no stop request calls into an object being torn down; the
// join comes before the members that the thread uses are destroyed.
net_reader::~net_reader() {
    stop_subscription_.reset();
    cancel();
    if (thread_.joinable()) thread_.join();
}

// The flag is set before anything is woken, so whoever wakes finds it. wake_mutex_ keeps run()
// from freeing the multi handle, and look_up() from letting its hop go, during the calls made on
// them.
void net_reader::cancel() {
    cancelled_ = true;
    {
        std::lock_guard lock(wake_mutex_);
        if (void* m = multi_.load()) curl_multi_wakeup(static_cast<CURLM*>(m));
        if (looking_up_) looking_up_->cancel_lookup();
    }
    // Taken though nothing is written: a waiter that has just tested cancelled_ but does not yet
    // sleep still holds this mutex, and without the lock it would miss the notification.
    std::lock_guard lock(mutex_);
    changed_.notify_all();
}

// The first failure is kept. headers_done_ is set here as well, for transfers that ended before
// any headers were published.
void net_reader::finish(error_code code) {
    std::lock_guard lock(mutex_);
    ended_ = true;
    if (failure_ == error_code::ok) failure_ = code;
    headers_done_ = true;
    changed_.notify_all();
}

// Good headers win over whatever came later: a transfer that failed or was cancelled after them
// still gives ok here, and read() reports the end.
error_code net_reader::wait_headers() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return headers_done_ || cancelled_.load(); });
    if (headers_ok_) return error_code::ok;
    if (failure_ != error_code::ok) return failure_;
    return cancelled_.load() ? error_code::cancelled : error_code::network;
}

std::string net_reader::effective_url() const {
    std::lock_guard lock(mutex_);
    return effective_url_;
}

int net_reader::status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

int net_reader::redirects() const {
    std::lock_guard lock(mutex_);
    return redirects_;
}

std::optional<std::vector<std::string>> net_reader::icy_lines() const {
    std::lock_guard lock(mutex_);
    return icy_lines_;
}

error_code net_reader::failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

// Gives what is there, up to `size`, rather than waiting to fill it; `size` must not be 0, as a
// count of 0 means the end. Audio buffered before a failure is still delivered, and -1 follows
// once it is used up, but a cancel drops it at once.
long net_reader::read(unsigned char* out, std::size_t size) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return buffer_.size() > read_pos_ || ended_ || cancelled_.load(); });
    if (cancelled_.load()) return -1;
    const std::size_t have = buffer_.size() - read_pos_;
    if (have == 0) return failure_ == error_code::ok ? 0 : -1;
    const std::size_t n = std::min(have, size);
    std::copy_n(buffer_.data() + read_pos_, n, out);
    read_pos_ += n;
    if (read_pos_ == buffer_.size()) {
        buffer_.clear();
        read_pos_ = 0;
    }
    return static_cast<long>(n);
}

void net_reader::run(std::string url) {
    CURL* easy = curl_easy_init();
    CURLM* multi = curl_multi_init();
    if (!easy || !multi) {
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
        finish(error_code::no_memory);
        return;
    }
    curl_slist* headers = curl_slist_append(nullptr, "Icy-MetaData: 1");
    // Shoutcast-style servers answer "ICY 200 OK" instead of an HTTP status line.
    curl_slist* aliases = curl_slist_append(nullptr, "ICY 200");

    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_HTTP200ALIASES, aliases);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "Zelvotune");
    // range_end is exclusive and HTTP's last byte is inclusive: 100 and 200 ask for "100-199". A
    // range_end of 0 asks for the whole resource.
    const std::string range = options_.range_end > 0 ? std::to_string(options_.range_first) + "-" +
                                                           std::to_string(options_.range_end - 1)
                                                     : std::string();
    if (!range.empty()) curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &transfer::on_header);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &transfer::on_body);
    {
        std::lock_guard lock(wake_mutex_);
        multi_ = multi;
    }

    // One request after another, as long as each reply sends the GET on.
    error_code result = error_code::ok;
    for (long followed = 0;; ++followed) {
        {
            std::lock_guard lock(mutex_);
            redirects_ = static_cast<int>(followed);
        }
        platform::request_hop hop(url, options_.control ? options_.control->failed_lookups.get() : nullptr);
        // One time limit covers both the lookup and the connection: look_up() and prepare() get
        // the same moment.
        const auto connected_by = std::chrono::steady_clock::now() + options_.timeout;
        result = look_up(hop, connected_by);
        if (result != error_code::ok) break;
        transfer t;
        t.self = this;
        t.easy = easy;
        t.hop = &hop;
        hop.prepare(easy, connected_by);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
        curl_multi_add_handle(multi, easy);
        result = perform(t, multi);
        // The easy handle is used again for the next hop, but it points at this round's `t`, so it
        // must leave the multi handle before `t` and `hop` go out of scope.
        curl_multi_remove_handle(multi, easy);
        if (result != error_code::ok || !t.redirected) break;
        auto next = hop.next_url(followed, max_redirects);
        if (const auto* failure = std::get_if<platform::hop_failure>(&next)) {
            result = map_curl(failure->code, false);
            break;
        }
        url = std::get<std::string>(std::move(next));
    }

    {
        // Cleared under the lock before the cleanup below, so that cancel() cannot wake a handle
        // already freed.
        std::lock_guard lock(wake_mutex_);
        multi_ = nullptr;
    }
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
    // libcurl keeps pointers to these lists rather than copies, so they outlive the easy handle.
    curl_slist_free_all(headers);
    curl_slist_free_all(aliases);
    finish(result);
}

error_code net_reader::look_up(platform::request_hop& hop, std::chrono::steady_clock::time_point connected_by) {
    {
        std::lock_guard lock(wake_mutex_);
        looking_up_ = &hop;
    }
    // A cancel() before looking_up_ was set is seen here; a later one ends
    // the wait.
    auto deadline = connected_by;
    if (options_.control) {
        const auto now = std::chrono::steady_clock::now();
        deadline = std::min(deadline, now + options_.control->time_left(now));
    }
    const bool over = !cancelled_.load() && hop.wait_for_lookup(deadline);
    {
        std::lock_guard lock(wake_mutex_);
        looking_up_ = nullptr;
    }
    // Tested before `over`, which is false after a cancel too and would make it look like a
    // timeout.
    if (cancelled_.load()) return error_code::cancelled;
    if (!over) return error_code::timed_out;
    if (const auto failure = hop.lookup_failure()) return map_curl(failure->code, false);
    return error_code::ok;
}

error_code net_reader::perform(transfer& t, void* multi) {
    CURL* easy = t.easy;
    error_code result = error_code::ok;
    t.last_activity = std::chrono::steady_clock::now();
    for (;;) {
        if (cancelled_.load()) {
            result = error_code::cancelled;
            break;
        }
        int running = 0;
        curl_multi_perform(multi, &running);
        bool done = false;
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg == CURLMSG_DONE) {
                done = true;
                // Redirects and write_failure are looked at before libcurl's own result, because a
                // callback that returns 0 shows up there as a plain write error. The second
                // condition catches a redirect without a body, for which on_body() never ran.
                if (t.redirected || (msg->data.result == CURLE_OK && t.hop->redirected()))
                    t.redirected = true;  // the GET goes on with the next request
                else if (t.write_failure != error_code::ok)
                    result = t.write_failure;
                else if (msg->data.result != CURLE_OK)
                    result = map_curl(msg->data.result, !t.body_started);
                else if (!t.body_started)
                    result = t.publish_headers();  // a reply without a body
            }
        }
        if (done || running == 0) break;
        const auto now = std::chrono::steady_clock::now();
        if (t.paused) {
            bool room;
            {
                std::lock_guard lock(mutex_);
                // Resumes below half of the cap at which on_body() pauses (128 KiB against 256
                // KiB), so that the transfer does not flip between the two on every read.
                room = buffer_.size() - read_pos_ < buffer_cap / 2;
            }
            if (room) {
                // Cleared before the unpause, since curl_easy_pause() may call on_body() before it
                // returns, and a new pause set there would be wiped out. The activity clock
                // restarts because the time spent paused was not the server's silence.
                t.paused = false;
                t.last_activity = now;
                curl_easy_pause(easy, CURLPAUSE_CONT);
                continue;
            }
        } else if (now - t.last_activity > options_.timeout) {
            result = error_code::timed_out;
            break;
        }
        // The longest sleep between rounds. read() does not wake the poll when it makes room, so
        // this bounds how late a paused transfer notices; cancel() does wake it.
        auto wait = std::chrono::milliseconds(100);
        if (const auto& control = options_.control) {
            // The open's deadline counts whatever the server sends meanwhile.
            if (control->past_deadline(now)) {
                result = error_code::timed_out;
                break;
            }
            // Rounded up: with less than a millisecond left, rounding down would give a wait of 0
            // and spin until the deadline.
            wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(control->time_left(now)));
        }
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
    return result;
}

}  // namespace zelvo::audio::detail
