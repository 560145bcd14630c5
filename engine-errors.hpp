// The update engine's error classes. They stand below everything else of
// the engine, zone documents included, so that any unit can raise them and
// the loader interface can turn each into its result code.
#pragma once

#include <string>
#include <utility>

#include "common/exceptions.hpp"

// Errors the zone loop may answer by trying the next zone. Each keeps its
// message, which what() returns.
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
struct patch_file_error : virtual common::exception_base {};
// A zone document whose signature is missing or does not verify.
struct xml_wrong_sign_error : virtual common::xml_parse_error {};
// Building a new zone document failed.
struct xml_construct_error : virtual common::exception_base {};

// Tag of a zone address scheme that no zone kind serves.
typedef boost::error_info<struct tag_proto_, std::string> tag_proto;
