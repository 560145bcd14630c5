// BIGINT: the signed multi-precision integer of the signature code.
//
// Sign and magnitude, 32-bit digits least significant first. Storage grows
// on demand; it can also be a caller's buffer (owned 0), which growth leaves
// untouched by moving the value to owned storage. Remainders take the sign
// of the dividend and discard the quotient.
#pragma once

#include <cstdint>
#include <exception>

namespace common {

// Thrown plainly, without location or tags.
class BIGINT_exception : public std::exception {
 public:
  explicit BIGINT_exception(const char* message = nullptr) noexcept : message_(message) {}
  const char* what() const noexcept override { return message_ ? message_ : "no enough memory for BIGINT"; }

 private:
  const char* message_;  // a string literal, or null
};

class BIGINT {
 public:
  static constexpr int32_t default_capacity = 18;

  uint32_t* digits;
  int32_t used;      // significant words; 0 for zero; digits[used - 1] != 0
  int32_t sign;      // +1 or -1; zero is always +1
  int32_t capacity;  // words in digits
  int32_t owned;     // 1 when digits is ours (new[]), 0 for a caller's buffer or none

  // Zero with default_capacity owned words.
  BIGINT();
  // Zero with n owned words; n = 0 gives no storage, for attach().
  explicit BIGINT(int32_t capacity_words);
  BIGINT(const BIGINT& other);
  BIGINT& operator=(const BIGINT& other);
  ~BIGINT();

  // Zero over the caller's buffer of n words (not owned, not freed).
  void attach(uint32_t* buffer, int32_t n);

  // New owned storage of n words keeping the value.
  void newDigitSpace(int32_t n);

  void assign(const BIGINT& source);
  void set_int(int32_t value);
  void set_uint(uint32_t value);

  void add(const BIGINT& other);
  void sub(const BIGINT& other);
  void add_int(int32_t value);
  void sub_int(int32_t value);
  void add_uint(uint32_t value);
  void sub_uint(uint32_t value);

  // result = a * b; result may be a or b.
  static void mul(const BIGINT& a, const BIGINT& b, BIGINT& result);
  void mul(const BIGINT& other);
  void mul_word(uint32_t factor);
  void mul_int(int32_t factor);

  // Remainder of the magnitudes, with the sign of this. A zero divisor
  // throws BIGINT_exception("divide by zero") and leaves the value.
  void mod(const BIGINT& divisor);
  void mod_int(uint32_t divisor);

  void shift_left(int32_t bits);
  void shift_right(int32_t bits);

  bool is_zero() const { return used == 0; }
  bool is_odd() const { return used > 0 && (digits[0] & 1) != 0; }
  bool equal(const BIGINT& other) const { return compare(other) == 0; }
  bool not_equal(const BIGINT& other) const { return compare(other) != 0; }
  bool not_equal_int(int32_t value) const { return compare_int(value) != 0; }
  // -1, 0 or 1 as this is less than, equal to or greater than the operand.
  int compare(const BIGINT& other) const;
  int compare_int(int64_t value) const;

  void negate();
  void abs();

  // result = a^-1 mod m for an odd m. Returns false on success; true when
  // there is no inverse, with result 0.
  static bool mod_inverse(const BIGINT& a, const BIGINT& m, BIGINT& result);

 private:
  // Makes room for at least n words, keeping the value.
  void reserve(int32_t n);
  void trim();
  void add_magnitude(const uint32_t* other, int32_t other_used, int32_t other_sign);
};

inline bool operator==(const BIGINT& a, const BIGINT& b) { return a.compare(b) == 0; }
inline bool operator!=(const BIGINT& a, const BIGINT& b) { return a.compare(b) != 0; }
inline bool operator<(const BIGINT& a, const BIGINT& b) { return a.compare(b) < 0; }
inline bool operator<=(const BIGINT& a, const BIGINT& b) { return a.compare(b) <= 0; }
inline bool operator>(const BIGINT& a, const BIGINT& b) { return a.compare(b) > 0; }
inline bool operator>=(const BIGINT& a, const BIGINT& b) { return a.compare(b) >= 0; }

inline bool operator==(const BIGINT& a, int32_t b) { return a.compare_int(b) == 0; }
inline bool operator!=(const BIGINT& a, int32_t b) { return a.compare_int(b) != 0; }
inline bool operator<(const BIGINT& a, int32_t b) { return a.compare_int(b) < 0; }
inline bool operator<=(const BIGINT& a, int32_t b) { return a.compare_int(b) <= 0; }
inline bool operator>(const BIGINT& a, int32_t b) { return a.compare_int(b) > 0; }
inline bool operator>=(const BIGINT& a, int32_t b) { return a.compare_int(b) >= 0; }
inline bool operator==(int32_t a, const BIGINT& b) { return b.compare_int(a) == 0; }
inline bool operator!=(int32_t a, const BIGINT& b) { return b.compare_int(a) != 0; }

inline bool operator==(const BIGINT& a, uint32_t b) { return a.compare_int(b) == 0; }
inline bool operator!=(const BIGINT& a, uint32_t b) { return a.compare_int(b) != 0; }
inline bool operator<(const BIGINT& a, uint32_t b) { return a.compare_int(b) < 0; }
inline bool operator<=(const BIGINT& a, uint32_t b) { return a.compare_int(b) <= 0; }
inline bool operator>(const BIGINT& a, uint32_t b) { return a.compare_int(b) > 0; }
inline bool operator>=(const BIGINT& a, uint32_t b) { return a.compare_int(b) >= 0; }
inline bool operator==(uint32_t a, const BIGINT& b) { return b.compare_int(a) == 0; }
inline bool operator!=(uint32_t a, const BIGINT& b) { return b.compare_int(a) != 0; }

}  // namespace common
