// Signed zone XML documents: the common base of versions.xml, products.xml,
// metafile.xml, the group files, revisions.xml and revision.xml.
//
// A document is signed over its canonical text, which keeps element names,
// attribute names and values and the order of elements and attributes, and
// drops text, comments and every element named "sign":
//
//   <versions><version name="5"><timestamp value="1"/></version><sign value="..."/></versions>
//   canonical: versions (version [name=5;](timestamp [value=1;]))
//
// The signature sits in the value attribute of a "sign" child of the root.
// A document that declares a namespace, has a DTD, holds an entity
// reference or has a ';' in an attribute value never verifies: the
// canonical text could not cover what the readers then see.
//
// An unverified document (one loaded with verify set) is read within bounds
// that no real document comes near: no element with more than 64
// attributes, nothing nested more than 32 deep (common/xml-bounds.hpp), no
// document type declaration (such a document never verifies), and a tree of
// at most unverified_node_limit() nodes. A larger document is first read as a
// stream that keeps only its canonical text, and built once its signature
// holds; so no unverified document costs more than that tree.
//
// Zone data is hostile until verified and stays so for names: every file,
// lzma and patch name read from a file tag must be one a zone may use
// (zone-names.hpp), else the read fails with xml_parse_error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <libxml/tree.h>

#include "common/xml-doc.hpp"
#include "engine/errors.hpp"
#include "engine/zone-xml/zone-names.hpp"

// One patch of a file tag as the zone lists it.
struct zone_patch_t {
  // Relative to the folder the document describes; ".lzma" in it: packed.
  std::string name;
  // Size and hash of the patch file as stored.
  uint64_t size = 0;
  std::string hash;
  // Hash of the plain base file the patch applies to.
  std::string hash_for_patch;
};

// One file tag as the zone lists it: the plain file, its packed variant
// when lzma_name is set, and the patches that can produce it. The engine
// turns these into its own file records.
struct zone_file_t {
  std::string name;
  uint64_t size = 0;
  std::string hash;
  bool optional = false;
  std::string lzma_name;
  uint64_t lzma_size = 0;
  // Hash of the packed file itself, not of its content.
  std::string lzma_hash;
  // In document order.
  std::vector<zone_patch_t> patches;
};

typedef std::vector<zone_file_t> zone_file_list_t;

// About 150 bytes of memory a node; a revision.xml of 100,000 plain files
// has 900,000 nodes. Only tests change the limit, before they load.
constexpr uint64_t k_unverified_node_limit = 1000000;
uint64_t unverified_node_limit();
void set_unverified_node_limit(uint64_t nodes);

// An XPath 1.0 literal that stands for exactly this text, whatever quotes it
// holds, so that a name from outside can never change a query.
std::string xpath_literal(const std::string& text);

class zone_xml_t : public common::xml_doc_t {
 public:
  // Loads the document; with verify set, a missing or invalid signature
  // raises xml_wrong_sign_error, and so does a document type declaration.
  // Load errors pass unchanged.
  zone_xml_t(const boost::filesystem::path& path, bool verify);
  zone_xml_t(const std::string& text, bool verify);
  zone_xml_t(const char* data, unsigned int size, bool verify);

  // True when the root has a "sign" child whose value verifies against the
  // built-in public key over the canonical text.
  bool check_sign();
  // What keeps any signature of this document from verifying ("a
  // namespace", "a DTD", ...), or nullptr when nothing does.
  const char* why_never_verifies() const;
  // Canonical text of the root; assert_error "null document" without one.
  std::string get_buffer_for_sign() const;
  // Canonical text of a node; assert_error "null node" for null.
  static std::string get_buffer_for_sign_int(xmlNodePtr node);
  // Signs the canonical text and stores the signature in the root's first
  // "sign" child, which is created when missing.
  void sign_itself(const uint32_t private_key[8]);

  // Every "file" child of the root that has name, size and hash, unfiltered;
  // empty when there is none.
  zone_file_list_t get_files();

  // Reads file tags into a list, optionally keeping only the files of one
  // architecture and platform.
  struct f_analyze_file_tag_t {
    explicit f_analyze_file_tag_t(zone_file_list_t& out, zone_name_use_t use = zone_name_use_t::file);
    f_analyze_file_tag_t(zone_file_list_t& out, const std::string& architecture, const std::string& platform);

    void operator()(xmlNodePtr file);
    // Names under common/ are needed everywhere; others only under the
    // filter's architecture and platform (such as x86/unix/common/...),
    // compared as whole path elements.
    bool do_we_need_this_file(const std::string& name) const;

    zone_file_list_t* files;
    std::string architecture;
    std::string platform;
    // architecture + "/" + platform, or empty for no filter.
    std::string filter;
    // What the names must suit; a component's files with a filter.
    zone_name_use_t use;
  };

  // Writes one file tag under parent: name = prefix + the file's last
  // element; lzma and patch names get the prefix (or the patch prefix) too.
  // Sizes that do not fit the tag's 32-bit field raise xml_construct_error.
  static void add_file_tag_int(xmlNodePtr parent, const boost::filesystem::path& file, const std::string& prefix,
                               uint64_t size, const std::string& hash, const std::string& lzma_name,
                               uint64_t lzma_size, const std::string& lzma_hash,
                               const std::vector<zone_patch_t>& patches,
                               const std::string& patch_prefix);
  // A file tag under the root, without prefix or patches.
  void add_file_tag(const boost::filesystem::path& file, uint64_t size, const std::string& hash,
                    const std::string& lzma_name, uint64_t lzma_size, const std::string& lzma_hash);

 protected:
  // For the builders, which make a document of their own.
  zone_xml_t() = default;
  void verify_if(bool verify);
  // Reads every node of a node-set query through the reader; an empty set
  // gives nothing when allow_empty, else xml_empty_node_error.
  void read_file_tags(const char* query, f_analyze_file_tag_t& reader, bool allow_empty);
  xmlNodePtr root() const;

 private:
  // A file when the path is set, else the buffer.
  struct source_t {
    std::string path;
    const char* data = nullptr;
    size_t size = 0;
  };
  void load(const source_t& source, bool verify);
  void load_with(const source_t& source, const common::xml_limits_t& limits);
  // Raises xml_wrong_sign_error unless the signature holds, building no
  // tree; parse errors as those of the loads.
  static void check_streamed(const source_t& source, const common::xml_limits_t& limits);
};

// The document's root element; assert_error "null node" without one.
xmlNodePtr zone_xml_root(xmlDocPtr doc);
