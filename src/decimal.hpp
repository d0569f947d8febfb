// Decimal numbers written out by hand, where a line or a file name is put
// together without printf.
#pragma once

#include <cstdint>

// The digits of `n` at `to`, in characters of type Char; returns their end.
template <typename Char>
Char* append_decimal(Char* to, std::uint64_t n) {
  Char digits[20];
  int count = 0;
  do {
    digits[count++] = static_cast<Char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  while (count > 0) {
    *to++ = digits[--count];
  }
  return to;
}
