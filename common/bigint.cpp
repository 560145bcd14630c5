/*
 * Arithmetic on magnitudes held as arrays of 32-bit words, with the sign kept apart. Signed
 * additions and subtractions end in add_magnitude, which adds or subtracts the word arrays
 * depending on whether the signs agree. Operations that can leave zero words at the top finish
 * with trim, because comparison looks at the word count first and relies on that form. Products
 * and multi-word remainders are worked out in scratch arrays, so the operands stay readable until
 * the result is written. mod_inverse is built from these operations.
 */
#include "common/bigint.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

namespace common {

namespace {

// A working array on the stack when it is small, else on the heap.
template <size_t N>
class scratch_t {
 public:
  // The words are not cleared, so a caller must write each one before reading it.
  explicit scratch_t(size_t n) {
    if (n > N) {
      heap_.reset(new uint32_t[n]);
      data_ = heap_.get();
    } else {
      data_ = stack_;
    }
  }
  uint32_t* get() { return data_; }

 private:
  uint32_t stack_[N];
  std::unique_ptr<uint32_t[]> heap_;
  // May point into stack_ of this same object, so moving the object would leave it pointing at the
  // old one.
  uint32_t* data_;
};

// The word count decides first, which is right only when neither array has a zero top word.
int compare_magnitudes(const uint32_t* a, int32_t a_used, const uint32_t* b, int32_t b_used) {
  if (a_used != b_used) return a_used < b_used ? -1 : 1;
  for (int32_t i = a_used - 1; i >= 0; --i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

// Negates in unsigned arithmetic, since negating the smallest int32_t as a signed 32-bit value
// would overflow: -2147483648 gives 0x80000000. The result holds only the low 32 bits, enough for
// the int32_t values passed here.
inline uint32_t magnitude_of(int64_t value) {
  return value < 0 ? uint32_t(uint64_t(0) - uint64_t(value)) : uint32_t(value);
}

}  // namespace

BIGINT::BIGINT()
    : digits(new uint32_t[default_capacity]), used(0), sign(1), capacity(default_capacity), owned(1) {}

// A count of zero or less leaves digits null and capacity 0; the setters and reserve allocate when
// a value first needs room.
BIGINT::BIGINT(int32_t capacity_words) : digits(nullptr), used(0), sign(1), capacity(0), owned(0) {
  if (capacity_words > 0) {
    digits = new uint32_t[capacity_words];
    capacity = capacity_words;
    owned = 1;
  }
}

// Delegating to the default constructor completes the object first, so its destructor frees the
// storage if assign throws.
BIGINT::BIGINT(const BIGINT& other) : BIGINT() { assign(other); }

BIGINT& BIGINT::operator=(const BIGINT& other) {
  assign(other);
  return *this;
}

BIGINT::~BIGINT() {
  if (owned && digits) delete[] digits;
}

void BIGINT::attach(uint32_t* buffer, int32_t n) {
  if (owned && digits) delete[] digits;
  digits = buffer;
  capacity = n;
  owned = 0;
  used = 0;
  sign = 1;
}

void BIGINT::newDigitSpace(int32_t n) {
  // Allocate first: a failure leaves the old storage and value.
  uint32_t* fresh = new uint32_t[n];
  // Storage smaller than the value would keep only its low n words, so callers that need the value
  // ask for at least used words.
  const int32_t keep = std::min(used, n);
  if (keep > 0) std::memcpy(fresh, digits, size_t(keep) * sizeof(uint32_t));
  if (owned && digits) delete[] digits;
  digits = fresh;
  capacity = n;
  owned = 1;
  used = keep;
}

void BIGINT::reserve(int32_t n) {
  if (capacity < n) newDigitSpace(n);
}

void BIGINT::trim() {
  while (used > 0 && digits[used - 1] == 0) --used;
  if (used == 0) sign = 1;
}

void BIGINT::assign(const BIGINT& source) {
  if (&source == this) return;
  // Returns before the memcpy, as a source without storage has null digits.
  if (source.capacity == 0 || source.used == 0) {
    used = 0;
    sign = 1;
    return;
  }
  if (capacity < source.used) {
    // The spare word leaves room for the carry of a later addition.
    newDigitSpace(source.used + 1);
  }
  std::memcpy(digits, source.digits, size_t(source.used) * sizeof(uint32_t));
  used = source.used;
  sign = source.sign;
}

void BIGINT::set_int(int32_t value) {
  if (capacity == 0) newDigitSpace(1);
  if (value == 0) {
    used = 0;
    sign = 1;
    return;
  }
  digits[0] = magnitude_of(value);
  used = 1;
  sign = value < 0 ? -1 : 1;
}

void BIGINT::set_uint(uint32_t value) {
  if (capacity == 0) newDigitSpace(1);
  sign = 1;
  used = value == 0 ? 0 : 1;
  digits[0] = value;
}

// Adds a signed magnitude in place. Equal signs add the words; otherwise the smaller magnitude is
// subtracted from the larger, whose sign the result takes. For example 5 + (-7) subtracts 5 from 7
// and becomes -2.
void BIGINT::add_magnitude(const uint32_t* other, int32_t other_used, int32_t other_sign) {
  if (other_used == 0) return;
  if (other == digits) {
    // Adding to itself: work from a copy, growth would free the operand.
    scratch_t<BIGINT::default_capacity> copy{size_t(other_used)};
    std::memcpy(copy.get(), other, size_t(other_used) * sizeof(uint32_t));
    // Recurses only once, as the copy's address differs from digits. When a value is subtracted
    // from itself, the copy compares equal and the result is zero.
    add_magnitude(copy.get(), other_used, other_sign);
    return;
  }
  if (used == 0) {
    reserve(other_used + 1);
    std::memcpy(digits, other, size_t(other_used) * sizeof(uint32_t));
    used = other_used;
    sign = other_sign;
    return;
  }
  const int32_t longer = std::max(used, other_used);
  // One word beyond the longer operand leaves room for a final carry: 0xFFFFFFFF + 1 gives word 0
  // with carry 1, and used grows from 1 to 2.
  reserve(longer + 1);
  if (sign == other_sign) {
    uint64_t carry = 0;
    for (int32_t i = 0; i < longer; ++i) {
      const uint64_t a = i < used ? digits[i] : 0;
      const uint64_t b = i < other_used ? other[i] : 0;
      const uint64_t t = a + b + carry;
      digits[i] = uint32_t(t);
      carry = t >> 32;
    }
    used = longer;
    if (carry) digits[used++] = uint32_t(carry);
    return;
  }
  const int c = compare_magnitudes(digits, used, other, other_used);
  if (c == 0) {
    used = 0;
    sign = 1;
    return;
  }
  uint32_t borrow = 0;
  if (c > 0) {
    // |this| - |other|, the sign stays.
    for (int32_t i = 0; i < used; ++i) {
      const uint32_t a = digits[i];
      const uint32_t b = i < other_used ? other[i] : 0;
      const uint32_t t = a - b - borrow;
      // The equal case matters when a borrow comes in: 0 - 0 - 1 wraps to 0xFFFFFFFF and must
      // borrow again.
      borrow = (a < b || (a == b && borrow)) ? 1 : 0;
      digits[i] = t;
    }
  } else {
    // |other| - |this|, with the other's sign.
    for (int32_t i = 0; i < other_used; ++i) {
      const uint32_t a = other[i];
      const uint32_t b = i < used ? digits[i] : 0;
      const uint32_t t = a - b - borrow;
      borrow = (a < b || (a == b && borrow)) ? 1 : 0;
      digits[i] = t;
    }
    used = other_used;
    sign = other_sign;
  }
  // Subtraction can clear top words: 2^32 - 1 leaves the words 0xFFFFFFFF and 0, so used drops
  // from 2 to 1.
  trim();
}

void BIGINT::add(const BIGINT& other) { add_magnitude(other.digits, other.used, other.sign); }
// Flipping the sign is harmless for a zero operand, since add_magnitude returns before using it.
void BIGINT::sub(const BIGINT& other) { add_magnitude(other.digits, other.used, -other.sign); }

void BIGINT::add_int(int32_t value) {
  if (value == 0) return;
  const uint32_t m = magnitude_of(value);
  add_magnitude(&m, 1, value < 0 ? -1 : 1);
}

void BIGINT::sub_int(int32_t value) {
  if (value == 0) return;
  const uint32_t m = magnitude_of(value);
  add_magnitude(&m, 1, value < 0 ? 1 : -1);
}

void BIGINT::add_uint(uint32_t value) {
  if (value != 0) add_magnitude(&value, 1, 1);
}

void BIGINT::sub_uint(uint32_t value) {
  if (value != 0) add_magnitude(&value, 1, -1);
}

namespace {

// Column by column, the low and the high halves of the products summed
// apart, so that no product waits on another's carry. Neither sum can
// overflow: a column holds fewer than 2^31 products.
void multiply_columns(const BIGINT& a, const BIGINT& b, uint32_t* p, int32_t n) {
  const uint32_t* ad = a.digits;
  const uint32_t* bd = b.digits;
  uint64_t carry = 0;
  for (int32_t k = 0; k < n - 1; ++k) {
    // The bounds keep both i and k - i inside their operands. With 2 words in a and 3 in b, column
    // 3 runs from i = 1 to 1 and holds only ad[1] * bd[2].
    const int32_t first = k < b.used ? 0 : k - (b.used - 1);
    const int32_t last = k < a.used ? k : a.used - 1;
    uint64_t low = carry & 0xFFFFFFFFu, high = carry >> 32;
    for (int32_t i = first; i <= last; ++i) {
      const uint64_t t = uint64_t(ad[i]) * bd[k - i];
      low += uint32_t(t);
      high += t >> 32;
    }
    p[k] = uint32_t(low);
    carry = high + (low >> 32);
  }
  // No products fall in the top column, and the whole product fits n words, so the remaining carry
  // fits one word.
  p[n - 1] = uint32_t(carry);
}

}  // namespace

void BIGINT::mul(const BIGINT& a, const BIGINT& b, BIGINT& result) {
  if (a.used == 0 || b.used == 0) {
    result.used = 0;
    result.sign = 1;
    return;
  }
  const int32_t n = a.used + b.used;
  scratch_t<35> product(size_t(n) + 2);
  uint32_t* p = product.get();
  multiply_columns(a, b, p, n);
  // Read before result is changed, since result may be one of the operands.
  const int32_t product_sign = a.sign == b.sign ? 1 : -1;
  if (result.capacity < n) {
    result.newDigitSpace(n + 2);
  }
  std::memcpy(result.digits, p, size_t(n) * sizeof(uint32_t));
  result.used = n;
  result.sign = product_sign;
  // The product may need one word less than n: 2 * 3 fills the words 6 and 0.
  result.trim();
}

void BIGINT::mul(const BIGINT& other) { mul(*this, other, *this); }

void BIGINT::mul_word(uint32_t factor) {
  if (factor == 0 || used == 0) {
    used = 0;
    sign = 1;
    return;
  }
  uint64_t carry = 0;
  for (int32_t i = 0; i < used; ++i) {
    // Cannot overflow: the largest product plus the largest carry is (2^32 - 1) * 2^32, below
    // 2^64.
    const uint64_t t = uint64_t(digits[i]) * factor + carry;
    digits[i] = uint32_t(t);
    carry = t >> 32;
  }
  if (carry) {
    if (used == capacity) newDigitSpace(capacity + 2);
    digits[used++] = uint32_t(carry);
  }
}

void BIGINT::mul_int(int32_t factor) {
  mul_word(magnitude_of(factor));
  if (factor < 0 && used != 0) sign = -sign;
}

void BIGINT::mod(const BIGINT& divisor) {
  if (divisor.used == 0) throw BIGINT_exception("divide by zero");
  if (used == 0 || used < divisor.used) return;
  if (&divisor == this) {
    used = 0;
    sign = 1;
    return;
  }
  const int32_t n = divisor.used;
  // The general path reads the divisor's second-highest word, so a single-word divisor needs its
  // own route.
  if (n == 1) {
    mod_int(divisor.digits[0]);
    return;
  }
  // Knuth's algorithm D on copies normalised so that the divisor's top
  // word has its high bit set; the quotient digits are not kept.
  const int32_t m = used - n;
  // The top word of a trimmed divisor is nonzero, as __builtin_clz requires. A top word of 3 gives
  // a shift of 30.
  const unsigned shift = unsigned(__builtin_clz(divisor.digits[n - 1]));
  scratch_t<19> vn_buffer{size_t(n)};
  scratch_t<19> un_buffer(size_t(used) + 1);
  uint32_t* vn = vn_buffer.get();
  uint32_t* un = un_buffer.get();
  const uint32_t* v = divisor.digits;
  const uint32_t* u = digits;
  // A zero shift is handled apart because the other branch would shift a 32-bit word by 32, which
  // is undefined.
  if (shift == 0) {
    std::memcpy(vn, v, size_t(n) * sizeof(uint32_t));
    std::memcpy(un, u, size_t(used) * sizeof(uint32_t));
    un[used] = 0;
  } else {
    for (int32_t i = n - 1; i > 0; --i) vn[i] = (v[i] << shift) | (v[i - 1] >> (32 - shift));
    vn[0] = v[0] << shift;
    // The extra top word catches the bits shifted out of the dividend.
    un[used] = u[used - 1] >> (32 - shift);
    for (int32_t i = used - 1; i > 0; --i) un[i] = (u[i] << shift) | (u[i - 1] >> (32 - shift));
    un[0] = u[0] << shift;
  }
  const uint64_t base = uint64_t(1) << 32;
  const uint64_t top = vn[n - 1];
  const uint64_t next = vn[n - 2];
  for (int32_t j = m; j >= 0; --j) {
    const uint64_t numerator = (uint64_t(un[j + n]) << 32) | un[j + n - 1];
    uint64_t qhat = numerator / top;
    uint64_t rhat = numerator % top;
    // The estimate from the top words can be too large, so the divisor's next word corrects it.
    // Once rhat reaches 2^32 the test can no longer hold, and rhat << 32 would overflow, hence the
    // break.
    while (qhat >= base || qhat * next > ((rhat << 32) | un[j + n - 2])) {
      --qhat;
      rhat += top;
      if (rhat >= base) break;
    }
    // un[j .. j + n] -= qhat * vn
    uint64_t borrow = 0;
    for (int32_t i = 0; i < n; ++i) {
      const uint64_t p = qhat * vn[i] + borrow;
      const uint32_t low = uint32_t(p);
      borrow = p >> 32;
      const uint32_t a = un[i + j];
      un[i + j] = a - low;
      // The borrow joins the product's high half with the wrap of this word's subtraction.
      if (a < low) ++borrow;
    }
    const uint64_t a = un[j + n];
    un[j + n] = uint32_t(a - borrow);
    if (a < borrow) {
      // qhat was one too large: add the divisor back.
      uint64_t carry = 0;
      for (int32_t i = 0; i < n; ++i) {
        const uint64_t t = uint64_t(un[i + j]) + vn[i] + carry;
        un[i + j] = uint32_t(t);
        carry = t >> 32;
      }
      // The carry out of this word is dropped on purpose; it cancels the borrow that made the
      // subtraction negative.
      un[j + n] = uint32_t(un[j + n] + carry);
    }
  }
  // Undo the normalisation of the remainder (the low n words).
  if (shift == 0) {
    std::memcpy(digits, un, size_t(n) * sizeof(uint32_t));
  } else {
    for (int32_t i = 0; i < n; ++i) digits[i] = (un[i] >> shift) | (un[i + 1] << (32 - shift));
  }
  used = n;
  trim();
}

void BIGINT::mod_int(uint32_t divisor) {
  if (divisor == 0) throw BIGINT_exception("divide by zero");
  if (used == 0) return;
  uint64_t r = 0;
  // r stays below the divisor, so r << 32 with the next word fits 64 bits. For 2^32 + 5 modulo 7,
  // r is 1 after the top word and 2 after the low one.
  for (int32_t i = used - 1; i >= 0; --i) r = ((r << 32) | digits[i]) % divisor;
  digits[0] = uint32_t(r);
  used = r ? 1 : 0;
  if (used == 0) sign = 1;
}

void BIGINT::shift_left(int32_t bits) {
  if (used == 0 || bits <= 0) return;
  const int32_t words = bits / 32;
  const unsigned b = unsigned(bits % 32);
  reserve(used + words + 1);
  if (b == 0) {
    // Runs from the top down so that each word is read before its place is overwritten.
    for (int32_t i = used - 1; i >= 0; --i) digits[i + words] = digits[i];
  } else {
    digits[used + words] = digits[used - 1] >> (32 - b);
    for (int32_t i = used - 1; i > 0; --i) digits[i + words] = (digits[i] << b) | (digits[i - 1] >> (32 - b));
    digits[words] = digits[0] << b;
  }
  for (int32_t i = 0; i < words; ++i) digits[i] = 0;
  // Counts the spill word even when it is zero, and trim then drops it: 3 shifted by 33 gives the
  // words 0, 6, 0 and ends with used 2.
  used += words + (b ? 1 : 0);
  trim();
}

// Shifts the magnitude, so negative values round towards zero: -3 shifted by 1 is -1.
void BIGINT::shift_right(int32_t bits) {
  if (used == 0 || bits <= 0) return;
  const int32_t words = bits / 32;
  const unsigned b = unsigned(bits % 32);
  if (words >= used) {
    used = 0;
    sign = 1;
    return;
  }
  const int32_t remaining = used - words;
  for (int32_t i = 0; i < remaining; ++i) {
    uint32_t value = digits[i + words] >> b;
    // A shift by 32 - b with b zero would be undefined, and the top word has no higher neighbour
    // to take bits from.
    if (b != 0 && i + words + 1 < used) value |= digits[i + words + 1] << (32 - b);
    digits[i] = value;
  }
  used = remaining;
  trim();
}

int BIGINT::compare(const BIGINT& other) const {
  if (sign != other.sign) return sign > other.sign ? 1 : -1;
  const int c = compare_magnitudes(digits, used, other.digits, other.used);
  // Among negatives the larger magnitude is the smaller value: -5 against -3 compares 1 by
  // magnitude and returns -1.
  return sign > 0 ? c : -c;
}

// The 64-bit parameter represents both int32_t and uint32_t operands exactly, so the comparison
// operators for both types can share it.
int BIGINT::compare_int(int64_t value) const {
  const int32_t value_sign = value < 0 ? -1 : 1;
  const uint64_t magnitude = value < 0 ? uint64_t(0) - uint64_t(value) : uint64_t(value);
  uint32_t words[2] = {uint32_t(magnitude), uint32_t(magnitude >> 32)};
  const int32_t value_used = words[1] ? 2 : (words[0] ? 1 : 0);
  if (sign != value_sign) return sign > value_sign ? 1 : -1;
  const int c = compare_magnitudes(digits, used, words, value_used);
  return sign > 0 ? c : -c;
}

void BIGINT::negate() {
  if (used != 0) sign = -sign;
}

void BIGINT::abs() { sign = 1; }

namespace {

// Exchanges pointers without copying digits; owned moves along, so each buffer is still freed by
// the right holder.
void swap_values(BIGINT& a, BIGINT& b) {
  std::swap(a.digits, b.digits);
  std::swap(a.used, b.used);
  std::swap(a.sign, b.sign);
  std::swap(a.capacity, b.capacity);
  std::swap(a.owned, b.owned);
}

}  // namespace

// Binary extended Euclid on copies, so result may be a or m. For a = 3 and m = 7, u and v swap to
// 7 and 3, u becomes 4 with x1 = 6, and two halvings give u = 1 with x1 = 5; 3 * 5 = 15 is 1
// modulo 7.
bool BIGINT::mod_inverse(const BIGINT& a, const BIGINT& m, BIGINT& result) {
  if (a == 1) {
    result.set_int(1);
    return false;
  }
  BIGINT u(a), v(m), x1, x2;
  u.mod(m);
  // mod keeps the dividend's sign, so a negative remainder is lifted into the range 0 to m - 1.
  if (u < 0) u.add(m);
  // Must come before the halving, which would never end on zero because zero is not odd.
  if (u.is_zero()) {
    result.set_int(0);
    return true;
  }
  x1.set_int(1);
  x2.set_int(0);
  // Invariants: x1 * a = u and x2 * a = v (mod m); halving u halves x1
  // modulo the odd m.
  auto halve_while_even = [&]() {
    while (!u.is_odd()) {
      u.shift_right(1);
      // Adding the odd m makes an odd x1 even without changing it modulo m, so the shift loses no
      // bit.
      if (x1.is_odd()) x1.add(m);
      x1.shift_right(1);
    }
  };
  halve_while_even();
  // Both u and v are odd here, so their difference is even and shrinks by halving. If they meet at
  // a value other than 1, that is a common factor: a = 3 with m = 9 stops at 3 and has no inverse.
  while (u != 1 && u != v) {
    if (u < v) {
      swap_values(u, v);
      swap_values(x1, x2);
    }
    u.sub(v);
    x1.sub(x2);
    if (x1 < 0) x1.add(m);
    halve_while_even();
  }
  if (u == 1) {
    result.assign(x1);
    return false;
  }
  result.set_int(0);
  return true;
}

}  // namespace common
