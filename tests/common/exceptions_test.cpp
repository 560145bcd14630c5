#include "common/exceptions.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

namespace {

// The one text a person sees of a failure: the text tag first, then the
// constant one, what() only for a standard exception; a tagged exception
// without a description gives nothing rather than a bare "std::exception".
TEST(Exceptions, ErrorDescriptionOfEachKind) {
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
  EXPECT_EQ("the text tag", description([] {
              BOOST_THROW_EXCEPTION(common::sys_api_error() << common::tag_error_desc_c("the constant tag")
                                                            << common::tag_error_desc("the text tag"));
            }));
  EXPECT_EQ("", description([] {
              BOOST_THROW_EXCEPTION(common::sys_api_error() << common::tag_error_desc_c(nullptr));
            }));
  EXPECT_EQ("", description([] { BOOST_THROW_EXCEPTION(common::sys_api_error() << common::tag_path("/p")); }));
  EXPECT_EQ("disk on fire", description([] { throw std::runtime_error("disk on fire"); }));
}

TEST(Exceptions, WrappingKeepsTaggedAndTagsStandard) {
  auto wrap = [](auto thrower) {
    try {
      thrower();
    }
    COMMON_WRAP_STD_EXCEPTIONS(std::string("/some/path"))
  };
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

}  // namespace
