// A component's revisions.xml (its revisions and the common files they
// share) and revision.xml (the files of one revision), with the builders
// that make new, unsigned ones from a directory tree.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "engine/zone-xml/zone-xml.hpp"

// Called by the revision builder for each file: true when the file is to be
// listed, after filling in its size, hash and packed variant. The builder
// passes empty strings and a zero packed size.
typedef bool (*create_revision_cb_t)(const boost::filesystem::path& file, uint64_t& size, std::string& hash,
                                     std::string& lzma_name, uint64_t& lzma_size, std::string& lzma_hash);

class revisions_xml_t : public zone_xml_t {
 public:
  revisions_xml_t(const boost::filesystem::path& path, bool verify) : zone_xml_t(path, verify) {}
  // The document from bytes already read.
  revisions_xml_t(const char* data, unsigned int size, bool verify) : zone_xml_t(data, size, verify) {}
  // A new document listing every folder directly in `folder` as a revision.
  explicit revisions_xml_t(const boost::filesystem::path& folder);

  // Revision numbers in document order, duplicates kept. None: an error
  // line and xml_parse_error "empty revision list".
  std::vector<uint64_t> get_revisions_list();
  // The common files; empty when there is none. Their names are a
  // component's (zone-names.hpp).
  zone_file_list_t get_files();
};

class revision_xml_t : public zone_xml_t {
 public:
  revision_xml_t(const boost::filesystem::path& path, bool verify) : zone_xml_t(path, verify) {}
  revision_xml_t(const char* data, unsigned int size, bool verify) : zone_xml_t(data, size, verify) {}
  // A new document with a file tag for every file below `folder` that the
  // callback accepts. A missing folder raises xml_construct_error.
  revision_xml_t(const boost::filesystem::path& folder, create_revision_cb_t callback);

  // Every file tag; none raises xml_empty_node_error "empty result".
  zone_file_list_t get_files();
  // Only the files of this architecture and platform and the common ones.
  zone_file_list_t get_files(const std::string& architecture, const std::string& platform);
};
