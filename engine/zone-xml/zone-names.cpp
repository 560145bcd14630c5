/*
 * Decides whether a name from a zone may be used as a path, and recognises the names the
 * repository makes for itself. zone_name_fault splits a name at "/" and passes each element to
 * element_fault, which asks is_own_name; the first fault found is returned as constant text that
 * the caller must not free. The check_ functions turn such a fault into an exception. A new kind
 * of repository file needs its model in is_own_name, or zone files could take its name.
 */
#include "engine/zone-xml/zone-names.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "common/exceptions.hpp"
#include "common/lzma.hpp"

namespace repository_names {

const char lock[] = "repository.lock";
const char database[] = "repodb.xml";
const char database_temp[] = "repodb.xml.%%%%%%%%.tmp";
const char download_mark[] = ".cache;";
const char side_file_suffix[] = ".unverified";
const char patch_work_folder[] = ".patching-%%%%%%%%%%%%%%%%";
const char place_suffix[] = ".%%%%%%%%%%%%%%%%.place";

namespace {

// isxdigit is undefined for negative values, which a plain char may give for bytes above 0x7f,
// hence the cast. Both letter cases count as digits.
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The model without a leading "*" matched against the whole text.
bool matches_exactly(const char* text, size_t size, const char* model) {
  // Equal lengths keep the index below in range for both texts. With database_temp,
  // "repodb.xml.0a1B2c3D.tmp" matches, while a "g" among the eight digits fails.
  if (std::strlen(model) != size) return false;
  for (size_t i = 0; i < size; ++i) {
    if (model[i] == '%' ? !is_hex(text[i]) : model[i] != text[i]) return false;
  }
  return true;
}

}  // namespace

bool made_by(const std::string& element, const char* model) {
  if (model[0] != '*') return matches_exactly(element.data(), element.size(), model);
  const size_t tail = std::strlen(model + 1);
  // The length test comes first, since the subtraction would wrap for an element shorter than the
  // tail. The part before the tail may be empty, so ".unverified" alone matches "*.unverified".
  return element.size() >= tail && matches_exactly(element.data() + element.size() - tail, tail, model + 1);
}

bool is_own_name(const std::string& element) {
  static const std::string unpack_temp = std::string("*") + common::lzma::unpack_temp_suffix;
  static const std::string side_file = std::string("*") + side_file_suffix;
  static const std::string placed = std::string("*") + place_suffix;
  for (const char* model : {lock, database, database_temp, patch_work_folder, unpack_temp.c_str(), side_file.c_str(),
                            placed.c_str()}) {
    if (made_by(element, model)) return true;
  }
  // A patch attempt's work files: the work name, a dot and a suffix (and
  // what the unpacker writes beside one of them).
  static const size_t work_stem = std::strlen(patch_work_folder);
  // Each "%" stands for one character, so the model's length is also the length of a work name.
  // The size test makes the index valid; the bare work name was already matched in the loop.
  if (element.size() > work_stem && element[work_stem] == '.' &&
      made_by(element.substr(0, work_stem), patch_work_folder))
    return true;
  // The expected hash follows the mark, and may be missing.
  return element.find(download_mark) != std::string::npos;
}

}  // namespace repository_names

namespace {

const char k_own_name[] = "a name the repository keeps for its own files";

bool all_digits(const std::string& text, size_t size) {
  // A size of 0 is not a number; the caller must keep size within the text.
  return size != 0 && std::all_of(text.begin(), text.begin() + size, [](char c) { return c >= '0' && c <= '9'; });
}

// The names a component's folder holds besides the component's files: its
// revisions.xml, the revision.xml of a revision folder, a document fetched
// under its group timestamp until it is renamed, and the revision folders.
bool is_component_folder_name(const std::string& element) {
  if (element == "revisions.xml" || element == "revision.xml") return true;
  const size_t n = element.size();
  // "1000.xml" leaves the four digits "1000" and is refused; "a1.xml" is not.
  if (n > 4 && element.compare(n - 4, 4, ".xml") == 0 && all_digits(element, n - 4)) return true;
  return all_digits(element, n);
}

const char* element_fault(const std::string& element) {
  if (element.empty()) return "an empty element";
  if (element == ".") return "a \".\" element";
  if (element == "..") return "a \"..\" element";
  // Asked before the ";" test below, so "a.cache;12" is reported as a repository name and not for
  // its ";".
  if (repository_names::is_own_name(element)) return k_own_name;
  // As unsigned char, bytes from 0x80 up, such as those of UTF-8 letters, are not mistaken for
  // control characters.
  for (unsigned char c : element) {
    if (c < 0x20 || c == 0x7f) return "a control character";
    if (c == ';') return "a ';', which no signed zone document holds";
  }
  return nullptr;
}

}  // namespace

const char* zone_name_fault(const std::string& name, zone_name_use_t use) {
  if (name.empty()) return "an empty name";
  if (name[0] == '/') return "an absolute name";
  // The "<=" lets a trailing slash show: for "a/" the second round starts at 2, the size, and
  // finds an empty element.
  for (size_t start = 0; start <= name.size();) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    const std::string element = name.substr(start, end - start);
    if (const char* fault = element_fault(element)) return fault;
    // Only the first element can collide with these names: "3/a.so" is refused, "lib/3" is not.
    if (start == 0 && use != zone_name_use_t::file && is_component_folder_name(element)) {
      return "a name the component's folder keeps for its own files";
    }
    start = end + 1;
  }
  // A single element needs no "common/" folder, so "script.lua" passes where "x86/unix/a.so" does
  // not.
  if (use == zone_name_use_t::revision_file && name.find('/') != std::string::npos &&
      common_folder_position(name) == std::string::npos) {
    return "there is no common directory in path";
  }
  return nullptr;
}

const char* zone_folder_name_fault(const std::string& name) {
  // With "/" ruled out, the name is one element and the file rules cover the rest.
  if (name.find('/') != std::string::npos) return "a \"/\"";
  return zone_name_fault(name);
}

size_t common_folder_position(const std::string& name) {
  static const std::string folder = "common/";
  // Searches from the end: "common/a/common/b" gives 9. A match at 0 returns inside the loop, so
  // at - 1 cannot wrap.
  for (size_t at = name.rfind(folder); at != std::string::npos; at = name.rfind(folder, at - 1)) {
    // "mycommon/" is no common folder.
    if (at == 0 || name[at - 1] == '/') return at + folder.size() < name.size() ? at : std::string::npos;
  }
  return std::string::npos;
}

bool is_script_name(const std::string& name) {
  static const std::string script = "script.lua";
  // The size test keeps the subtraction from wrapping. No "/" is needed before the ending, so
  // "myscript.lua" counts too.
  return name.size() >= script.size() && name.compare(name.size() - script.size(), script.size(), script) == 0;
}

std::string printable_name(const std::string& name) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(name.size());
  for (unsigned char c : name) {
    // The backslash is escaped as well, so that a name holding the four characters \x0a differs
    // from one holding a line feed, which is written that way.
    if (c < 0x20 || c == 0x7f || c == '\\') {
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void check_zone_file_name(const std::string& name, zone_name_use_t use) {
  if (const char* fault = zone_name_fault(name, use)) {
    // The name is made printable first, because a refused name may hold control characters.
    BOOST_THROW_EXCEPTION(common::xml_parse_error() << common::tag_error_desc_c("unsafe file name in zone document")
                                                    << common::tag_error_desc(fault)
                                                    << common::tag_path(printable_name(name)));
  }
}

void check_zone_folder_name(const std::string& name) {
  if (const char* fault = zone_folder_name_fault(name)) {
    BOOST_THROW_EXCEPTION(common::xml_parse_error()
                          << common::tag_error_desc_c("unsafe folder name in zone document")
                          << common::tag_error_desc(fault) << common::tag_path(printable_name(name)));
  }
}
