/*
 * Builds and reads two kinds of zone document held in the inherited doc_: a list of revision
 * folders and a list of one revision's files. The builders get an empty root from new_document,
 * pass the document to reset_doc and then hang children on that root; add_tree recurses through
 * the folders and lets the callback pick the files. The readers run XPath queries, and the
 * get_files methods leave checking and filtering of each tag to an f_analyze_file_tag_t.
 */
#include "engine/zone-xml/revisions_xml.hpp"

#include <boost/filesystem/operations.hpp>
#include <libxml/xmlerror.h>

#include "common/logger.hpp"
#include "common/utilities.hpp"
#include "common/xml-xpath.hpp"
#include "engine/zone-xml/zone-queries.hpp"

namespace {

const char k_log[] = "[  XML   ] ";

// libxml2's last error, when it holds one.
xml_construct_error construct_error() {
  xml_construct_error e;
  if (const xmlError* last = xmlGetLastError()) {
    e << common::tag_xml_code(last->code) << common::tag_xml_desc(last->message ? last->message : "");
  }
  return e;
}

// A new document "1.0" with an empty root element of that name.
xmlDocPtr new_document(const char* root_name, xmlNodePtr& root) {
  xmlDocPtr doc = xmlNewDoc(BAD_CAST "1.0");
  if (!doc) BOOST_THROW_EXCEPTION(construct_error());
  root = xmlNewNode(nullptr, BAD_CAST root_name);
  if (!root) {
    // Nothing owns the document yet, so it is freed by hand before the throw; once the root is set
    // below, freeing the document frees both.
    xmlFreeDoc(doc);
    BOOST_THROW_EXCEPTION(construct_error());
  }
  xmlDocSetRootElement(doc, root);
  return doc;
}

// The path in double quotes, with '"' and '&' escaped by a leading '&'.
std::string quoted(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    // For example, a"b&c comes out as "a&"b&&c".
    if (c == '"' || c == '&') out += '&';
    out += c;
  }
  return out + "\"";
}

void add_tree(xmlNodePtr root, const boost::filesystem::path& folder, const boost::filesystem::path& top,
              const std::string& prefix, create_revision_cb_t callback) {
  for (boost::filesystem::directory_iterator it(folder), end; it != end; ++it) {
    const boost::filesystem::path& entry = it->path();
    if (boost::filesystem::is_directory(entry)) {
      // The prefix grows with the depth while top stays fixed: a file in lib/x below the top
      // folder is listed under "lib/x/".
      add_tree(root, entry, top, prefix + common::path_to_string(entry.filename()) + "/", callback);
      continue;
    }
    VTLOG(info) << k_log << "Processing file " << quoted(common::get_relative_path(entry, top));
    // With a null callback the files are only logged and the document gets no file tags.
    if (!callback) continue;
    uint64_t size = 0, lzma_size = 0;
    std::string hash, lzma_name, lzma_hash;
    if (callback(entry, size, hash, lzma_name, lzma_size, lzma_hash)) {
      zone_xml_t::add_file_tag_int(root, entry, prefix, size, hash, lzma_name, lzma_size, lzma_hash, {}, "");
    }
  }
}

}  // namespace

revisions_xml_t::revisions_xml_t(const boost::filesystem::path& folder) {
  xmlNodePtr root = nullptr;
  reset_doc(new_document("revisions", root));
  for (boost::filesystem::directory_iterator it(folder), end; it != end; ++it) {
    // Plain files are passed over. The iterator's order is unspecified, so the revisions are not
    // sorted, and get_revisions_list later needs each name to be a decimal number.
    if (boost::filesystem::is_directory(it->path())) {
      add_child(root, "revision", {{"name", common::path_to_string(it->path().filename())}});
    }
  }
}

std::vector<uint64_t> revisions_xml_t::get_revisions_list() {
  common::xpath_t xpath(doc_.get());
  // The holder keeps the XPath result alive while nodes points into it.
  boost::shared_ptr<_xmlXPathObject> holder;
  xmlNodeSet* nodes = nullptr;
  try {
    nodes = xpath.eval_xpath("/revisions/revision", holder);
  } catch (const common::xml_empty_node_error&) {
    VTLOG(error) << k_log << "File don't contains information about revisions!";
    BOOST_THROW_EXCEPTION(common::xml_parse_error() << common::tag_error_desc_c("empty revision list"));
  }
  std::vector<uint64_t> list;
  for (int i = 0; i < nodes->nodeNr; ++i) {
    list.push_back(zone_queries::to_number<uint64_t>(get_attribute_value_as_string(nodes->nodeTab[i], "name"), "name"));
  }
  return list;
}

revision_xml_t::revision_xml_t(const boost::filesystem::path& folder, create_revision_cb_t callback) {
  boost::system::error_code ec;
  // The error_code overload does not throw, so a folder whose status cannot be read is reported
  // like a missing one.
  if (!boost::filesystem::exists(folder, ec) || ec) {
    BOOST_THROW_EXCEPTION(construct_error() << common::tag_path(common::path_to_string(folder)));
  }
  xmlNodePtr root = nullptr;
  reset_doc(new_document("revision", root));
  // Puts the first file tag on its own line. Text outside elements is not part of the signed text,
  // so these line feeds do not affect a signature.
  xmlNodeAddContent(root, BAD_CAST "\n");
  add_tree(root, folder, folder, "", callback);
}

zone_file_list_t revisions_xml_t::get_files() {
  zone_file_list_t files;
  f_analyze_file_tag_t reader(files, zone_name_use_t::component_file);
  read_file_tags("/*/file[@name and @size and @hash]", reader, true);
  return files;
}

zone_file_list_t revision_xml_t::get_files() {
  zone_file_list_t files;
  f_analyze_file_tag_t reader(files, zone_name_use_t::component_file);
  read_file_tags("/revision/file[@name and @size and @hash]", reader, false);
  return files;
}

zone_file_list_t revision_xml_t::get_files(const std::string& architecture, const std::string& platform) {
  zone_file_list_t files;
  f_analyze_file_tag_t reader(files, architecture, platform);
  // The empty check comes before the filter: a document without file tags raises, but one whose
  // tags all belong to other platforms gives an empty list.
  read_file_tags("/revision/file[@name and @size and @hash]", reader, false);
  return files;
}
