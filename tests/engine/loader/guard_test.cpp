/*
 * Turns exceptions thrown inside a loader entry body into result codes and last-error texts, and
 * checks both. Small helpers build lambdas that throw, run_entry executes them the way an entry
 * runs its body, and the returned code is compared with what upd_get_last_error_code and
 * upd_get_last_error_message then report. The last error is state shared by the tests, so each
 * test reads it after the call it concerns and before another entry overwrites it. Success after a
 * failure, null arguments, exceptions handled within the body and calls made during stack
 * unwinding are covered too.
 */
#include "engine/loader/guard.hpp"

#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "support/error-text.hpp"
#include "support/loader-entry.hpp"

// Defined with C linkage. Its result follows the last error: the tests expect 0 after a success
// and 10 after a failed null check.
extern "C" int loader_header_c_check(void);

namespace {

int run_entry(const std::function<void()>& body) { return test_support::result_code(body); }

template <class E>
std::function<void()> raise_tagged(const char* text) {
  // The lambda keeps the pointer and not the characters, so text must outlive the returned
  // function; the string literals passed here do. The text travels as a tag and is therefore
  // looked up among the tag lines of the message.
  return [text] { BOOST_THROW_EXCEPTION(E() << common::tag_error_desc_c(text)); };
}

template <class E>
std::function<void()> raise_plain(const char* text) {
  // Here the text goes to the constructor and comes back as what(), so these cases compare the
  // whole message and not a tag value.
  return [text] { BOOST_THROW_EXCEPTION(E(text)); };
}

struct translation_case {
  const char* name;
  std::function<void()> raise;
  int code;
  // Exact what() text, or, when diagnostic is set, the value of a tag line
  // of the diagnostic text (null: it has no tag lines).
  const char* message;
  // Selects the comparison made in the loop. When it is false and message is null, the message is
  // searched for the missing file's path.
  bool diagnostic;
};

TEST(LoaderResultCodes, EveryErrorClassThroughTheTranslator) {
  const translation_case cases[] = {
      {"http", raise_plain<http_error>("404-Not Found"), 13, "404-Not Found", false},
      {"old zone", [] { BOOST_THROW_EXCEPTION(old_zone_error()); }, 4, " zone is too old for update", false},
      {"no new updates", [] { BOOST_THROW_EXCEPTION(no_new_updates_error()); }, 1, " zone has no new updates",
       false},
      {"zone list", raise_plain<zone_list_error>("No valid zone found for update!"), 22,
       "No valid zone found for update!", false},
      {"zone product", raise_tagged<zone_product_error>("specified version not exists in versions.xml"), 6,
       "specified version not exists in versions.xml", true},
      {"no support", [] { BOOST_THROW_EXCEPTION(no_support_error()); }, 25, nullptr, true},
      {"wrong hash", raise_tagged<wrong_hash_error>("Wrong hash downloaded file!"), 17,
       "Wrong hash downloaded file!", true},
      {"wrong sign", raise_tagged<xml_wrong_sign_error>("invalid or not existing signature"), 18,
       "invalid or not existing signature", true},
      {"lzma", [] { BOOST_THROW_EXCEPTION(common::lzma_error() << common::tag_lzma_code(9)); }, 14, "9", true},
      {"bad repo", raise_tagged<bad_repo_error>("Repository is bad!"), 21, "Repository is bad!", true},
      {"empty script", raise_tagged<empty_script_error>("merged script is empty"), 19, "merged script is empty",
       true},
      {"invalid param", raise_tagged<invalid_param_error>("version not specified"), 10, "version not specified",
       true},
      {"xml parse", raise_tagged<common::xml_parse_error>("cannot find attribute in node"), 12,
       "cannot find attribute in node", true},
      {"xml empty node", raise_tagged<common::xml_empty_node_error>("empty result"), 12, "empty result", true},
      {"bad alloc", [] { throw std::bad_alloc(); }, 15, "std::bad_alloc", false},
      {"out of range", [] { throw std::out_of_range("vector::_M_range_check"); }, 16, "vector::_M_range_check",
       false},
      // The system's own classes without a code of their own still tell the
      // host what failed.
      {"xml construct", [] { BOOST_THROW_EXCEPTION(xml_construct_error() << common::tag_xml_code(5)); }, 20,
       "5", true},
      {"tagged with a path",
       [] { BOOST_THROW_EXCEPTION(xml_construct_error() << common::tag_path("/r/12/core/7/a.diff")); }, 20,
       "/r/12/core/7/a.diff", true},
      {"sys api", raise_tagged<common::sys_api_error>("cannot create file"), 20, "cannot create file", true},
      {"assert", raise_tagged<common::assert_error>("null node"), 20, "null node", true},
      {"tagged standard",
       [] {
         // A bare std::exception has no room for tags; enable_error_info wraps it in a type that
         // also derives from boost::exception, so that << can attach the description.
         BOOST_THROW_EXCEPTION(boost::enable_error_info(std::exception())
                               << common::tag_error_desc("Open file error: No such file or directory"));
       },
       20, "Open file error: No such file or directory", true},
      {"standard", [] { throw std::runtime_error("stream failure"); }, 20, "stream failure", false},
      {"filesystem",
       [] { boost::filesystem::file_size("/nonexistent/vtupd/missing"); }, 20,
       nullptr, false},
      {"foreign", [] { throw 42; }, -1, "unknown error", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The call has to come before both getters, since they report what it left behind.
    EXPECT_EQ(c.code, run_entry(c.raise));
    EXPECT_EQ(c.code, upd_get_last_error_code());
    const std::string message = upd_get_last_error_message();
    if (c.diagnostic) {
      // Location, type and what() lines, then one line per tag.
      EXPECT_NE(std::string::npos, message.find('\n')) << message;
      // A null message in a diagnostic case, as for "no support", means that the text must contain
      // no tag value at all.
      if (c.message) {
        EXPECT_TRUE(test_support::has_tag_value(message, c.message)) << message;
      } else {
        EXPECT_TRUE(test_support::tag_values(message).empty()) << message;
      }
    } else if (!c.message) {
      // Reached by the filesystem case: the wording around the path comes from the library and the
      // system, so the path alone is required.
      EXPECT_NE(std::string::npos, message.find("/nonexistent/vtupd/missing")) << message;
    } else {
      // One side is a std::string, so this compares characters and not pointers.
      EXPECT_EQ(c.message, message);
    }
  }
}

TEST(LoaderResultCodes, SuccessResetsTheLastErrorAndGettersChangeNothing) {
  // Leaves a failure behind, so that the 0 expected further down must come from the successful
  // call.
  EXPECT_EQ(10, run_entry(raise_tagged<invalid_param_error>("context is null")));
  const std::string failed = upd_get_last_error_message();
  EXPECT_EQ(10, upd_get_last_error_code());
  EXPECT_EQ(failed, upd_get_last_error_message());
  EXPECT_NE(std::string::npos, failed.find("context is null"));

  EXPECT_EQ(0, run_entry([] {}));
  // The second round would show a getter that altered the state it reads.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(0, upd_get_last_error_code());
    EXPECT_STREQ("operation successful", upd_get_last_error_message());
  }
  EXPECT_EQ(0, loader_header_c_check());
}

TEST(LoaderResultCodes, NullArgumentsAreInvalidParameters) {
  int* nothing = nullptr;
  const char* text = "given";
  EXPECT_EQ(0, run_entry([&] { throw_if_null(text, "name is null"); }));
  // throw_if_null raises for the null pointer, and the guard turns that into code 10; the non-null
  // pointer above let its body finish with 0.
  EXPECT_EQ(10, run_entry([&] { throw_if_null(nothing, "file_size is null"); }));
  const std::string message = upd_get_last_error_message();
  // The diagnostic text, whose tag line holds the entry's text.
  EXPECT_TRUE(test_support::has_tag_value(message, "file_size is null")) << message;
  EXPECT_EQ(10, loader_header_c_check());
}

TEST(LoaderResultCodes, HandledExceptionInsideABodyDoesNotDisturbTheGuard) {
  // An exception caught inside the body leaves the outcome a success.
  EXPECT_EQ(0, run_entry([] {
    try {
      BOOST_THROW_EXCEPTION(bad_repo_error());
    } catch (const bad_repo_error&) {
    }
  }));
  EXPECT_EQ(0, upd_get_last_error_code());
}

// A host may call the loader from a destructor while its own exception
// unwinds the stack: the call's outcome is still recorded.
TEST(LoaderResultCodes, EntryCalledDuringUnwindingRecordsItsOutcome) {
  // A destructor is noexcept by default, so an exception that escaped run_entry here would end the
  // program instead of failing the test.
  struct calls_on_unwind {
    std::function<void()> body;
    int* code;
    ~calls_on_unwind() { *code = run_entry(body); }
  };
  // None of the expected codes, so a destructor that did not run would be noticed.
  int code = -100;
  EXPECT_EQ(10, run_entry(raise_tagged<invalid_param_error>("context is null")));
  try {
    // Built before the throw, so unwinding destroys it, and runs the entry, before the handler is
    // entered. The value of code is therefore settled after the try block.
    calls_on_unwind caller{[] {}, &code};
    throw std::runtime_error("host failure");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(0, code);
  EXPECT_EQ(0, upd_get_last_error_code());
  EXPECT_STREQ("operation successful", upd_get_last_error_message());
  try {
    // Now the body itself throws while the host's exception is still in flight. That is allowed
    // because the second exception is caught before it can leave the destructor; the outcome must
    // be 21, not the 0 recorded before.
    calls_on_unwind caller{raise_tagged<bad_repo_error>("Repository is bad!"), &code};
    throw std::runtime_error("host failure");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(21, code);
  EXPECT_EQ(21, upd_get_last_error_code());
}

}  // namespace
