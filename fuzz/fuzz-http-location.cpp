// The 204 location of the HTTP zone: the input is the header block of a 204
// reply. Its "X-Vantu-Location" is followed or refused as a transfer does;
// a followed one becomes the zone's base address, file addresses are made
// below it and it is written to the log with its password hidden.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/algorithm/string/predicate.hpp>

#include "engine/transfers/http-zone.hpp"

namespace {

http_zone_t* g_zone = nullptr;

// Whether the address's authority names a user ("user:pass@host").
bool has_user(const std::string& address) {
  const size_t scheme_end = address.find("://");
  const size_t start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  const size_t end = address.find_first_of("/?#", start);
  const size_t at = address.rfind('@', end == std::string::npos ? std::string::npos : end);
  return at != std::string::npos && at >= start;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_zone = new http_zone_t("fuzz.invalid/zone", "prefix");
  g_zone->make_headers(zone_settings_t());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  http_zone_t& zone = *g_zone;
  zone.reply_headers.clear();
  zone.status_line.clear();
  const char* text = reinterpret_cast<const char*>(data);
  for (size_t start = 0; start < size;) {
    size_t end = start;
    while (end < size && text[end] != '\n') ++end;
    if (end < size) ++end;
    read_reply_header(zone, text + start, end - start);
    start = end;
  }

  const char* refusal = redirect_refusal(zone, 0, zone.max_redirects);
  if (redirect_refusal(zone, zone.max_redirects, zone.max_redirects) == nullptr) std::abort();
  const auto found = zone.reply_headers.find("X-Vantu-Location");
  if ((found == zone.reply_headers.end()) != (refusal != nullptr && std::string(refusal) == "Empty redirect header"))
    std::abort();
  if (refusal != nullptr) return 0;

  const std::string location = found->second;
  if (!boost::istarts_with(location, "http://") && !boost::istarts_with(location, "https://")) std::abort();
  const std::string logged = address_for_log(location);
  if (has_user(location) && logged.find("***") == std::string::npos) std::abort();
  if (has_user(logged) && logged.find("://***@") == std::string::npos) std::abort();

  const std::string saved_base = zone.base_address;
  const std::string saved_prefix = zone.path_prefix;
  zone.set_url(location);
  for (const char* prefix : {"", "prefix", "/prefix", "prefix/"}) {
    zone.path_prefix = prefix;
    const std::string address = zone.file_address("versions.xml");
    if (address.rfind(location, 0) != 0 || !boost::ends_with(address, "versions.xml")) std::abort();
    (void)address_for_log(address);
  }
  // A followed redirect drops the Host line; the others stay.
  const size_t kept = zone.request_headers.headers.size();
  zone.request_headers.erase_key("Host:");
  if (zone.request_headers.headers.size() != kept || zone.request_headers.list == nullptr) std::abort();
  zone.base_address = saved_base;
  zone.path_prefix = saved_prefix;
  return 0;
}
