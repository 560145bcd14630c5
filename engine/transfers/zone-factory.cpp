// The one place that knows every kind of zone: a zone address picks its kind.
#include <boost/algorithm/string/predicate.hpp>

#include "engine/transfers/directory-zone.hpp"
#include "engine/transfers/http-zone.hpp"
#include "engine/transfers/zones.hpp"

if_zone_t* create_zone_from_uri(const std::string& address, const std::string& path) {
  const std::string scheme = address.substr(0, 7);
  if (boost::iequals(scheme, "http://")) return new http_zone_t(address.substr(7), path);
  if (boost::iequals(scheme, "file://")) return new file_zone_t(address.substr(7));
  BOOST_THROW_EXCEPTION(invalid_param_error() << common::tag_error_desc_c("unknown protocol") << tag_proto(scheme));
}
