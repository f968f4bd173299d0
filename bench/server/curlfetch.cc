// curlfetch: libcurl fetching URLs one after another, each with a new transfer, on one thread,
// with the options the URL layer gives a relayed transfer (large reads, redirects followed, TCP
// keep-alive). The upstream half of a relayed answer, measured alone.
//
//   curlfetch URL...
//
// Prints one JSON line: {"fetches":N,"errors":E,"bytes":B,"cpuMicros":C}, C being the process's
// CPU time over the fetches (both user and system). An error is a failed transfer or a status
// other than 200.
#include <curl/curl.h>

#include <cstdio>
#include <ctime>

namespace {

size_t discard(char*, size_t size, size_t n, void* bytes) {
  *static_cast<curl_off_t*>(bytes) += static_cast<curl_off_t>(size * n);
  return size * n;
}

size_t headerLine(char*, size_t size, size_t n, void*) {
  return size * n;
}

double cpuMicros() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: curlfetch URL...\n");
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURLM* multi = curl_multi_init();
  curl_off_t bytes = 0;
  int errors = 0;
  const double start = cpuMicros();
  for (int i = 1; i < argc; ++i) {
    CURL* e = curl_easy_init();
    curl_easy_setopt(e, CURLOPT_URL, argv[i]);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L << 10);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &headerLine);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &discard);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &bytes);
    curl_multi_add_handle(multi, e);
    int running = 1;
    while (running) {
      curl_multi_perform(multi, &running);
      if (running) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    int left = 0;
    CURLcode result = CURLE_OK;
    while (CURLMsg* m = curl_multi_info_read(multi, &left))
      if (m->msg == CURLMSG_DONE) result = m->data.result;
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    if (result != CURLE_OK || status != 200) ++errors;
    curl_multi_remove_handle(multi, e);
    curl_easy_cleanup(e);
  }
  const double cpu = cpuMicros() - start;
  std::printf("{\"fetches\":%d,\"errors\":%d,\"bytes\":%lld,\"cpuMicros\":%.0f}\n", argc - 1,
              errors, static_cast<long long>(bytes), cpu);
  curl_multi_cleanup(multi);
  curl_global_cleanup();
  return errors ? 1 : 0;
}
