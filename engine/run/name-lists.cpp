// The name lists a host can ask the zones for (versions, the components of a
// version, the revisions of a component) and the download of named files
// into the repository root.
//
// versions.xml, products.xml and revisions.xml come without an expected hash
// here, so each is fetched to a side file next to its destination
// ("versions.xml.unverified") and read from there: versions.xml and
// products.xml replace the local copy only after their signature verified;
// a revisions.xml is only read for its list and never replaces the copy
// that belongs to the installed revision.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "common/logger.hpp"
#include "common/own-files.hpp"
#include "engine/model/context.hpp"
#include "engine/repository/repo-lock.hpp"
#include "engine/run/signed-fetch.hpp"
#include "engine/run/zone-loop.hpp"
#include "engine/zone-xml/products_xml.hpp"
#include "engine/zone-xml/revisions_xml.hpp"
#include "engine/zone-xml/versions_xml.hpp"

namespace fs = boost::filesystem;
using signed_fetch::fetch_signed;

namespace {

const char k_loader[] = "[ Loader ] ";

void throw_invalid_param(const char* text) {
  BOOST_THROW_EXCEPTION(invalid_param_error() << common::tag_error_desc_c(text));
}

void require_version(const std::string& version) {
  if (version.empty()) throw_invalid_param("version not specified");
}

// The element after the last "/", which names the file in the repository
// root: the host's name for the zone's file, the last element of which is
// what lands in the repository and so must be a name a zone may use there
// ("", "." or ".." would name the root or its parent, "repodb.xml" the
// database).
std::string checked_last_element(const std::string& name) {
  const std::string::size_type slash = name.rfind('/');
  const std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
  if (const char* fault = zone_name_fault(last)) {
    BOOST_THROW_EXCEPTION(invalid_param_error() << common::tag_error_desc_c("invalid file name")
                                                << common::tag_error_desc(fault)
                                                << common::tag_path(printable_name(name)));
  }
  return last;
}

}  // namespace

const char* upd_context_t::get_versions_list(upd_zonelist_t& zones) {
  operation_scope_t scope(*this, false);
  const repository_lock_t lock(repository_dir);
  for_each_zone(zones, [this](if_zone_t& zone) { get_zone_versions(zone); });
  return version_names.c_str();
}

const char* upd_context_t::get_components_list(upd_zonelist_t& zones) {
  operation_scope_t scope(*this, false);
  require_version(version);
  const repository_lock_t lock(repository_dir);
  for_each_zone(zones, [this](if_zone_t& zone) { get_zone_components(zone); });
  return component_names.c_str();
}

const char* upd_context_t::get_revisions_list(upd_zonelist_t& zones, const char* component) {
  operation_scope_t scope(*this, false);
  require_version(version);
  throw_if_null(component, "components not specified");
  const std::string name(component);
  const repository_lock_t lock(repository_dir);
  for_each_zone(zones, [this, &name](if_zone_t& zone) { get_zone_revisions(zone, name); });
  return revision_names.c_str();
}

void upd_context_t::download_named_files(upd_zonelist_t& zones) {
  operation_scope_t scope(*this, true);
  const repository_lock_t lock(repository_dir);
  for_each_zone(zones, [this](if_zone_t& zone) { download_named_files_from_zone(zone, file_names); });
}

void upd_context_t::get_zone_versions(if_zone_t& zone) {
  const auto versions = fetch_signed<versions_xml_t>(zone, "versions.xml", fs::path(repository_dir) / "versions.xml");
  version_names = versions->get_versions_str();
}

void upd_context_t::get_zone_components(if_zone_t& zone) {
  const fs::path folder = fs::path(repository_dir) / version;
  common::make_own_folders(repository_dir, folder);
  const auto products_doc =
      fetch_signed<products_xml_t>(zone, version + "/" + "products.xml", folder / "products.xml");
  component_names.clear();
  if (products.empty()) {
    component_names = products_doc->get_components_str();
    return;
  }
  // Built aside, so that a product products.xml lacks leaves no half list.
  std::string names;
  for (const upd_product_t& product : products) names += products_doc->get_product_components_str(product.name);
  component_names = names;
}

void upd_context_t::get_zone_revisions(if_zone_t& zone, const std::string& component) {
  const fs::path folder = fs::path(repository_dir) / version / component;
  common::make_own_folders(repository_dir, folder);
  const std::string name = version + "/" + component + "/" + "revisions.xml";
  const fs::path destination = folder / "revisions.xml";
  std::vector<uint64_t> numbers;
  signed_fetch::with_side_file(zone, name, destination, std::string(), [&](const fs::path& side) {
    // A copy that differs from the listed hash fails with wrong_hash_error.
    if (!check_xml_hash(name, side.string(), false)) {
      VTLOG(error) << k_loader << "Invalid hash value for " << destination;
      throw_invalid_param("invalid zone for update.");
    }
    numbers = revisions_xml_t(side, true).get_revisions_list();
  });
  std::string names;
  for (uint64_t n : numbers) names += std::to_string(n) + ";";
  revision_names = names;
}

void upd_context_t::download_named_files_from_zone(if_zone_t& zone, std::vector<std::string> names) {
  std::vector<std::string> targets;
  targets.reserve(names.size());
  for (const std::string& name : names) targets.push_back(checked_last_element(name));
  for (std::size_t i = 0; i < names.size(); ++i) {
    zone.download_named_file(names[i], fs::path(repository_dir) / targets[i]);
  }
}
