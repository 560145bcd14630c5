// A host process that watches when libcurl and libxml2 are started: it puts
// its own curl_global_init and xmlInitParser in front of the libraries'
// (they pass the call on) and notes the first caller of each, whether main
// had begun, and how often each was called. It then makes the loader calls
// a host starts with and prints what it saw, one "key=value" per line.
//
//   vtupd-start-up-probe ZONE-DIR
//
// ZONE-DIR: an empty directory to serve as a directory zone; the probe
// writes a versions.xml into it that is no XML document.
#include <dlfcn.h>
#include <pthread.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <curl/curl.h>
#include <libxml/parser.h>

#include "upd-loader.h"

namespace {

// Plain data only: the libraries may be called before any constructor of
// this unit has run.
struct watch_t {
  int calls;
  bool before_main;
  pthread_t first_thread;
};

bool g_main_started = false;
watch_t g_curl, g_xml;

void note(watch_t& w) {
  if (w.calls++ == 0) w.first_thread = pthread_self();
  if (!g_main_started) w.before_main = true;
}

template <class F>
F next_definition(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void print(const char* key, long value) { std::printf("%s=%ld\n", key, value); }

}  // namespace

extern "C" CURLcode curl_global_init(long flags) {
  note(g_curl);
  static const auto real = next_definition<CURLcode (*)(long)>("curl_global_init");
  return real ? real(flags) : CURLE_FAILED_INIT;
}

extern "C" void xmlInitParser(void) {
  note(g_xml);
  static const auto real = next_definition<void (*)(void)>("xmlInitParser");
  if (real) real();
}

int main(int argc, char** argv) {
  g_main_started = true;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s ZONE-DIR\n", argv[0]);
    return 2;
  }
  const std::string zone_dir = argv[1];
  print("curl_before_main", g_curl.before_main);
  print("xml_before_main", g_xml.before_main);

  // A context set up for a run: nothing of either library yet.
  upd_context_t* context = upd_context_create();
  upd_context_set_version(context, "12");
  upd_context_set_repository(context, (zone_dir + "/repo").c_str(), "");
  upd_context_add_product(context, "suite", "base");
  upd_zonelist_t* zones = upd_zonelist_create();
  print("curl_calls_after_settings", g_curl.calls);
  print("xml_calls_after_settings", g_xml.calls);

  // The first HTTP zone, made in another thread of the host.
  pthread_t maker{};
  int added = -1;
  std::thread([&] {
    maker = pthread_self();
    added = upd_zonelist_add_zone(zones, "http://127.0.0.1:9", "");
  }).join();
  print("http_zone_added", added);
  print("curl_calls_after_first_zone", g_curl.calls);
  print("curl_started_by_zone_maker", g_curl.calls > 0 && pthread_equal(g_curl.first_thread, maker));
  upd_zonelist_add_zone(zones, "http://127.0.0.1:9", "");
  print("curl_calls_after_second_zone", g_curl.calls);
  upd_zonelist_free(zones);

  // The first document read: a sync over a directory zone whose
  // versions.xml is not XML.
  std::ofstream(zone_dir + "/versions.xml") << "not a document";
  zones = upd_zonelist_create();
  upd_zonelist_add_zone(zones, ("file://" + zone_dir).c_str(), "");
  const pthread_t runner = pthread_self();
  const int result = upd_context_sync(context, zones);
  print("sync_failed", result != 1 && result != 3 && result != 5);
  print("xml_started_by_sync", g_xml.calls > 0);
  print("xml_started_by_runner", g_xml.calls > 0 && pthread_equal(g_xml.first_thread, runner));
  print("curl_calls_at_end", g_curl.calls);
  upd_zonelist_free(zones);
  upd_context_free(context);
  return 0;
}
