// Answers one question per input line about the signature code, for the
// independent Python model in crypto_reference.py. Numbers are hex (most
// significant digit first, "-" for negative); points are "x y".
//
//   bigint OP A B      OP: add sub mul mod shl shr cmp inv   -> result
//   hash HEX|-         GOST-style digest of the bytes        -> the digest as a number
//   pub D              public key of D                       -> x y | fail
//   mul X Y K          K (X, Y)                              -> x y | fail
//   mul2 X1 Y1 K1 X2 Y2 K2                                   -> x y | fail
//   sign D K E         gost_sign with nonce K, digest E      -> r s | fail
//   verify E R S QX QY                                       -> 0 | 1
//   verify_table E R S QX QY  the same with the point table  -> 0 | 1
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/bigint.hpp"
#include "common/gost-curve.hpp"
#include "common/gost-hash.hpp"

using common::BIGINT;

namespace {

BIGINT from_hex(const std::string& text) {
  BIGINT value;
  size_t start = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) start = 1;
  for (size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    const unsigned digit = c <= '9' ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10);
    value.shift_left(4);
    value.add_uint(digit);
  }
  if (negative) value.negate();
  return value;
}

std::string to_hex(const BIGINT& value) {
  if (value.is_zero()) return "0";
  std::string text = value.sign < 0 ? "-" : "";
  char buffer[9];
  std::snprintf(buffer, sizeof buffer, "%x", value.digits[value.used - 1]);
  text += buffer;
  for (int32_t i = value.used - 2; i >= 0; --i) {
    std::snprintf(buffer, sizeof buffer, "%08x", value.digits[i]);
    text += buffer;
  }
  return text;
}

void to_words(const std::string& text, uint32_t words[8]) { bigint_to_gost_words(from_hex(text), words); }

std::string words_hex(const uint32_t words[8]) {
  BIGINT value;
  gost_words_to_bigint(words, value);
  return to_hex(value);
}

std::string answer(std::istringstream& in) {
  std::string op;
  in >> op;
  if (op == "bigint") {
    std::string what, a_text, b_text;
    in >> what >> a_text >> b_text;
    BIGINT a = from_hex(a_text), b = from_hex(b_text);
    if (what == "add") a.add(b);
    else if (what == "sub") a.sub(b);
    else if (what == "mul") BIGINT::mul(a, b, a);
    else if (what == "mod") {
      try {
        a.mod(b);
      } catch (const common::BIGINT_exception& e) {
        return e.what();
      }
    } else if (what == "shl") a.shift_left(int32_t(b.digits[0]));
    else if (what == "shr") a.shift_right(int32_t(b.digits[0]));
    else if (what == "cmp") return std::to_string(a.compare(b));
    else if (what == "inv") {
      BIGINT r;
      if (BIGINT::mod_inverse(a, b, r)) return "none";
      return to_hex(r);
    } else return "?";
    return to_hex(a);
  }
  if (op == "hash") {
    std::string hex;
    in >> hex;
    if (hex == "-") hex.clear();
    std::vector<unsigned char> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      bytes.push_back((unsigned char)std::stoul(hex.substr(i, 2), nullptr, 16));
    }
    gost_hash_ctx_t ctx;
    gost_hash_init(&ctx);
    gost_hash_update(&ctx, bytes.data(), bytes.size());
    uint32_t out[8];
    gost_hash_final(&ctx, out);
    return words_hex(out);
  }
  if (op == "pub") {
    std::string d;
    in >> d;
    uint32_t dw[8], x[8], y[8];
    to_words(d, dw);
    if (gost_make_public_key(dw, x, y) != 0) return "fail";
    return words_hex(x) + " " + words_hex(y);
  }
  if (op == "mul" || op == "mul2") {
    std::vector<std::string> args;
    std::string a;
    while (in >> a) args.push_back(a);
    BIGINT xr, yr;
    int rc;
    if (op == "mul") {
      rc = ec_point_mul(from_hex(args.at(0)), from_hex(args.at(1)), from_hex(args.at(2)), xr, yr);
    } else {
      rc = ec_point_mul2(from_hex(args.at(0)), from_hex(args.at(1)), from_hex(args.at(2)), from_hex(args.at(3)),
                         from_hex(args.at(4)), from_hex(args.at(5)), xr, yr);
    }
    if (rc != 0) return "fail";
    return to_hex(xr) + " " + to_hex(yr);
  }
  if (op == "sign") {
    std::string d, k, e;
    in >> d >> k >> e;
    uint32_t dw[8], kw[8], ew[8], r[8], s[8];
    to_words(d, dw);
    to_words(k, kw);
    to_words(e, ew);
    if (gost_sign(dw, kw, ew, r, s) != 0) return "fail";
    return words_hex(r) + " " + words_hex(s);
  }
  if (op == "verify" || op == "verify_table") {
    std::string e, r, s, qx, qy;
    in >> e >> r >> s >> qx >> qy;
    uint32_t ew[8], rw[8], sw[8], xw[8], yw[8];
    to_words(e, ew);
    to_words(r, rw);
    to_words(s, sw);
    to_words(qx, xw);
    to_words(qy, yw);
    if (op == "verify") return std::to_string(gost_verify(ew, rw, sw, xw, yw));
    gost_point_table_t table;
    gost_precompute_table(xw, yw, &table);
    return std::to_string(gost_verify_with_table(ew, rw, sw, &table));
  }
  return "?";
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::cout << answer(in) << "\n" << std::flush;
  }
  return 0;
}
