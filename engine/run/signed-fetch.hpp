// Fetching a zone document so that only a verified one replaces the local
// copy. The zone's file goes to a side file beside the destination
// ("versions.xml.unverified") and is read from there; it takes the
// destination's name once its signature verified. A zone that serves a bad
// document leaves the copy of an earlier run as it was.
#pragma once

#include <memory>
#include <string>

#include <boost/filesystem/operations.hpp>

#include "common/file-io.hpp"
#include "common/file-remover.hpp"
#include "engine/transfers/zones.hpp"
#include "engine/zone-xml/zone-names.hpp"

namespace signed_fetch {

inline boost::filesystem::path side_file_of(const boost::filesystem::path& destination) {
  return destination.parent_path() / (destination.filename().string() + repository_names::side_file_suffix);
}

// Fetches the zone's file (checked against hash when it is not empty) to the
// side file of destination and hands its path to use(); the side file is gone
// afterwards unless use() renamed it.
template <class Use>
void with_side_file(if_zone_t& zone, const std::string& remote_name, const boost::filesystem::path& destination,
                    const std::string& hash, Use use) {
  const common::file_remover_t side(side_file_of(destination));
  zone.download_file(remote_name, side.path(), hash, 0);
  use(side.path());
}

// Fetches the document and loads it as a signed Doc; only then does it
// replace the local copy at destination. A copy that already holds the same
// bytes (a run that finds nothing new) is left as it is and the side file
// goes instead: the run writes nothing over a file that did not change.
template <class Doc>
std::unique_ptr<Doc> fetch_signed(if_zone_t& zone, const std::string& remote_name,
                                  const boost::filesystem::path& destination, const std::string& hash = std::string()) {
  std::unique_ptr<Doc> doc;
  with_side_file(zone, remote_name, destination, hash, [&](const boost::filesystem::path& side) {
    doc.reset(new Doc(side, true));
    if (!common::same_file_bytes(side, destination)) boost::filesystem::rename(side, destination);
  });
  return doc;
}

}  // namespace signed_fetch
