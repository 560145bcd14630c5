// The update engine's error classes. They stand below everything else of
// the engine, zone documents included, so that any unit can raise them and
// the loader interface can turn each into its result code.
#pragma once

#include <string>
#include <utility>

#include "common/exceptions.hpp"

// Errors that keep their message, which what() returns. What the zone loop
// does with each is its kind's row in the policy below, not this base's.
struct uncritical_error : virtual common::exception_base {
  uncritical_error() = default;
  explicit uncritical_error(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

struct http_error : uncritical_error {
  explicit http_error(std::string message) : uncritical_error(std::move(message)) {}
};
struct no_new_updates_error : uncritical_error {
  explicit no_new_updates_error(std::string message = " zone has no new updates")
      : uncritical_error(std::move(message)) {}
};
struct old_zone_error : uncritical_error {
  explicit old_zone_error(std::string message = " zone is too old for update")
      : uncritical_error(std::move(message)) {}
};
struct zone_list_error : uncritical_error {
  explicit zone_list_error(std::string message) : uncritical_error(std::move(message)) {}
};

// The remaining classes carry their text in common::tag_error_desc_c.
struct invalid_param_error : virtual common::exception_base {};
struct wrong_hash_error : virtual common::exception_base {};
struct zone_product_error : virtual common::exception_base {};
struct bad_repo_error : virtual common::exception_base {};
struct empty_script_error : virtual common::exception_base {};
struct no_support_error : virtual common::exception_base {};
// A zone document whose signature is missing or does not verify.
struct xml_wrong_sign_error : virtual common::xml_parse_error {};
// Building a new zone document failed.
struct xml_construct_error : virtual common::exception_base {};

// Tag of a zone address scheme that no zone kind serves.
typedef boost::error_info<struct tag_proto_, std::string> tag_proto;

// Raises invalid_param_error with the text when p is null.
template <class T>
void throw_if_null(T* p, const char* text) {
  if (!p) {
    BOOST_THROW_EXCEPTION(invalid_param_error() << common::tag_error_desc_c(text));
  }
}

// What the zone loop does when a zone's step fails.
enum class zone_action_t {
  next_zone,  // logged, and the next zone is tried; at the last zone passed on
  stop,       // logged as critical and passed on at once
  pass_on,    // passed on at once, without a line of the loop
};

// How the loader's last error message is made.
enum class message_form_t {
  what,        // what() alone; the zone loop logs it as a skipped zone
  diagnostic,  // the diagnostic text; the zone loop logs it as a failed one
  described,   // the diagnostic text when the error carries a description, else what()
};

// What the synchronisation of a repository does when a component's
// preparation fails.
enum class component_action_t {
  fail_zone,        // the failure stays with the zone loop
  skip,             // what the zone gave is unsound: the component is skipped
  skip_if_missing,  // skipped only when the zone lacks the file (a 404 reply,
                    // a directory zone without it)
};

// One row per kind of failure, read by every place that sorts failures: the
// loader's translation, the zone loop, the component preparation and the
// synchronisation.
struct error_policy_t {
  const char* kind;
  int code;  // the loader's result code
  message_form_t message;
  zone_action_t zone;
  component_action_t component;
  // A fault of a document itself rather than of reading it: the zone's file
  // is bad, the local file system is not to blame.
  bool bad_document;
};

// The row of the exception being handled; call only inside a catch handler.
// Kinds are matched in the order of the table (errors.cpp), first match
// wins, so that the signature error is told from the XML error it derives
// from and every tagged class from the standard exceptions.
const error_policy_t& current_error_policy() noexcept;
