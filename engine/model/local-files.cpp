// Local file checks of a component's run: meta files against the hashes the
// zone attempt read, stored files against their entries. The reuse of stored
// copies before a download and the download lists are the repository
// database's (repodb.cpp); the run hands them its repository and the
// options' choice of hash routine.
#include <boost/filesystem/operations.hpp>

#include "common/logger.hpp"
#include "common/sha2.hpp"
#include "engine/errors.hpp"
#include "engine/model/context-parts.hpp"

namespace fs = boost::filesystem;

namespace {

const char k_loader[] = "[ Loader ] ";

void note_in_place(const std::string& path) {
  VTLOG(debug_short) << k_loader << "File " << path << " Already downloaded!";
}

}  // namespace

std::string component_run_t::get_hash(const std::string& name) const {
  const auto it = attempt.xml_hashes.find(name);
  return it == attempt.xml_hashes.end() ? std::string() : it->second;
}

bool component_run_t::check_xml_hash(const std::string& name, const std::string& path, bool quiet) const {
  const auto it = attempt.xml_hashes.find(name);
  if (it == attempt.xml_hashes.end()) return false;
  const std::string& expected = it->second;
  const bool exists = fs::exists(path);
  // A missing copy has no hash to read.
  const std::string actual = exists ? stored_file_hash(path, options.interactive) : std::string();
  // Meta-file hashes are compared exactly; a missing copy never matches,
  // not even an expected text that is empty.
  if (exists && xml_hash_matches(name, path, actual)) return true;
  if (quiet) return false;
  VTLOG(error) << k_loader << "file " << path << " downloaded but has wrong hash!";
  VTLOG(debug_short) << k_loader << "Hash in XML = " << expected << ". file hash = " << actual;
  BOOST_THROW_EXCEPTION(wrong_hash_error()
                        << common::tag_error_desc_c("Check XML Hash from versions.xml; invalid hash. Invalid zone build?")
                        << common::tag_path(path));
}

bool component_run_t::xml_hash_matches(const std::string& name, const std::string& path,
                                       const std::string& actual) const {
  const auto it = attempt.xml_hashes.find(name);
  if (it == attempt.xml_hashes.end() || actual != it->second) return false;
  note_in_place(path);
  return true;
}

bool component_run_t::check_xml_hash(const std::string& name, const std::string& path,
                                     const std::vector<char>& bytes) const {
  common::sha256_hash_t hash;
  hash.init();
  hash.update(bytes.data(), bytes.size());
  hash.final();
  return xml_hash_matches(name, path, hash.str());
}

bool component_run_t::check_file_hash(const std::string& path, const std::string& hash) const {
  return stored_file_has_hash(path, hash, options.interactive);
}

bool component_run_t::check_file(file_info_t& entry, const std::string& folder) const {
  return stored_form_is_valid(entry, folder, options.interactive);
}

bool component_run_t::lookup_stored_file(const file_info_t& entry, file_info_t& record, std::string& stored_path,
                                         bool& trusted) const {
  return repository.repodb.lookup_stored_file(entry, record, stored_path, trusted);
}

bool component_run_t::reuse_stored_file(file_info_t& entry, const file_list_t& list, const std::string& source_folder,
                                        const std::string& target_folder) const {
  return repository.repodb.reuse_stored_file(entry, list, source_folder, target_folder, options.repository_dir,
                                             options.interactive);
}

void component_run_t::build_download_list(file_list_t& list, const file_list_t& local_list,
                                          std::vector<file_info_t*>& pending, const std::string& folder,
                                          const std::string& subfolder) const {
  repository.repodb.build_download_list(list, local_list, pending, folder, subfolder, options.repository_dir,
                                        options.interactive);
}
