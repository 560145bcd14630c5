// The metadata stages of an update step: versions.xml with the version and
// timestamp checks and the global files, metafile.xml with the end of
// support, products.xml with the version files and the groups, and the group
// revision files with their timestamps.
#include <ctime>
#include <memory>

#include <boost/filesystem/operations.hpp>

#include "common/logger.hpp"
#include "common/own-files.hpp"
#include "engine/model/context.hpp"
#include "engine/zone-xml/group_xml.hpp"
#include "engine/zone-xml/metafile_xml.hpp"
#include "engine/zone-xml/products_xml.hpp"
#include "engine/zone-xml/versions_xml.hpp"
#include "engine/zone-xml/zone-queries.hpp"
#include "engine/run/signed-fetch.hpp"
#include "engine/transfers/zones.hpp"

namespace fs = boost::filesystem;

namespace {

const char k_loader[] = "[ Loader ] ";
const char k_metafile[] = "[Metafile] ";

// A timestamp text of a zone document; an empty one counts as 1. A text
// that is no number makes the document a bad XML file.
uint64_t timestamp_value(const std::string& text) {
  return text.empty() ? 1 : zone_queries::to_number<uint64_t>(text, "value");
}

// The local time as one number of fourteen digits: YYYYMMDDhhmmss.
uint64_t local_time_number() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[32];
  const size_t n = std::strftime(buffer, sizeof buffer, "%Y%m%d%H%M%S", &local);
  return zone_queries::to_number<uint64_t>(std::string(buffer, n), "time");
}

}  // namespace

void upd_context_t::load_repodb_when_pending() {
  if (!repodb_load_pending) return;
  repodb_load_pending = false;
  repodb.load_or_rebuild(repository_dir);
}

uint64_t upd_context_t::process_versions_xml(const std::string& destination, if_zone_t& zone,
                                             zone_attempt_state_t& attempt) {
  zone_documents_t& documents = attempt.documents;
  // Only a verified versions.xml replaces the copy a finished run left,
  // which the local components are read from.
  const auto fetched = signed_fetch::fetch_signed<versions_xml_t>(zone, "versions.xml", destination);
  versions_xml_t& versions = *fetched;
  versions.get_xml_hashes(version, documents.xml_hashes);

  verification_product_in_zone(versions, attempt.installed);
  check_zone_timestamp(versions, zone, documents);
  load_repodb_when_pending();

  documents.global_files = make_file_list(versions.get_files());
  if (!documents.global_files.empty()) {
    VTLOG(debug_short) << k_loader << "GLOBAL FILES [ " << documents.global_files.size() << " ] :";
  }
  return build_global_download_list(documents);
}

void upd_context_t::verification_product_in_zone(versions_xml_t& versions, installed_set_t& installed) {
  if (!versions.has_version(version)) {
    VTLOG(error) << k_loader << "Version " << version << " not found in version.xml! " << "Available versions: ";
    for (const auto& v : versions.get_versions()) {
      VTLOG(error) << k_loader << "  ver." << v.name << ". Products:";
      for (const auto& p : v.products) VTLOG(error) << k_loader << "    " << p;
    }
    BOOST_THROW_EXCEPTION(zone_product_error()
                          << common::tag_error_desc_c("specified version not exists in versions.xml"));
  }
  if (components_given || mode == run_mode_t::update_info) return;

  std::set<std::string> new_groups;
  for (auto& product : installed.products) {
    if (!versions.has_product(version, product.name)) {
      product.removed = true;
      VTLOG(info) << k_loader << "Product " << product.name << " not found in version.xml. Product will be removed";
    }
    if (!product.removed && !product.group.empty()) new_groups.insert(product.group);
  }
  for (const auto& group : installed.groups) {
    if (new_groups.count(group)) continue;
    boost::system::error_code ec;
    fs::remove(fs::path(repo_layout::version_dir(repository_dir, version)) / (group + "-revision.xml"), ec);
  }
  installed.groups = std::move(new_groups);
}

void upd_context_t::check_zone_timestamp(versions_xml_t& versions, if_zone_t& zone, zone_documents_t& documents) {
  const uint64_t ts = timestamp_value(versions.get_timestamp(version));
  documents.zone_ts = ts;
  require_zone_can_update(ts, zone);
}

void upd_context_t::require_zone_can_update(uint64_t ts, if_zone_t& zone) {
  VTLOG(info) << k_loader << "Timestamp zone is " << ts;
  if (mode == run_mode_t::repository_check) return;
  if (ts == newest_local_ts && newest_local_ts == oldest_local_ts) {
    VTLOG(info) << k_loader << "Zone " << zone.name_for_log() << " has no new updates!";
    // Kept only while shared (every zone of a zone list is): nothing else
    // could make sure it lives until the check.
    if (std::shared_ptr<if_zone_t> kept = zone.weak_from_this().lock()) no_update_zones.push_back(std::move(kept));
    BOOST_THROW_EXCEPTION(no_new_updates_error());
  }
  if (strict_repository || synchronization || ignore_zone_ts) return;
  if (ts < newest_local_ts) {
    VTLOG(info) << k_loader << "Zone " << zone.name_for_log() << " is too old for update!";
    BOOST_THROW_EXCEPTION(old_zone_error());
  }
  VTLOG(info) << k_loader << "Zone " << zone.name_for_log() << " has valid timestamp for update";
}

void upd_context_t::process_metafile_xml(const std::string& destination, if_zone_t& zone,
                                         zone_attempt_state_t& attempt) {
  const std::string rel = version + "/" + "metafile.xml";
  if (!attempt.documents.xml_hashes.count(rel)) return;
  const component_run_t run = component_run(attempt.documents);

  std::unique_ptr<metafile_xml_t> metafile;
  try {
    if (run.check_xml_hash(rel, destination, true)) {
      metafile = std::make_unique<metafile_xml_t>(destination, true);
    } else {
      metafile = signed_fetch::fetch_signed<metafile_xml_t>(zone, rel, destination, run.get_hash(rel));
    }
  } catch (const std::exception&) {
    VTLOG(warning) << k_metafile << "Unable get META information about products!";
    return;
  } catch (const boost::exception&) {
    VTLOG(warning) << k_metafile << "Unable get META information about products!";
    return;
  }

  for (auto& product : attempt.installed.products) {
    const auto it = metafile->products.find(product.name);
    if (it == metafile->products.end()) continue;
    const metafile_product_t& meta = it->second;

    const uint64_t now = local_time_number();
    // A product without an end-of-support time is supported without end.
    const bool has_end = !meta.timestamp.empty();
    const uint64_t end = has_end ? zone_queries::to_number<uint64_t>(meta.timestamp, "timestamp") : 0;

    VTLOG(debug_short) << k_metafile << "PRODUCT                  : " << product.name;
    if (has_end) {
      VTLOG(debug_short) << k_metafile << "THE END OF TIME SUPPORT  : " << end << ". " << "Current TIME: " << now;
    } else {
      VTLOG(debug_short) << k_metafile << "THE END OF TIME SUPPORT  : " << ". " << "Current TIME: " << now;
    }
    if (meta.disable_updates_after_x && has_end && now >= end) {
      VTLOG(warning) << k_metafile << "PRODUCT " << product.name << " IS NOT SUPPORTED! UPDATING IS DISABLED!";
      product.disabled = true;
    }
    if (callbacks.progress) {
      const upd_metainfo_t info = {"metainfo", meta.name.c_str(), meta.default_language.c_str(), &meta.links,
                                   meta.timestamp.c_str()};
      report_progress(UPD_PROGRESS_META, &info);
    }
    VTLOG(debug_short) << k_metafile << "The transfer of information from the metafile output.";
  }
}

uint64_t upd_context_t::process_products_xml(const std::string& destination, if_zone_t& zone,
                                             zone_attempt_state_t& attempt, std::vector<upd_comp_t>& list) {
  zone_documents_t& documents = attempt.documents;
  std::set<std::string>& groups = attempt.installed.groups;
  const component_run_t run = component_run(documents);
  const std::string rel = version + "/" + "products.xml";
  if (run.check_xml_hash(rel, destination, true)) {
    documents.products_xml = std::make_shared<products_xml_t>(destination, true);
  } else {
    documents.products_xml = signed_fetch::fetch_signed<products_xml_t>(zone, rel, destination, run.get_hash(rel));
  }

  documents.version_files = make_file_list(documents.products_xml->get_files());
  if (!documents.version_files.empty()) {
    VTLOG(debug_short) << k_loader << "VERSION FILES [ " << documents.version_files.size() << " ] :";
  }
  build_version_download_list(documents);

  if (groups.empty() && (only_download_files || synchronization)) {
    const std::set<std::string> zone_groups = documents.products_xml->get_groups();
    groups.insert(zone_groups.begin(), zone_groups.end());
  }
  VTLOG(debug_short) << k_loader << "Groups: ";
  for (const auto& group : groups) VTLOG(debug_short) << k_loader << "   " << group;

  list = update_component_list(*documents.products_xml, attempt);
  return get_download_size(zone_documents_t::records_at(documents.version_files, documents.version_to_download));
}

void upd_context_t::get_group_timestamps(if_zone_t& zone, const std::string& root, zone_attempt_state_t& attempt) {
  zone_documents_t& documents = attempt.documents;
  // In synchronisation mode the component meta-file hashes come from the
  // group files alone.
  if (synchronization) documents.xml_hashes.clear();
  documents.group_timestamps.clear();
  for (const auto& group : attempt.installed.groups) {
    const std::string name = group + "-revision.xml";
    const fs::path destination = fs::path(repo_layout::version_dir(root, version)) / name;
    common::make_own_folders(repository_dir, destination.parent_path());
    // A group file that does not verify gives its timestamp as one that
    // cannot be read, and leaves the local copy as it was.
    uint64_t ts = k_unreadable_group_ts;
    signed_fetch::with_side_file(zone, version + "/" + name, destination, "", [&](const fs::path& side) {
      const std::unique_ptr<group_xml_t> doc = load_group_file(side.string(), destination.string());
      ts = group_file_timestamp(doc.get(), destination.string(), documents);
      if (doc) fs::rename(side, destination);
    });
    documents.group_timestamps[group] = ts;
    VTLOG(info) << k_loader << "Zone " << zone.name_for_log() << " has <" << group << "> " << "group timestamp = "
                << ts;
  }
}

// versions.xml passed the timestamp check, but a mirror that lags behind
// (or replays older signed files) may pair it with older group files, whose
// revisions would leave every component as it is or even take it back. Such
// a zone is an old zone, so that the next one is tried:
// - a group file older than a local component of its group;
// - nothing newer than the local components in any group file, while
//   versions.xml is newer than the local state and than the group file of
//   every component of the version, and the zone offers nothing else: no
//   global or version file to fetch, no change to the component set. A
//   release of versions.xml or products.xml alone offers one of these.
// Where a component's group file was not fetched (another product's
// group), the version's timestamp may belong to it: the zone is not judged.
void upd_context_t::verification_group_timestamps(if_zone_t& zone, const zone_documents_t& documents,
                                                  const std::vector<upd_comp_t>& list, bool offers_more) {
  if (mode == run_mode_t::repository_check || strict_repository || synchronization || ignore_zone_ts) return;
  const std::map<std::string, uint64_t>& group_timestamps = documents.group_timestamps;
  const uint64_t zone_ts = documents.zone_ts;
  const std::shared_ptr<products_xml_t>& products_xml = documents.products_xml;
  const auto group_ts = [&](const std::string& group, uint64_t& ts) {
    const auto it = group_timestamps.find(group);
    if (group.empty() || it == group_timestamps.end()) return false;
    ts = it->second;
    return true;
  };

  bool behind = false, newer = false, grouped = false;
  for (const upd_comp_t& c : list) {
    uint64_t ts = 0;
    if (!group_ts(c.group, ts)) {
      if (c.group.empty() && zone_ts > c.old_ts) newer = true;
      continue;
    }
    grouped = true;
    if (ts < c.old_ts) behind = true;
    if (ts > c.old_ts) newer = true;
  }

  bool stale = !behind && !newer && !offers_more && grouped && zone_ts > newest_local_ts && products_xml;
  if (stale) {
    for (const zone_component_t& c : products_xml->get_components()) {
      uint64_t ts = 0;
      if (!group_ts(c.group, ts) || ts >= zone_ts) {
        stale = false;
        break;
      }
    }
  }
  if (!behind && !stale) return;
  VTLOG(info) << k_loader << "Zone " << zone.name_for_log() << " has group files older than "
              << (behind ? "the repository" : "its versions.xml");
  VTLOG(info) << k_loader << "Zone " << zone.name_for_log() << " is too old for update!";
  BOOST_THROW_EXCEPTION(old_zone_error());
}

std::unique_ptr<group_xml_t> upd_context_t::load_group_file(const std::string& path, const std::string& shown) {
  try {
    return std::make_unique<group_xml_t>(path, true);
  } catch (const std::exception&) {
  } catch (const boost::exception&) {
  }
  VTLOG(warning) << "[  XML   ] " << "Error parse " << shown << ". Unknown timestamp";
  return nullptr;
}

uint64_t upd_context_t::group_file_timestamp(group_xml_t* group, const std::string& shown,
                                             zone_documents_t& documents) {
  if (!group) return k_unreadable_group_ts;
  try {
    group->get_xml_hashes(documents.xml_hashes);
  } catch (const std::exception&) {
    // A group file without component hashes still gives its timestamp.
  } catch (const boost::exception&) {
  }
  try {
    return timestamp_value(group->get_timestamp());
  } catch (const std::exception&) {
  } catch (const boost::exception&) {
  }
  VTLOG(warning) << "[  XML   ] " << "Error parse " << shown << ". Unknown timestamp";
  return k_unreadable_group_ts;
}

uint64_t upd_context_t::read_group_timestamp(const std::string& path, zone_documents_t& documents) {
  const std::unique_ptr<group_xml_t> group = load_group_file(path, path);
  return group_file_timestamp(group.get(), path, documents);
}

uint64_t upd_context_t::read_zone_metadata(if_zone_t& zone, const std::string& root, zone_attempt_state_t& attempt,
                                           std::vector<upd_comp_t>& list) {
  const fs::path folder = fs::path(root) / version;
  // The alternate root of the update information is the host's, made by it.
  if (root == repository_dir) {
    common::make_own_folders(repository_dir, folder);
  } else {
    fs::create_directory(folder);
  }
  const uint64_t global_bytes = process_versions_xml((fs::path(root) / "versions.xml").string(), zone, attempt);
  process_metafile_xml((folder / "metafile.xml").string(), zone, attempt);
  // Whether this zone's component list changes the set, told apart from
  // what an earlier operation changed.
  bool& component_set_changed = attempt.documents.component_set_changed;
  const std::vector<upd_comp_t>& removed_components = attempt.installed.removed_components;
  const bool set_changed_before = component_set_changed;
  const size_t removed_before = removed_components.size();
  component_set_changed = false;
  uint64_t version_bytes = 0;
  try {
    version_bytes = process_products_xml((folder / "products.xml").string(), zone, attempt, list);
  } catch (...) {
    component_set_changed = component_set_changed || set_changed_before;
    throw;
  }
  const bool set_changes = component_set_changed || removed_components.size() > removed_before;
  component_set_changed = component_set_changed || set_changed_before;
  get_group_timestamps(zone, root, attempt);
  verification_group_timestamps(zone, attempt.documents, list, set_changes || global_bytes + version_bytes > 0);
  return global_bytes + version_bytes;
}
