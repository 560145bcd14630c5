/*
 * Checks the small XML library from both sides: building trees and writing them, and reading text
 * back into trees. A document holds a list of top-level nodes, and its root is simply the first of
 * them. The writer escapes nothing, so it must refuse any tree whose text would be read back
 * differently; the refusal table and the random round trip hold it to that. The parser tests fix
 * the messages, the limits on nesting and rereading, and what a document still holds after a
 * failed load. Reading errors and writing errors are separate exception types, and the reading one
 * can carry the node at which it stopped.
 */
#include "common/simple-xml-parser.hpp"
#include "common/simple-xml-tree.hpp"

#include <functional>
#include <random>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/exceptions.hpp"
#include "common/file-io.hpp"
#include "support/temp-dir.hpp"

namespace fs = boost::filesystem;

namespace {

// Thrown by the parser, unlike common::xml_parse_error, which writing and saving throw. It has a
// node member that may be null.
typedef simple_xml_t<char>::xml_common_exception parse_error_t;

simple_xml_node_ptr element(const std::string& name) { return simple_xml_tree_t::create_element(name); }

simple_xml_node_ptr text_node(const std::string& text) {
  return simple_xml_node_ptr(new simple_xml_tree_t(text, simple_xml_tree_t::kind_text));
}

// Gives "" when the exception has no description attached, so a missing tag shows up as a failed
// comparison and not as a null dereference.
std::string xml_desc(const boost::exception& e) {
  auto d = common::get_tag<common::tag_xml_desc>(e);
  return d ? *d : "";
}

// The parser's message for a buffer, or "" when it parses.
std::string parse_message(const std::string& text, simple_xml_node_ptr* carried = nullptr) {
  common::xml_doc2_t doc;
  try {
    doc.load_buf(text);
  } catch (const parse_error_t& e) {
    // Copies the node even when it is null, so the caller can tell an error that carries a node
    // from one that does not.
    if (carried) *carried = e.node;
    return e.what();
  }
  return "";
}

// What the writer puts first when the document's version and encoding are left at their defaults.
const char* const kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// Each level is indented by two blanks, and an element whose only child is a short text stays on
// one line.
TEST(SimpleXmlWriter, DocumentLayout) {
  common::xml_doc2_t doc;
  simple_xml_node_ptr files = doc.create_root("files");
  simple_xml_node_ptr file = element("file");
  file->add_attribute("path", std::string("bin/a.dll"));
  file->add_attribute("hash", std::string("0A1B"));
  files->children.push_back(file);
  EXPECT_EQ(std::string(kDecl) +
                "<files>\n"
                "  <file path=\"bin/a.dll\" hash=\"0A1B\"/>\n"
                "</files>\n",
            doc.str());

  simple_xml_node_ptr version = element("version");
  version->add_child(12, simple_xml_tree_t::kind_text);
  files->children.push_back(version);
  files->add_child(std::string("note"), simple_xml_tree_t::kind_comment);
  simple_xml_node_ptr group = element("group");
  group->children.push_back(element("inner"));
  files->children.push_back(group);
  // A childless element ends with its own line break and the document adds another after each
  // top-level node, hence the empty line after <second/>. An element with children, such as files,
  // has no break of its own and gets just one.
  doc.nodes.push_back(element("second"));
  EXPECT_EQ(std::string(kDecl) +
                "<files>\n"
                "  <file path=\"bin/a.dll\" hash=\"0A1B\"/>\n"
                "  <version>12</version>\n"
                "  <!-- note -->\n"
                "  <group>\n"
                "    <inner/>\n"
                "  </group>\n"
                "</files>\n"
                "<second/>\n"
                "\n",
            doc.str());
}

// Pins the longest element that is still written on one line. The text counts twice: 34 characters
// give (6 + 2) + 68 + 2 + 2 = 80, which fits, and 35 give 82, which does not.
TEST(SimpleXmlWriter, OneLineRule) {
  // Sum: (attribute text + 2) + 2 * text + name + 2; " k=\"v\"" is 6 long.
  auto node = [](size_t text_length) {
    simple_xml_node_ptr n = element("ab");
    n->add_attribute("k", std::string("v"));
    n->add_child(std::string(text_length, 'x'), simple_xml_tree_t::kind_text);
    return n;
  };
  EXPECT_EQ("  <ab k=\"v\">" + std::string(34, 'x') + "</ab>", node(34)->to_string(1));  // sum 80
  EXPECT_EQ("  <ab k=\"v\">\n    " + std::string(35, 'x') + "\n  </ab>", node(35)->to_string(1));  // sum 82

  // One line is only for a single text child. Two texts, a child element or a comment go on lines
  // of their own, however short they are.
  simple_xml_node_ptr two = element("a");
  two->add_child(std::string("t1"), simple_xml_tree_t::kind_text);
  two->add_child(std::string("t2"), simple_xml_tree_t::kind_text);
  EXPECT_EQ("<a>\n  t1\n  t2\n</a>", two->to_string(0));
  simple_xml_node_ptr nested = element("a");
  nested->children.push_back(element("b"));
  EXPECT_EQ("<a>\n  <b/>\n</a>", nested->to_string(0));
  simple_xml_node_ptr commented = element("a");
  commented->add_child(std::string("c"), simple_xml_tree_t::kind_comment);
  EXPECT_EQ("<a>\n  <!-- c -->\n</a>", commented->to_string(0));
}

// to_string on a node writes whatever the node holds. The refusal of a double quote belongs to
// writing the whole document, which a later test covers.
TEST(SimpleXmlWriter, NothingIsEscaped) {
  simple_xml_node_ptr n = element("a");
  n->add_attribute("q", std::string("say \"hi\""));
  n->add_attribute("lt", std::string("a<b&c"));
  // A childless element ends with the line break of its own tag.
  EXPECT_EQ("<a q=\"say \"hi\"\" lt=\"a<b&c\"/>\n", n->to_string(0));
}

TEST(SimpleXmlTree, NodesAttributesAndTrimming) {
  simple_xml_node_ptr n = element(" \t name\r\n");
  EXPECT_EQ("name", n->name);
  EXPECT_EQ(simple_xml_tree_t::kind_element, n->kind);
  // A text of nothing but blanks is kept as it is, while blanks around other characters are cut
  // off.
  EXPECT_EQ("   ", text_node("   ")->name);
  EXPECT_EQ("a b", text_node("\n a b \n")->name);

  // Adding a name again does not replace the first: both stay in the list and get_attribute
  // answers with the earlier one, here 42 and not 7.
  n->add_attribute("size", 42);
  n->add_attribute("size", std::string("7"));
  n->add_attribute("word", std::string("abc"));
  ASSERT_EQ(3u, n->attributes.size());
  EXPECT_EQ(" size=\"42\"", n->attributes[0].text);
  EXPECT_EQ("42", n->get_attribute<std::string>("size", ""));
  EXPECT_EQ(42, n->get_attribute<int>("size", -1));
  // The default also comes back when the attribute exists but its value does not convert to the
  // type asked for.
  EXPECT_EQ(-1, n->get_attribute<int>("word", -1));
  EXPECT_EQ("none", n->get_attribute<std::string>("Size", "none"));

  n->children.push_back(element("file"));
  n->children.push_back(element("File"));
  n->children.push_back(element("file"));
  // Names are compared with their case, so "File" is not counted.
  EXPECT_EQ(2u, n->get_children("file").size());
}

TEST(SimpleXmlDocument, RootsAndSignText) {
  common::xml_doc2_t doc;
  // An empty document answers with a placeholder of kind_none, not with null, and does not add it
  // to its nodes.
  simple_xml_node_ptr none = doc.get_root();
  EXPECT_EQ(simple_xml_tree_t::kind_none, none->kind);
  EXPECT_EQ("", none->name);
  EXPECT_TRUE(doc.nodes.empty());
  EXPECT_EQ("", doc.get_root_name());

  // The root is the first node whatever its kind. A comment at the top therefore hides the element
  // after it, and the root name is empty.
  doc.load_buf(std::string("<!-- first --><db/>"));
  EXPECT_EQ(simple_xml_tree_t::kind_comment, doc.get_root()->kind);
  EXPECT_EQ("", doc.get_root_name());

  doc.load_buf(std::string("<db a=\"1\" b=\"2\"><sign v=\"x\"/><item n=\"i\">t</item><empty/></db>"));
  EXPECT_EQ("db", doc.get_root_name());
  // Each node gives its name and a blank, its attributes in brackets if it has some, then each
  // child in parentheses. The sign child is left out, so putting a signature into the document
  // does not change the text.
  EXPECT_EQ("db [a=1;b=2;](item [n=i;](t ))(empty )", doc.get_sign_buffer());
}

TEST(SimpleXmlDocument, SavingErrors) {
  common::xml_doc2_t doc;
  try {
    doc.str();
    FAIL();
  } catch (const common::xml_parse_error& e) {
    EXPECT_EQ("null document", xml_desc(e));
  }
  doc.create_root("db");
  try {
    // A bare name has no parent folder to create, so saving stops there, before a file is made.
    doc.save_to_file("bare-name.xml");
    FAIL();
  } catch (const common::xml_parse_error& e) {
    EXPECT_EQ("Error create parent directories!", xml_desc(e));
    EXPECT_EQ("bare-name.xml", *common::get_tag<common::tag_xml_path>(e));
  }
  EXPECT_FALSE(fs::exists("bare-name.xml"));
}

// The folder object has to be declared before the reference to its path, since members are
// initialised in that order.
class SimpleXmlFiles : public ::testing::Test {
 protected:

  test_support::temp_dir_t tmp_;
  const fs::path& dir_ = tmp_.path();
};

TEST_F(SimpleXmlFiles, SaveCreatesDirectoriesAndReplacesAtomically) {
  // Neither a nor a/b exists yet; saving has to create both.
  const std::string target = (dir_ / "a/b/repodb.xml").string();
  common::xml_doc2_t doc;
  doc.create_root("db")->add_attribute("n", std::string("1"));
  doc.save_to_file(target);
  common::xml_doc2_t back;
  back.load_file(target);
  EXPECT_EQ(doc.str(), back.str());

  // A tree that cannot be written leaves the previous file untouched.
  doc.get_root()->add_attribute("bad", std::string("a\"b"));
  // The document in memory now differs from the file. The writer has to refuse it before the
  // target is replaced, so the file still equals what was read into back.
  EXPECT_THROW(doc.save_to_file(target), common::xml_parse_error);
  std::vector<char> bytes;
  common::file2vector(target.c_str(), bytes);
  EXPECT_EQ(back.str(), std::string(bytes.begin(), bytes.end()));

  // A rename that fails leaves no temporary file behind.
  const fs::path blocked = dir_ / "blocked.xml";
  // A folder that is not empty cannot be replaced by renaming a file onto it, which makes the last
  // step of saving fail.
  fs::create_directories(blocked / "inside");
  common::xml_doc2_t small;
  small.create_root("x");
  try {
    small.save_to_file(blocked.string());
    FAIL();
  } catch (const common::xml_parse_error& e) {
    EXPECT_EQ(blocked.string(), *common::get_tag<common::tag_path>(e));
  }
  // Temporary files are made beside their target, so one left behind would be a third entry here.
  size_t entries = 0;
  for (fs::directory_iterator it(dir_); it != fs::directory_iterator(); ++it) ++entries;
  EXPECT_EQ(2u, entries);  // "a" and "blocked.xml"
}

// Each row builds a tree that cannot be told from another one once written. Two adjacent texts,
// for example, would come back as a single text, and a comment holding "-->" would end at that
// point.
TEST(SimpleXmlWriter, RefusesTreesThatWouldReadBackDifferently) {
  struct row {
    const char* what;
    std::function<void(common::xml_doc2_t&)> build;
  };
  auto root_with = [](simple_xml_node_ptr child) {
    // Captures the node by value, which keeps it alive until the row is run in the loop below.
    return [child](common::xml_doc2_t& d) { d.create_root("r")->children.push_back(child); };
  };
  auto with_attr = [](const std::string& name, const std::string& value) {
    simple_xml_node_ptr n = element("e");
    // Fills the list directly, so names and values reach the writer just as they are given.
    n->attributes.emplace_back(name, value);
    return n;
  };
  auto with_children = [](std::vector<simple_xml_node_ptr> children) {
    simple_xml_node_ptr n = element("e");
    n->children = children;
    return n;
  };
  auto comment = [](const std::string& text) {
    return simple_xml_node_ptr(new simple_xml_tree_t(text, simple_xml_tree_t::kind_comment));
  };
  const std::vector<row> rows = {
      {"double quote in a value", root_with(with_attr("a", "x\"y"))},
      {"value changed after the attribute was made", root_with([&] {
         simple_xml_node_ptr n = with_attr("a", "x\"y");
         // The attribute's text is made together with the attribute, so it still holds the double
         // quote after the value has been changed. A check of the value alone would let it
         // through.
         n->attributes[0].value = "ok";
         return n;
       }())},
      {"empty attribute name", root_with(with_attr("", "v"))},
      {"blank in an attribute name", root_with(with_attr("a b", "v"))},
      {"equals sign in an attribute name", root_with(with_attr("a=b", "v"))},
      {"less-than in a text", root_with(with_children({text_node("a<b")}))},
      {"blank text", root_with(with_children({text_node("  ")}))},
      {"adjacent texts", root_with(with_children({text_node("a"), text_node("b")}))},
      {"text that ends the tag after a child", root_with(with_children({element("c"), text_node("/>x")}))},
      {"text that closes the tag after a child", root_with(with_children({element("c"), text_node(">x")}))},
      {"comment holding its end", root_with(comment("a --> b"))},
      {"empty comment", root_with(comment(""))},
      {"element name with a blank", root_with(element("a b"))},
      {"element name with a slash", root_with(element("a/b"))},
      {"element name of a passed-over block", root_with(element("!x"))},
      {"empty element name", root_with(element(""))},
      {"declaration inside", root_with(simple_xml_node_ptr(new simple_xml_tree_t("", simple_xml_tree_t::kind_declaration)))},
      {"placeholder inside", root_with(simple_xml_node_ptr(new simple_xml_tree_t("", simple_xml_tree_t::kind_none)))},
      {"text with children", root_with([] {
         simple_xml_node_ptr t = text_node("t");
         // A text has no tag that could enclose children, so this element would vanish from the
         // output.
         t->children.push_back(element("lost"));
         return t;
       }())},
      {"text at the top level", [](common::xml_doc2_t& d) { d.nodes.push_back(text_node("t")); }},
      {"double quote in the encoding", [](common::xml_doc2_t& d) {
         d.create_root("r");
         // The encoding is written between double quotes in the declaration, so a quote inside it
         // would end the value early.
         d.encoding = "x\"";
       }},
  };
  for (const row& r : rows) {
    common::xml_doc2_t doc;
    r.build(doc);
    EXPECT_THROW(doc.str(), common::xml_parse_error) << r.what;
  }

  // Nesting beyond what the reader accepts is refused as well.
  common::xml_doc2_t deep;
  simple_xml_node_ptr n = deep.create_root("d");
  // With the root this makes max_depth + 2 levels, one more than the reader is shown to accept in
  // the deep nesting test.
  for (int i = 0; i < simple_xml_t<char>::max_depth + 1; ++i) {
    n->children.push_back(element("d"));
    n = n->children.back();
  }
  EXPECT_THROW(deep.str(), common::xml_parse_error);
}

// Random trees over an alphabet of the characters that matter to the reader:
// whatever the writer accepts must read back to the same text.
class tree_generator_t {
 public:
  // A fixed seed makes every run of a build produce the same trees, so a failure can be repeated.
  explicit tree_generator_t(unsigned seed) : gen_(seed) {}

  // Gives 0 to max_length characters, so empty names and texts occur too. Taking 1 from sizeof
  // leaves the alphabet's closing zero out of the draw.
  std::string word(size_t max_length) {
    static const char alphabet[] = "ab<>/?=\"'!-[] \n&;x";
    std::string s;
    const size_t n = gen_() % (max_length + 1);
    for (size_t i = 0; i < n; ++i) s += alphabet[gen_() % (sizeof(alphabet) - 1)];
    return s;
  }
  // One letter and a number from 0 to 99, such as "b42", which is acceptable as a name, a value or
  // a text.
  std::string clean_word() { return std::string(1, "abcxyz"[gen_() % 6]) + std::to_string(gen_() % 100); }

  // Below the top level, picks 0 to 2 make a text, 3 a comment and 4 to 9 an element. At depth 0
  // the result is always an element, since text is refused there.
  simple_xml_node_ptr node(int depth) {
    const unsigned pick = gen_() % 10;
    if (depth > 0 && pick < 3) return text_node(pick == 0 ? word(50) : clean_word());
    if (depth > 0 && pick == 3) return simple_xml_node_ptr(new simple_xml_tree_t(word(8), simple_xml_tree_t::kind_comment));
    // Only one name in eight is drawn from the difficult characters. A single bad part has the
    // whole document refused, so with more of them few trees would be left to read back.
    simple_xml_node_ptr e = element(gen_() % 8 == 0 ? word(4) : clean_word());
    for (unsigned i = 0, n = gen_() % 4; i < n; ++i) {
      e->add_attribute(gen_() % 8 == 0 ? word(3) : clean_word(), gen_() % 2 ? word(12) : clean_word());
    }
    // Nodes at depth 4 get no children, which bounds the recursion; above that each element has 0
    // to 3.
    if (depth < 4) {
      for (unsigned i = 0, n = gen_() % 4; i < n; ++i) e->children.push_back(node(depth + 1));
    }
    return e;
  }

 private:
  std::mt19937 gen_;
};

TEST(SimpleXmlRoundTrip, EverythingWrittenReadsBackTheSame) {
  tree_generator_t generator(2024);
  int written = 0;
  for (int i = 0; i < 3000; ++i) {
    common::xml_doc2_t doc;
    doc.nodes.push_back(generator.node(0));
    // Every fifth document has a second top-level node, so the break between such nodes is covered
    // as well.
    if (i % 5 == 0) doc.nodes.push_back(simple_xml_node_ptr(new simple_xml_tree_t(generator.clean_word(), simple_xml_tree_t::kind_comment)));
    std::string text;
    try {
      text = doc.str();
    } catch (const common::xml_parse_error&) {
      // Refusing a tree is a correct outcome here. What must not happen is that an accepted text
      // fails to load or comes back different.
      continue;
    }
    ++written;
    common::xml_doc2_t back;
    try {
      back.load_buf(text);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what() << " reading\n" << text;
      continue;
    }
    // Compares texts and not trees: what was read, written once more, must give the same
    // characters.
    EXPECT_EQ(text, back.str());
  }
  // The generator must reach the accepted trees often enough to mean something.
  EXPECT_GT(written, 500);
}

TEST(SimpleXmlParser, Messages) {
  struct row {
    // A buffer has to begin with '<', so even a leading blank is an error, and so is text after
    // the last element.
    const char* text;
    const char* message;
    // Whether the exception has a node with it; callers must not rely on one, as several messages
    // come without.
    bool carries_node;
  };
  const row rows[] = {
      {"", "Unexpected end of file;", true},
      {" <a/>", "char '<' not found @ block begin", false},
      {"text", "char '<' not found @ block begin", false},
      {"<a/> tail", "char '<' not found @ block begin", false},
      {"<a>", "Unexpected end of file;", true},
      {"<a><b></b>", "Unexpected end of file;", true},
      {"<a></b>", "Invalid close tag", true},
      {"<a></a", "char '>' not found", false},
      {"<a></a x>", "char '>' not found", false},
      {"<a><b><?xml version=\"1.0\"?></b></a>", "'<?xml' not acceptable @ this place", true},
      {"<?xml version=\"1.0\" <a/>", "char '?' not found", true},
      {"<a x\"1\"/>", "char '=' not found", true},
      {"<a x=1\"2/>", "Invalid string", false},
      {"<a><![CDATA[x]]></a>", "Invalid close tag", true},
  };
  for (const row& r : rows) {
    // Declared inside the loop so that a node from an earlier row cannot be mistaken for this
    // row's.
    simple_xml_node_ptr carried;
    EXPECT_EQ(r.message, parse_message(r.text, &carried)) << r.text;
    EXPECT_EQ(r.carries_node, carried != nullptr) << r.text;
  }
  simple_xml_node_ptr carried;
  parse_message("<a></b>", &carried);
  ASSERT_TRUE(carried);
  // The node is the element that was open, not the name found in the wrong close tag.
  EXPECT_EQ("a", carried->name);
}

TEST(SimpleXmlParser, PassedOverBlocksInsideNestedElementsFailInsteadOfRereadingWithoutEnd) {
  // Each level would read the rest again after the block sends it back.
  std::string bare, full;
  // If each level read the rest only twice, 60 levels would already mean 2^60 passes, so without a
  // limit this test would not finish. The second text does the same with attributes and text at
  // each level.
  for (int i = 0; i < 60; ++i) bare += "<a>";
  for (int i = 0; i < 200; ++i) full += "<e name=\"" + std::to_string(i) + "\">text ";
  EXPECT_EQ("Document reads back too often", parse_message(bare + "<!x>"));
  EXPECT_EQ("Document reads back too often", parse_message(full + "<![CDATA[x]]>"));
}

TEST(SimpleXmlParser, DeepNestingIsAnErrorNotACrash) {
  std::string text;
  for (int i = 0; i < 200000; ++i) text += "<a>";
  const std::string message = parse_message(text);
  EXPECT_FALSE(message.empty());
  // The end-of-file message would mean that the parser had gone down through all 200000 levels
  // before it noticed anything. The depth limit has to stop it earlier.
  EXPECT_NE("Unexpected end of file;", message);

  std::string fits;
  // Counting from 0 up to and including max_depth makes max_depth + 1 nested elements, which must
  // still parse.
  for (int i = 0; i <= simple_xml_t<char>::max_depth; ++i) fits += "<a>";
  for (int i = 0; i <= simple_xml_t<char>::max_depth; ++i) fits += "</a>";
  EXPECT_EQ("", parse_message(fits));
}

TEST(SimpleXmlParser, DeclarationDocumentTypeAndComments) {
  common::xml_doc2_t doc;
  doc.load_buf(std::string("<?xml version=\"1.1\" encoding=\"windows-1251\"?>\n<db/>"));
  EXPECT_EQ("windows-1251", doc.encoding);
  EXPECT_EQ("1.1", doc.version);
  // The declaration only hands over its version and encoding; after a complete load it is no
  // longer among the nodes, so db comes first.
  ASSERT_EQ(1u, doc.nodes.size());
  EXPECT_EQ("db", doc.get_root_name());

  doc.load_buf(std::string("<?xml version=\"1.0\"?><db/>"));
  // The encoding falls back to the default when the declaration names none; windows-1251 from the
  // previous load must not remain.
  EXPECT_EQ("UTF-8", doc.encoding);

  // The document type leaves no node, and the '>' inside its brackets does not end it. Blanks and
  // line breaks between children make no text nodes either, so db has two children and not more.
  doc.load_buf(std::string("<!DOCTYPE db [<!ENTITY x \"y\">]>\n<db>\r\n\t<!-- inner -->\n<b/></db>\n<!--top-->"));
  ASSERT_EQ(2u, doc.nodes.size());
  EXPECT_EQ("db", doc.get_root_name());
  const simple_xml_tree_t& db = *doc.get_root();
  ASSERT_EQ(2u, db.children.size());
  EXPECT_EQ(simple_xml_tree_t::kind_comment, db.children[0]->kind);
  EXPECT_EQ("inner", db.children[0]->name);
  EXPECT_EQ("b", db.children[1]->name);
  EXPECT_EQ(simple_xml_tree_t::kind_comment, doc.nodes.back()->kind);
  EXPECT_EQ("top", doc.nodes.back()->name);
}

TEST(SimpleXmlParser, ValuesAndTexts) {
  common::xml_doc2_t doc;
  doc.load_buf(std::string("<a bare=x/y q=\" spaced  value \"/>"));
  // A reference into the document's tree, to be used only until the next load_buf replaces the
  // nodes.
  const simple_xml_tree_t& a = *doc.get_root();
  // Blanks inside quotes are part of the value and are not trimmed, unlike those around a text.
  EXPECT_EQ(" spaced  value ", a.get_attribute<std::string>("q", ""));
  EXPECT_EQ("x/y", a.get_attribute<std::string>("bare", ""));
  ASSERT_EQ(0u, a.children.size());

  doc.load_buf(std::string("<a q=\"1\" bare=x/y > one &amp; two </a>"));
  ASSERT_EQ(1u, doc.get_root()->children.size());
  // Entities are not decoded: &amp; stays five characters, which matches a writer that does not
  // escape, so the text survives a round trip.
  EXPECT_EQ("one &amp; two", doc.get_root()->children[0]->name);

  // Without a blank after a value the next character is passed over and the
  // rest of the tag becomes text.
  doc.load_buf(std::string("<a x=\"1\"y=\"2\">t</a>"));
  const simple_xml_tree_t& b = *doc.get_root();
  ASSERT_EQ(1u, b.attributes.size());
  EXPECT_EQ("1", b.attributes[0].value);
  ASSERT_EQ(1u, b.children.size());
  // After the value "1" the y is skipped and the text starts at the equals sign, so even the '>'
  // of the tag ends up in it.
  EXPECT_EQ("=\"2\">t", b.children[0]->name);

  doc.load_buf(std::string("<e/>"));
  EXPECT_TRUE(doc.get_root()->children.empty());
}

// Nodes are added as they are completed, while version and encoding are taken over only after the
// whole text has parsed. After an exception the document therefore holds the declaration, a and b,
// but not the unclosed c, and still has its earlier encoding and version. Code that catches the
// error must not expect an empty document.
TEST(SimpleXmlParser, FailedParseKeepsCompletedNodes) {
  common::xml_doc2_t doc;
  doc.encoding = "cp866";
  EXPECT_THROW(doc.load_buf(std::string("<?xml version=\"2\"?><a/><b/><c>")), parse_error_t);
  ASSERT_EQ(3u, doc.nodes.size());  // the declaration, a and b
  EXPECT_EQ("cp866", doc.encoding);
  EXPECT_EQ("1.0", doc.version);
}

}  // namespace
