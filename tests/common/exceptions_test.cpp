/*
 * Pins down the texts that the exception helpers build from tagged, standard and foreign
 * exceptions. Each test throws a real exception and examines it inside the handler, which the
 * current_ helpers need because they take no argument and read the exception being handled. The
 * views compared are the short description, the multi-line diagnostic and the one-line reason; one
 * test covers the macro that tags a standard exception on its way out.
 */
#include "common/exceptions.hpp"

#include <cerrno>
#include <functional>
#include <stdexcept>

#include <gtest/gtest.h>

namespace {

// The one text a person sees of a failure: the text tag first, then the
// constant one, what() only for a standard exception; a tagged exception
// without a description gives nothing rather than a bare "std::exception".
TEST(Exceptions, ErrorDescriptionOfEachKind) {
  // Runs the thrower and returns the description as a string. The marker text keeps a thrower that
  // returns normally from matching a row, the rows that expect an empty text included.
  const auto description = [](auto thrower) {
    try {
      thrower();
    } catch (const std::exception& e) {
      return common::error_description(e);
    }
    return std::string("(nothing thrown)");
  };
  EXPECT_EQ("cannot create file", description([] {
              BOOST_THROW_EXCEPTION(common::sys_api_error() << common::tag_error_desc_c("cannot create file"));
            }));
  // Both tags are present, and the constant one leaves no trace in the text.
  EXPECT_EQ("the text tag", description([] {
              BOOST_THROW_EXCEPTION(common::sys_api_error() << common::tag_error_desc_c("the constant tag")
                                                            << common::tag_error_desc("the text tag"));
            }));
  // A null constant must count as no description instead of being made into a string.
  EXPECT_EQ("", description([] {
              BOOST_THROW_EXCEPTION(common::sys_api_error() << common::tag_error_desc_c(nullptr));
            }));
  EXPECT_EQ("", description([] { BOOST_THROW_EXCEPTION(common::sys_api_error() << common::tag_path("/p")); }));
  EXPECT_EQ("disk on fire", description([] { throw std::runtime_error("disk on fire"); }));
}

TEST(Exceptions, WrappingKeepsTaggedAndTagsStandard) {
  // The macro supplies the handlers of this try block; what they throw leaves the lambda and
  // reaches the test's own handlers.
  auto wrap = [](auto thrower) {
    try {
      thrower();
    }
    COMMON_WRAP_STD_EXCEPTIONS(std::string("/some/path"))
  };
  // The exception_base handler stands first because a std::exception handler above it would take
  // such an exception too.
  try {
    wrap([] { throw std::runtime_error("disk on fire"); });
    FAIL();
  } catch (const common::exception_base&) {
    FAIL() << "a wrapped standard exception is not one of ours";
  } catch (const std::exception& e) {
    EXPECT_EQ("disk on fire", *common::get_tag<common::tag_error_desc>(e));
    EXPECT_EQ("/some/path", *common::get_tag<common::tag_path>(e));
  }
  try {
    // An exception that already carries tags passes through with its type and its code 7, and the
    // macro's path is not added.
    wrap([] { BOOST_THROW_EXCEPTION(common::lzma_error() << common::tag_lzma_code(7)); });
    FAIL();
  } catch (const common::lzma_error& e) {
    EXPECT_EQ(7, *common::get_tag<common::tag_lzma_code>(e));
    EXPECT_EQ(nullptr, common::get_tag<common::tag_path>(e));
  }
}

TEST(Exceptions, DiagnosticTextHasLocationTypeWhatAndOneLinePerTag) {
  try {
    BOOST_THROW_EXCEPTION(common::sys_api_error() << common::tag_path("/p") << common::tag_errno_code(2)
                                                  << common::tag_error_desc("fopen == NULL"));
  } catch (const boost::exception& e) {
    const std::string text = common::diagnostic_text(e);
    EXPECT_NE(std::string::npos, text.find("Throw in function"));
    EXPECT_NE(std::string::npos, text.find("Dynamic exception type: "));
    const auto what = text.find("std::exception::what: ");
    ASSERT_NE(std::string::npos, what);
    const std::string tags = text.substr(text.find('\n', what) + 1);
    int lines = 0;
    // Counts past the what line only, so the location and type lines cannot add to it. Each tag
    // line holds one "] = ", and the path, the errno code and the description make three; ++pos
    // steps off a match so that it is not found again.
    for (size_t pos = 0; (pos = tags.find("] = ", pos)) != std::string::npos; ++pos) ++lines;
    EXPECT_EQ(3, lines) << text;
    EXPECT_NE(std::string::npos, tags.find("= fopen == NULL"));
  }
}

TEST(Exceptions, DiagnosticTextOfForeignException) {
  try {
    throw 42;
  } catch (...) {
    EXPECT_EQ("No diagnostic information available.", common::current_diagnostic_text());
  }
}

// The one-line reason a person reads on standard error.
TEST(Exceptions, ReasonJoinsDescriptionsPathAndSystemTextOnOneLine) {
  struct row_t {
    const char* name;
    std::function<void()> raise;
    const char* reason;
  };
  // Parts are joined by ": " in the order fixed text, made text, path, then system or parser text.
  // The system text is left out when the description already holds it, as "Is a directory" does
  // for EISDIR. With no description at all the reason falls back on what(), where
  // error_description gives an empty text.
  const row_t rows[] = {
      {"fixed, made and path",
       [] {
         BOOST_THROW_EXCEPTION(common::sys_api_error() << common::tag_error_desc_c("Unknown action specified")
                                                       << common::tag_error_desc("bogus") << common::tag_path("/x"));
       },
       "Unknown action specified: bogus: /x"},
      {"errno text added",
       [] {
         BOOST_THROW_EXCEPTION(common::sys_api_error() << common::tag_error_desc_c("cannot create the key file")
                                                       << common::tag_path("k") << common::tag_errno_code(EEXIST));
       },
       "cannot create the key file: k: File exists"},
      {"errno text already in the description",
       [] {
         BOOST_THROW_EXCEPTION(boost::enable_error_info(std::exception())
                               << common::tag_error_desc("Read file error: Is a directory") << common::tag_path("d")
                               << common::tag_errno_code(EISDIR));
       },
       "Read file error: Is a directory: d"},
      {"parser message without its line break",
       [] {
         BOOST_THROW_EXCEPTION(common::xml_parse_error() << common::tag_path("a.xml")
                                                         << common::tag_xml_desc("Premature end of data\n"));
       },
       "a.xml: Premature end of data"},
      {"line breaks", [] { BOOST_THROW_EXCEPTION(common::assert_error() << common::tag_error_desc("a\nb")); }, "a b"},
      {"standard exception", [] { throw std::runtime_error("unrecognised option '--bogus'"); },
       "unrecognised option '--bogus'"},
      {"tagged without a description", [] { BOOST_THROW_EXCEPTION(common::assert_error()); }, "std::exception"},
      {"neither kind", [] { throw 42; }, "unknown error"},
  };
  for (const row_t& r : rows) {
    try {
      r.raise();
      // Not fatal, so the remaining rows still run.
      ADD_FAILURE() << r.name << ": nothing raised";
    } catch (...) {
      EXPECT_EQ(r.reason, common::current_error_reason()) << r.name;
    }
  }
}

}  // namespace
