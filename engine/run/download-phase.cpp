// The download phase of an update step: which global and version files are
// still missing, and the transfers of everything pending in a fixed order.
#include <limits>
#include <memory>

#include <boost/filesystem/path.hpp>

#include "common/logger.hpp"
#include "engine/model/components.hpp"
#include "engine/model/context.hpp"
#include "engine/transfers/download-ahead.hpp"
#include "engine/transfers/http-zone.hpp"
#include "engine/transfers/zones.hpp"

namespace fs = boost::filesystem;

uint64_t upd_context_t::build_global_download_list(zone_documents_t& documents) {
  std::vector<file_info_t*> pending;
  component_run(documents).build_download_list(documents.global_files, file_list_t(), pending, repository_dir, "");
  documents.global_to_download = zone_documents_t::positions_of(documents.global_files, pending);
  return get_download_size(pending);
}

uint64_t upd_context_t::build_version_download_list(zone_documents_t& documents) {
  std::vector<file_info_t*> pending;
  // The version files live below the version folder: a copy there is what
  // counts, not one of the same name at the repository root.
  component_run(documents).build_download_list(documents.version_files, file_list_t(), pending,
                                               repo_layout::version_dir(repository_dir, version), "");
  documents.version_to_download = zone_documents_t::positions_of(documents.version_files, pending);
  return get_download_size(pending);
}

void upd_context_t::download_all(if_zone_t& zone, zone_documents_t& documents, std::vector<upd_comp_t>& components,
                                 uint64_t total, second_connection_t* connection, download_ahead_t* prepared) {
  const std::vector<file_info_t*> global_to_download =
      zone_documents_t::records_at(documents.global_files, documents.global_to_download);
  const std::vector<file_info_t*> version_to_download =
      zone_documents_t::records_at(documents.version_files, documents.version_to_download);
  // done counts every byte the zone has fetched since it was made; a total
  // of this phase's bytes alone would lie behind it from the start of a
  // second phase. Sizes come from the zone: the sum saturates.
  const uint64_t done = zone.progress.done;
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  zone.progress.set_total(total > max - done ? max : done + total);

  second_connection_t own_connection;
  std::unique_ptr<download_ahead_t> own;
  download_ahead_t* ahead = prepared;
  if (prepared == nullptr || !prepared->running()) {
    // Nothing of it is taken; it ends before another one shares its
    // connection.
    if (prepared != nullptr) prepared->stop();
    // Every list of the phase in its order, for the fetches ahead, which
    // read them as they are handed over.
    std::vector<ahead_list_t> lists = {{&global_to_download, "", repository_dir},
                                       {&version_to_download, version + "/", fs::path(repository_dir) / version}};
    std::vector<std::vector<upd_comp_t::list_download_t>> own_lists;
    own_lists.reserve(components.size());
    for (upd_comp_t& comp : components) {
      own_lists.push_back(comp.list_downloads(*this));
      for (const upd_comp_t::list_download_t& l : own_lists.back())
        lists.push_back({&l.entries, l.remote_prefix, l.local_dir});
      lists.push_back(
          {nullptr, own_lists.back().back().remote_prefix, own_lists.back().back().local_dir, &comp.patch_files});
    }
    own.reset(new download_ahead_t(zone, lists, connection != nullptr ? *connection : own_connection));
    ahead = own.get();
  } else {
    ahead->begin_phase();
  }
  // Each list download below takes what it fetched; its end stops it.
  struct stop_t {
    download_ahead_t& ahead;
    ~stop_t() { ahead.stop(); }
  } stop{*ahead};

  const auto fetched = [this](const file_info_t& entry, const fs::path& destination) {
    repodb.register_fetched(entry, destination, repository_dir);
  };
  zone.download_file_list(global_to_download, "", repository_dir, fetched, ahead);
  zone.download_file_list(version_to_download, version + "/", fs::path(repository_dir) / version, fetched, ahead);
  component_run_t run = component_run(documents);
  run.download_ahead = ahead;
  for (upd_comp_t& comp : components) comp.download_files(zone, run);
}
