// SPDX-License-Identifier: GPL-3.0-or-later

#include "platform/updates/update_check.hpp"

#include <curl/curl.h>
#include <dlfcn.h>

#include <cctype>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace tarnwick {
namespace {

// libcurl, loaded at the first check: linked in, it and the TLS and protocol libraries it brings
// would double the memory of a program that mostly sits idle.
struct Curl {
  decltype(&curl_global_init) globalInit = nullptr;
  decltype(&curl_easy_init) easyInit = nullptr;
  decltype(&curl_easy_setopt) setopt = nullptr;
  decltype(&curl_easy_perform) perform = nullptr;
  decltype(&curl_easy_getinfo) getinfo = nullptr;
  decltype(&curl_easy_cleanup) easyCleanup = nullptr;
  decltype(&curl_easy_strerror) strerror = nullptr;
  decltype(&curl_url) url = nullptr;
  decltype(&curl_url_set) urlSet = nullptr;
  decltype(&curl_url_get) urlGet = nullptr;
  decltype(&curl_url_cleanup) urlCleanup = nullptr;
  decltype(&curl_free) free = nullptr;

  // Null when libcurl cannot be loaded or set up. Safe from any thread.
  static const Curl* get() {
    // Initialised once, even when several threads arrive together. A failed load is remembered as
    // well, so a libcurl installed later is not noticed until the program restarts.
    static const std::optional<Curl> loaded = load();
    return loaded ? &*loaded : nullptr;
  }

 private:
  static std::optional<Curl> load() {
    // RTLD_NOW makes unresolved symbols fail here rather than in the middle of a transfer;
    // RTLD_LOCAL keeps libcurl's symbols from resolving those of libraries loaded later.
    void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return std::nullopt;  // kept open for the life of the process
    Curl curl;
    bool complete = true;
    // Takes the pointer's type from the field, which has it from libcurl's own header. One missing
    // name leaves complete false for good, so a partly filled table is never handed out.
    const auto bind = [&](auto& function, const char* name) {
      function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(  // NOLINT
          ::dlsym(library, name));
      complete = complete && function != nullptr;
    };
    bind(curl.globalInit, "curl_global_init");
    bind(curl.easyInit, "curl_easy_init");
    bind(curl.setopt, "curl_easy_setopt");
    bind(curl.perform, "curl_easy_perform");
    bind(curl.getinfo, "curl_easy_getinfo");
    bind(curl.easyCleanup, "curl_easy_cleanup");
    bind(curl.strerror, "curl_easy_strerror");
    bind(curl.url, "curl_url");
    bind(curl.urlSet, "curl_url_set");
    bind(curl.urlGet, "curl_url_get");
    bind(curl.urlCleanup, "curl_url_cleanup");
    bind(curl.free, "curl_free");
    // Thread-safe in the libcurl this is built against (7.84 and later).
    if (!complete || curl.globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) return std::nullopt;
    return curl;
  }
};

Error checkError(std::string message) {
  return Error{0, "org.tarnwick.Error.UpdateCheck", std::move(message)};
}

// The deleters use Curl::get() without a null check: a handle to release exists only if the table
// was loaded, and the table then stays for the life of the process.
struct CurlCleanup {
  void operator()(CURL* curl) const { Curl::get()->easyCleanup(curl); }
};
struct UrlCleanup {
  void operator()(CURLU* url) const { Curl::get()->urlCleanup(url); }
};
struct CurlFree {
  void operator()(char* text) const { Curl::get()->free(text); }
};

// A part that is absent and one that cannot be read both come back empty. The text is allocated by
// libcurl and has to go back through curl_free, which the unique_ptr sees to.
std::string part(CURLU* url, CURLUPart which) {
  char* raw = nullptr;
  if (Curl::get()->urlGet(url, which, &raw, 0) != CURLUE_OK) return {};
  const std::unique_ptr<char, CurlFree> text(raw);
  return text.get();
}

// Takes a copy so that it can be lower-cased for the comparison. The IPv6 form has its brackets
// because libcurl's URL parser returns such hosts with them.
bool isLoopbackHost(std::string host) {
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8, written as four decimal numbers.
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (const char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

struct Sink {
  std::string body;
  std::size_t maxSize = 0;
  bool tooLarge = false;
  const std::atomic<bool>* cancelled = nullptr;

  static std::size_t write(char* data, std::size_t size, std::size_t count, void* userdata) {
    auto* sink = static_cast<Sink*>(userdata);
    const std::size_t bytes = size * count;
    // Tested before appending, so the body never grows past maxSize. With a limit of 100 and 90
    // bytes held, a chunk of 10 is taken, while one of 20 sets tooLarge and is dropped whole.
    if (sink->body.size() + bytes > sink->maxSize) {
      sink->tooLarge = true;
      return 0;  // ends the transfer
    }
    sink->body.append(data, bytes);
    return bytes;
  }
  static int progress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // Any value but zero makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK. libcurl
    // also calls this while no data arrives, so a stalled transfer can be stopped too.
    return static_cast<Sink*>(userdata)->cancelled->load() ? 1 : 0;
  }
};

// Turns a message fragment into a sentence: "the check was stopped" becomes "The check was
// stopped." An empty text stays empty, and a final full stop is not doubled.
std::string sentence(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  if (!text.empty() && text.back() != '.') text += '.';
  return text;
}

}  // namespace

bool isFetchableFeedAddress(std::string_view address) {
  const Curl* curl = Curl::get();
  if (curl == nullptr) return false;
  const std::unique_ptr<CURLU, UrlCleanup> url(curl->url());
  if (!url) return false;
  // libcurl needs a terminated string, which a string_view does not promise.
  const std::string text(address);
  // With no flags set the parser does not guess a scheme, so "example.org/feed" is refused here.
  if (curl->urlSet(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
  const std::string scheme = part(url.get(), CURLUPART_SCHEME);
  if (scheme == "https") return !part(url.get(), CURLUPART_HOST).empty();
  return scheme == "http" && isLoopbackHost(part(url.get(), CURLUPART_HOST));
}

std::optional<std::string> fetchFailureInWords(int code) {
  switch (static_cast<CURLcode>(code)) {
    case CURLE_OPERATION_TIMEDOUT:
      return "the update server did not answer in time";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return "the update server could not be reached";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CONNECT_ERROR:
      return "the update server's identity could not be verified";
    // fetchFeed has already checked the first address, so the wording puts this code down to a
    // redirect that left https.
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "the update server sent the check on to an address that is not secure";
    case CURLE_TOO_MANY_REDIRECTS:
      return "the update server redirected the check too many times";
    case CURLE_ABORTED_BY_CALLBACK:
      return "the check was stopped";
    // fetchFeed then falls back on libcurl's own description of the code.
    default:
      return std::nullopt;
  }
}

Result<std::string> fetchFeed(const std::string& address, const FetchLimits& limits,
                              const std::atomic<bool>& cancelled) {
  const Curl* api = Curl::get();
  if (api == nullptr) return checkError("the check could not be started (libcurl is missing)");
  if (!isFetchableFeedAddress(address)) {
    return checkError("the update address is not a secure (https) address");
  }
  const std::unique_ptr<CURL, CurlCleanup> curl(api->easyInit());
  if (!curl) return checkError("the check could not be started");
  Sink sink;
  sink.maxSize = limits.maxSize;
  sink.cancelled = &cancelled;
  CURL* c = curl.get();
  // Every option is one this libcurl knows; a failure to set one would be a build fault.
  (void)api->setopt(c, CURLOPT_URL, address.c_str());
  (void)api->setopt(c, CURLOPT_NOSIGNAL, 1L);
  (void)api->setopt(c, CURLOPT_PROTOCOLS_STR, "https,http");
  (void)api->setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  (void)api->setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  (void)api->setopt(c, CURLOPT_MAXREDIRS, 5L);
  (void)api->setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  (void)api->setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  (void)api->setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  (void)api->setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  (void)api->setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxSize));
  (void)api->setopt(c, CURLOPT_USERAGENT, "Tarnwick");
  (void)api->setopt(c, CURLOPT_WRITEFUNCTION, &Sink::write);
  (void)api->setopt(c, CURLOPT_WRITEDATA, &sink);
  (void)api->setopt(c, CURLOPT_NOPROGRESS, 0L);
  (void)api->setopt(c, CURLOPT_XFERINFOFUNCTION, &Sink::progress);
  (void)api->setopt(c, CURLOPT_XFERINFODATA, &sink);

  const CURLcode result = api->perform(c);
  // Looked at before the other results: a chunk refused by Sink::write ends as a general write
  // error, which would hide the real reason. CURLE_FILESIZE_EXCEEDED is libcurl's own refusal
  // under CURLOPT_MAXFILESIZE_LARGE.
  if (sink.tooLarge || result == CURLE_FILESIZE_EXCEEDED) {
    return checkError("the update information is too large");
  }
  if (result != CURLE_OK) {
    if (auto words = fetchFailureInWords(result)) return checkError(*words);
    return checkError(std::string("the update server could not be read (") + api->strerror(result) +
                      ")");
  }
  long status = 0;
  (void)api->getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // An HTTP error is still a successful transfer to libcurl, as CURLOPT_FAILONERROR is not set.
  // Without this test the body of a 404 page would go on to be parsed as a feed. After redirects
  // the status is that of the last response.
  if (status != 200) {
    return checkError("the update server answered with an error (HTTP " + std::to_string(status) +
                      ")");
  }
  // A member of a local is not moved implicitly on return, so without std::move the body would be
  // copied.
  return std::move(sink.body);
}

// Each step needs the one before it: a fetched body, a feed that parses, and a readable version of
// this build. The first to fail gives the outcome its text.
UpdateCheckOutcome judge(const Result<std::string>& fetched, const std::string& current) {
  using Kind = UpdateCheckOutcome::Kind;
  const auto failed = [](const std::string& why) {
    return UpdateCheckOutcome{Kind::failed, "Could not check for updates", sentence(why), {}};
  };
  if (!fetched) return failed(fetched.error().message);
  auto feed = UpdateFeed::parse(*fetched);
  if (!feed) return failed(feed.error().message);
  const auto mine = Version::parse(current);
  if (!mine) return failed("this build does not know its own version");
  // Only a strictly greater feed version counts as newer. A build that is equal to the feed or
  // ahead of it is told that it is up to date.
  if (compare(feed->version, *mine) > 0) {
    return UpdateCheckOutcome{Kind::newer, "Tarnwick " + feed->version.text() + " is available",
                              "You have version " + current + ".", feed->page};
  }
  return UpdateCheckOutcome{
      Kind::current, "Tarnwick is up to date", "You have the newest version, " + current + ".", {}};
}

FeedUpdater::FeedUpdater(std::string feedAddress, std::string currentVersion, MainLoop& loop,
                         Report report, FetchLimits limits)
    : feedAddress_(std::move(feedAddress)),
      currentVersion_(std::move(currentVersion)),
      loop_(loop),
      report_(std::move(report)),
      limits_(limits) {}

FeedUpdater::~FeedUpdater() {
  // Set before the join; otherwise the destructor could wait for as long as limits.total allows.
  cancelled_->store(true);
  if (worker_.joinable()) worker_.join();
}

bool FeedUpdater::canCheckForUpdates() const {
  return started_ && !feedAddress_.empty() && !checking_;
}

void FeedUpdater::checkForUpdates() {
  if (!canCheckForUpdates()) return;
  // Loads libcurl before a thread exists for it. On failure the report is made before this method
  // returns, and checking_ stays false, so the user can ask again.
  if (Curl::get() == nullptr) {
    if (report_) report_(judge(checkError("the check could not be started"), currentVersion_));
    return;
  }
  // Assigning to a std::thread that is still joinable ends the program.
  if (worker_.joinable()) worker_.join();
  checking_ = true;
  // The worker gets copies and shared pointers instead of `this`, so it never touches the
  // updater's members. The loop is held by reference and has to outlive the thread.
  worker_ = std::thread([address = feedAddress_, limits = limits_, cancelled = cancelled_,
                         self = std::weak_ptr<FeedUpdater*>(self_), &loop = loop_] {
    auto fetched = fetchFeed(address, limits, *cancelled);
    // The updater is reached only inside the posted closure, on the main loop, so checking_ and
    // report_ need no lock. If the updater is gone by then, lock() gives null and the result is
    // dropped.
    loop.post([self, fetched = std::move(fetched)] {
      if (const auto updater = self.lock()) (*updater)->finish(fetched);
    });
  });
}

void FeedUpdater::finish(const Result<std::string>& fetched) {
  if (worker_.joinable()) worker_.join();  // it has handed its result over and is ending
  // Cleared before the report, so that a callback asking canCheckForUpdates() sees the check as
  // over and may start another.
  checking_ = false;
  if (report_) report_(judge(fetched, currentVersion_));
}

}  // namespace tarnwick
