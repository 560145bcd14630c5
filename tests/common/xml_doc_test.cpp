/*
 * Exercises xml_doc_t from loading through lookup and editing to saving. Tests parse a text or a
 * temporary file, take the root with root_of and pass its nodes to the static helpers, which work
 * on libxml2 nodes directly. Failures are judged by the exception's message and tags, and by
 * get_doc() being null afterwards, since a failed load must not leave an earlier tree behind.
 * Others pin down limits on input: no output to standard error, no external entities, no
 * decompression and a cap on file size.
 */
#include "common/xml-doc.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <libxml/xmlerror.h>

#include "support/error-text.hpp"
#include "support/run-program.hpp"
#include "support/temp-dir.hpp"

namespace {

// Mixes upper and lower case in element and attribute names, and holds a comment, a text that
// reads "file" and an attribute with an empty value, so that a lookup matching too strictly or too
// loosely gives a different answer.
const char* const kDoc =
    "<?xml version=\"1.0\"?>\n"
    "<files Name=\"zone\" empty=\"\">\n"
    "  <!-- file -->\n"
    "  file\n"
    "  <FILE path=\"a\"/>\n"
    "  <file path=\"b\" Hash=\"ABC\"/>\n"
    "</files>\n";

// The node belongs to the document, so it must not be used after doc is destroyed or loaded again.
xmlNodePtr root_of(const common::xml_doc_t& doc) { return xmlDocGetRootElement(doc.get_doc()); }

using test_support::error_text;

TEST(XmlDoc, LookupsIgnoreCaseAndSkipNonElements) {
  common::xml_doc_t doc;
  doc.load_buf(std::string(kDoc));
  xmlNodePtr root = root_of(doc);
  ASSERT_NE(nullptr, root);

  EXPECT_TRUE(common::xml_doc_t::has_attribute(root, "name"));
  EXPECT_TRUE(common::xml_doc_t::has_attribute(root, "NAME"));
  EXPECT_FALSE(common::xml_doc_t::has_attribute(root, "path"));

  // The comment and the text "file" come first and must be passed over.
  xmlNodePtr first = common::xml_doc_t::get_child(root, "file");
  ASSERT_NE(nullptr, first);
  EXPECT_EQ("a", common::xml_doc_t::get_attribute_value(first, "PATH", "none"));
  EXPECT_EQ(nullptr, common::xml_doc_t::get_child(root, "missing"));

  std::vector<xmlNodePtr> files = common::xml_doc_t::get_children(root, "FILE");
  ASSERT_EQ(2u, files.size());
  EXPECT_EQ("b", common::xml_doc_t::get_attribute_value(files[1], "path", ""));
  // libxml2 itself names comment nodes "comment" and text nodes "text", so a search by name alone
  // would return them here.
  EXPECT_TRUE(common::xml_doc_t::get_children(root, "comment").empty());
  EXPECT_TRUE(common::xml_doc_t::get_children(root, "text").empty());
}

TEST(XmlDoc, AttributeValuesAndDefaults) {
  common::xml_doc_t doc;
  doc.load_buf(std::string(kDoc));
  xmlNodePtr root = root_of(doc);

  // The default stands in for an absent attribute only; one that is present but empty gives its
  // empty value.
  EXPECT_EQ("", common::xml_doc_t::get_attribute_value(root, "empty", "default"));
  EXPECT_EQ("default", common::xml_doc_t::get_attribute_value(root, "absent", "default"));
  EXPECT_EQ("zone", common::xml_doc_t::get_attribute_value_as_string(root, "name"));
  // This form takes no default, so an absent attribute throws, and the tags name both the
  // attribute asked for and the element searched.
  try {
    common::xml_doc_t::get_attribute_value_as_string(root, "version");
    FAIL();
  } catch (const common::xml_parse_error& e) {
    EXPECT_EQ("cannot find attribute in node", error_text(e));
    EXPECT_EQ("version", *common::get_tag<common::tag_xml_attr>(e));
    EXPECT_EQ("files", *common::get_tag<common::tag_xml_node>(e));
  }

  // Listing keeps the document's order and spelling: "Hash" stays as written, although lookups
  // ignore case.
  common::xml_attr_vec_t all = common::xml_doc_t::get_attributes(common::xml_doc_t::get_children(root, "file")[1]);
  ASSERT_EQ(2u, all.size());
  EXPECT_EQ("path", all[0].first);
  EXPECT_EQ("b", all[0].second);
  EXPECT_EQ("Hash", all[1].first);
  EXPECT_EQ("ABC", all[1].second);
}

TEST(XmlDoc, SetAttributeCountsCase) {
  common::xml_attr_vec_t attrs{{"Name", "x"}};
  // The result tells whether an existing entry was replaced. "name" does not match "Name", so it
  // is appended and gives false; the later "Name" overwrites the first entry and gives true.
  EXPECT_FALSE(common::xml_doc_t::set_attribute(attrs, "name", "y"));
  ASSERT_EQ(2u, attrs.size());
  EXPECT_TRUE(common::xml_doc_t::set_attribute(attrs, "Name", "z"));
  EXPECT_EQ("z", attrs[0].second);
  EXPECT_EQ("y", attrs[1].second);
}

TEST(XmlDoc, LoadFailuresLeaveNoDocument) {
  common::xml_doc_t doc;
  doc.load_buf(std::string("<a/>"));
  ASSERT_NE(nullptr, doc.get_doc());
  try {
    // The mismatched end tag fails the parse, and the tree of the earlier good load must be gone
    // too.
    doc.load_buf(std::string("<a><b></a>"));
    FAIL();
  } catch (const common::xml_parse_error& e) {
    EXPECT_NE(nullptr, common::get_tag<common::tag_xml_desc>(e));
    EXPECT_NE(nullptr, common::get_tag<common::tag_xml_code>(e));
  }
  EXPECT_EQ(nullptr, doc.get_doc());

  // An empty buffer is refused; the libxml2 tags appear only with a record.
  xmlResetLastError();
  // libxml2 keeps its last error until it is reset, so without the reset the record of the
  // mismatched tag could pass for one of this load.
  EXPECT_THROW(doc.load_buf("", 0), common::xml_parse_error);
  EXPECT_EQ(nullptr, doc.get_doc());

  const test_support::temp_dir_t tmp;
  // The parent directory does not exist either, so the file cannot be opened; the error still has
  // to carry the path.
  const std::string missing = (tmp / "no-such-dir-xml/doc.xml").string();
  try {
    doc.load_file(missing.c_str());
    FAIL();
  } catch (const common::xml_parse_error& e) {
    ASSERT_NE(nullptr, common::get_tag<common::tag_path>(e));
    EXPECT_EQ(missing, *common::get_tag<common::tag_path>(e));
  }
}

// Runs the body with the process's standard error going to a file and
// gives what was written there.
template <class F>
std::string standard_error_of(F&& body) {
  const test_support::temp_dir_t tmp;
  const std::string path = (tmp / "stderr").string();
  // Text already buffered belongs to the real standard error and must leave before the switch.
  std::fflush(stderr);
  // Keeps the original stream open under another number, so that it can be put back at the end.
  const int saved = dup(2);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Redirecting the descriptor, not the stderr object, also catches code that writes to descriptor
  // 2 directly.
  dup2(fd, 2);
  close(fd);
  // The body has to handle its own exceptions, because descriptor 2 is restored only after it
  // returns.
  body();
  // Flushed before the switch back, or buffered output of the body would go to the real stream and
  // be absent from the file.
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  return test_support::read_file(path);
}

TEST(XmlDoc, ParseErrorsGoIntoTheErrorNotToStandardError) {
  // A zone's bytes, escape sequences and all, would reach the host's terminal.
  const std::string hostile = "<a>\x1b]0;title\x07\x1b[2J<b></a>\xde\n";
  const test_support::temp_dir_t tmp;
  const std::string file = (tmp / "bad.xml").string();
  test_support::write_file(file, hostile);
  common::xml_doc_t doc;
  std::vector<std::string> descriptions;
  const std::string written = standard_error_of([&] {
    // Buffers and files are loaded by different calls, so both have to keep libxml2 quiet.
    for (const bool from_file : {false, true}) {
      try {
        if (from_file)
          doc.load_file(file.c_str());
        else
          doc.load_buf(hostile);
        ADD_FAILURE() << "parsed";
      } catch (const common::xml_parse_error& e) {
        // The placeholder lets a missing tag fail the check below instead of dereferencing null.
        const std::string* desc = common::get_tag<common::tag_xml_desc>(e);
        descriptions.push_back(desc ? *desc : "<none>");
      }
    }
  });
  EXPECT_EQ("", written);
  ASSERT_EQ(2u, descriptions.size());
  for (const std::string& d : descriptions) EXPECT_NE("<none>", d);
}

TEST(XmlDoc, ExternalEntitiesAreNotLoaded) {
  const test_support::temp_dir_t tmp;
  const boost::filesystem::path secret = tmp / "xml-secret.txt";
  {
    FILE* f = std::fopen(secret.string().c_str(), "wb");
    ASSERT_NE(nullptr, f);
    std::fputs("SECRET", f);
    std::fclose(f);
  }
  // Entity x points to the file just written, and the element's content is nothing but a reference
  // to it. If the parser fetched the entity, the text of the element would contain SECRET.
  const std::string text = "<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY x SYSTEM \"file://" + secret.string() +
                           "\">]><a>&x;</a>";
  common::xml_doc_t doc;
  // The load itself has to succeed: a reference left unresolved is no parse error.
  doc.load_buf(text);
  // libxml2 allocates this string for the caller, so it is copied into got and then released with
  // xmlFree.
  xmlChar* content = xmlNodeGetContent(root_of(doc));
  const std::string got = content ? reinterpret_cast<const char*>(content) : "";
  xmlFree(content);
  EXPECT_EQ(std::string::npos, got.find("SECRET"));
}

// libxml2's file reader would inflate these: a few kilobytes of gzip can
// hold a signed document padded with millions of elements.
TEST(XmlDoc, AFileIsParsedAsItsOwnBytesNeverInflated) {
  const test_support::temp_dir_t tmp;
  const std::string plain = (tmp / "doc.xml").string();
  test_support::write_file(plain, kDoc);
  struct {
    const char* what;
    std::vector<std::string> packer;  // writes the packed form to standard output
  } rows[] = {
      {"gzip", {"/usr/bin/gzip", "-c"}},
      {"xz", {"/usr/bin/xz", "-c"}},
      {"lzma", {"/usr/bin/xz", "--format=lzma", "-c"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The first entry is the program and the rest are its options; the plain file goes last.
    std::vector<std::string> args(row.packer.begin() + 1, row.packer.end());
    args.push_back(plain);
    const test_support::program_result_t packed = test_support::run_program(row.packer[0], args);
    ASSERT_EQ(0, packed.exit_code) << packed.err;
    const std::string file = (tmp / (std::string("doc.") + row.what)).string();
    test_support::write_file(file, packed.out);
    common::xml_doc_t doc;
    // Packed bytes are not XML, so a parse error shows that they reached the parser as they are.
    // Inflated, they would be kDoc again and load.
    EXPECT_THROW(doc.load_file(file.c_str()), common::xml_parse_error);
    EXPECT_EQ(nullptr, doc.get_doc());
  }
  common::xml_doc_t doc;
  // The unpacked file loads, so the refusals above come from the packing and not from the content.
  doc.load_file(plain.c_str());
  EXPECT_NE(nullptr, root_of(doc));
}

TEST(XmlDoc, AFileUpToTheCapLoadsAndALargerOneIsRefused) {
  const test_support::temp_dir_t tmp;
  const std::string file = (tmp / "doc.xml").string();
  // Comments of 1 KiB each, so that the tree stays small.
  const std::string comment = "<!--" + std::string(1016, 'x') + "-->\n";
  // The loop keeps 4 bytes free for "</a>", and spaces fill what is left, always less than one
  // comment. The file is thus exactly k_max_xml_file_size bytes long, the largest that may load.
  std::string text = "<a>";
  while (text.size() + comment.size() + 4 <= common::k_max_xml_file_size) text += comment;
  text += std::string(common::k_max_xml_file_size - 4 - text.size(), ' ') + "</a>";
  test_support::write_file(file, text);
  text.clear();
  common::xml_doc_t doc;
  doc.load_file(file.c_str());
  EXPECT_NE(nullptr, root_of(doc));

  // One byte more, sparse: refused by its size, with the reason and the path.
  boost::filesystem::resize_file(file, common::k_max_xml_file_size + 1);
  try {
    doc.load_file(file.c_str());
    FAIL() << "loaded";
  } catch (const common::xml_parse_error& e) {
    EXPECT_EQ("File is larger than " + std::to_string(common::k_max_xml_file_size) + " bytes", error_text(e));
    ASSERT_NE(nullptr, common::get_tag<common::tag_path>(e));
    EXPECT_EQ(file, *common::get_tag<common::tag_path>(e));
  }
  // The tree from the successful load just before is dropped as well.
  EXPECT_EQ(nullptr, doc.get_doc());
}

TEST(XmlDoc, AddChildAndSave) {
  common::xml_doc_t doc;
  doc.load_buf(std::string("<root/>"));
  xmlNodePtr root = root_of(doc);

  // Without an attribute list the child is added bare. With one, even an empty one, a newline text
  // node follows it, which puts saved elements on separate lines.
  xmlNodePtr plain = common::xml_doc_t::add_child(root, "plain");
  EXPECT_EQ(nullptr, plain->next);
  xmlNodePtr none = common::xml_doc_t::add_child(root, "none", common::xml_attr_vec_t());
  ASSERT_NE(nullptr, none->next);
  EXPECT_EQ(XML_TEXT_NODE, none->next->type);
  xmlNodePtr file = common::xml_doc_t::add_child(root, "file", {{"path", "a/b"}, {"hash", "00"}});
  EXPECT_EQ("a/b", common::xml_doc_t::get_attribute_value(file, "path", ""));
  EXPECT_EQ("00", common::xml_doc_t::get_attribute_value(file, "hash", ""));
  ASSERT_NE(nullptr, file->next);
  EXPECT_STREQ("\n", reinterpret_cast<const char*>(file->next->content));

  const test_support::temp_dir_t tmp;
  const boost::filesystem::path out = tmp / "xml-save.xml";
  doc.save_to_file(out.string().c_str());
  common::xml_doc_t back;
  back.load_file(out.string().c_str());
  // One child is expected under each name; "FILE" finds the element added as "file" because
  // lookups ignore case.
  EXPECT_EQ(3u, common::xml_doc_t::get_children(root_of(back), "FILE").size() +
                    common::xml_doc_t::get_children(root_of(back), "plain").size() +
                    common::xml_doc_t::get_children(root_of(back), "none").size());
  EXPECT_EQ("a/b", common::xml_doc_t::get_attribute_value(common::xml_doc_t::get_child(root_of(back), "file"),
                                                          "path", ""));
}

// Saving without a document is a misuse, not an empty success: nothing is
// written and the caller hears of it.
TEST(XmlDoc, SavingWithoutADocumentFails) {
  const test_support::temp_dir_t dir;
  const std::string out = (dir / "empty.xml").string();
  common::xml_doc_t never_loaded;
  common::xml_doc_t failed_load;
  failed_load.load_buf(std::string("<a/>"));
  // The refused load also discards <a/>, so this object ends up without a document, like the one
  // never loaded.
  EXPECT_THROW(failed_load.load_buf(std::string()), common::xml_parse_error);
  for (const common::xml_doc_t* doc : {&never_loaded, &failed_load}) {
    try {
      doc->save_to_file(out.c_str());
      ADD_FAILURE() << "saved a document that does not exist";
    } catch (const common::xml_parse_error& e) {
      EXPECT_EQ("null document", error_text(e));
      const std::string* path = common::get_tag<common::tag_path>(e);
      ASSERT_NE(nullptr, path);
      EXPECT_EQ(out, *path);
    }
    // The check comes before the output is opened, so not even an empty file appears.
    EXPECT_FALSE(boost::filesystem::exists(out));
  }
}

}  // namespace
