/*
 * Asks the instance-metadata service for its availability zone over HTTP and tests the zone's
 * prefix. The service address is shared by the process and guarded by a mutex, while each request
 * uses its own curl handle and body buffer. Transport errors travel up as an empty optional, with
 * the cause in the caller's string when one is given.
 */
#include "baselib/util/openstack/openstack.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace korvex::baselib::util::openstack {

namespace {

std::mutex address_mu;
// Allocated once and not deleted, so it stays usable while other statics are destroyed at exit.
// Callers hold address_mu.
std::string& Address() {
  static std::string* address = new std::string(DEFAULT_METADATA_ADDRESS);
  return *address;
}

void GlobalInit() {
  // curl_global_init is not thread-safe; run it once before the first handle.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Body {
  std::string data;
  bool too_large = false;
};

// Curl treats a return other than the byte count as a write error. The size is tested before
// appending, so `data` never passes MAX_BODY_SIZE; a body of exactly that size is accepted.
size_t OnData(char* ptr, size_t size, size_t nmemb, void* user) {
  auto* body = static_cast<Body*>(user);
  size_t n = size * nmemb;
  if (body->data.size() + n > MAX_BODY_SIZE) {
    body->too_large = true;
    return 0;  // aborts the transfer
  }
  body->data.append(ptr, n);
  return n;
}

std::optional<std::string> Fail(std::string* err, std::string text) {
  if (err != nullptr) *err = std::move(text);
  return std::nullopt;
}

}  // namespace

void SetMetadataAddress(const std::string& host_port) {
  std::lock_guard lock(address_mu);
  Address() = host_port;
}

std::string GetMetadataAddress() {
  std::lock_guard lock(address_mu);
  return Address();
}

std::optional<std::string> GetStringContents(const std::string& url, std::string* err) {
  GlobalInit();
  // The deleter frees the handle on every return path below.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return Fail(err, "Get \"" + url + "\": cannot make a client");
  Body body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  // Covers connecting, sending and reading headers and body.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout));
  // Threads call this; no SIGALRM-based resolver time-outs.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The metadata service is link-local: never through a proxy from the process environment.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  // Limits the first request and any redirect to HTTP and HTTPS, so a server cannot redirect the
  // client to a file URL.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(h);
  // Tested before `rc`, because the abort in OnData also makes the transfer fail and would hide
  // the real cause behind a general write error.
  if (body.too_large) return Fail(err, "Get \"" + url + "\": response body too large");
  if (rc != CURLE_OK) {
    // Curl may leave the buffer empty, in which case the general text for the code is used.
    return Fail(err, "Get \"" + url + "\": " + (errbuf[0] != 0 ? errbuf : curl_easy_strerror(rc)));
  }
  return std::move(body.data);
}

std::optional<std::string> GetAvailabilityZone(std::string* err) {
  return GetStringContents("http://" + GetMetadataAddress() + AVAILABILITY_ZONE_PATH, err);
}

// A failed request counts as false, and the call can block for up to `timeout`. rfind with
// position 0 looks only at the start, so "kr-central-1a" matches and "kr-central-2" does not.
bool IsKIC() {
  std::optional<std::string> zone = GetAvailabilityZone();
  return zone && zone->rfind("kr-central-1", 0) == 0;
}

}  // namespace korvex::baselib::util::openstack
