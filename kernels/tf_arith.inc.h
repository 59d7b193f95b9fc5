// Wide-integer device arithmetic of the trial-factoring kernels: 32-bit
// carry-chain primitives, int96/int192 operations, the three squares and the
// candidate builders.
//
// This file has no include guard on purpose: tf_96bit.inc.cu includes it
// inside the namespace of each width, so every build of the device source has
// its own copy of these functions.
//
// Carry chains.  On the GPU the carry flag lives in the integer unit; a chain
// is written as ONE inline PTX block so that nothing the compiler schedules
// can clobber the flag between its instructions.  The CPU build spells out the
// same chain with the primitives below, which take the carry as a local value
// `cy` (0 or 1) of the calling function.

typedef unsigned long long tf_u64;

// ------------------------------------------------------ 32-bit primitives
__device__ __forceinline__ unsigned int __umul32(unsigned int a, unsigned int b) { return a * b; }

__device__ __forceinline__ unsigned int __umul32hi(unsigned int a, unsigned int b) {
#if defined(__CUDA_ARCH__)
  return __umulhi(a, b);
#else
  return static_cast<unsigned int>((static_cast<tf_u64>(a) * b) >> 32);
#endif
}

__device__ __forceinline__ unsigned int __umad32(unsigned int a, unsigned int b, unsigned int c) { return a * b + c; }

__device__ __forceinline__ unsigned int __umad32hi(unsigned int a, unsigned int b, unsigned int c) {
  return __umul32hi(a, b) + c;
}

// low 32 bits of (hi·2^32 + lo) >> (n mod 32)
__device__ __forceinline__ unsigned int __fshift_r(unsigned int lo, unsigned int hi, unsigned int n) {
#if defined(__CUDA_ARCH__)
  return __funnelshift_r(lo, hi, n);
#else
  return static_cast<unsigned int>(((static_cast<tf_u64>(hi) << 32) | lo) >> (n & 31u));
#endif
}

// The flag-passing primitives with the carry (borrow) as a local value.
__device__ __forceinline__ unsigned int __add_cc(unsigned int a, unsigned int b, unsigned int &cy) {
  tf_u64 s = static_cast<tf_u64>(a) + b;
  cy = static_cast<unsigned int>(s >> 32);
  return static_cast<unsigned int>(s);
}
__device__ __forceinline__ unsigned int __addc_cc(unsigned int a, unsigned int b, unsigned int &cy) {
  tf_u64 s = static_cast<tf_u64>(a) + b + cy;
  cy = static_cast<unsigned int>(s >> 32);
  return static_cast<unsigned int>(s);
}
__device__ __forceinline__ unsigned int __addc(unsigned int a, unsigned int b, unsigned int cy) { return a + b + cy; }
__device__ __forceinline__ unsigned int __sub_cc(unsigned int a, unsigned int b, unsigned int &cy) {
  cy = a < b ? 1u : 0u;
  return a - b;
}
__device__ __forceinline__ unsigned int __subc_cc(unsigned int a, unsigned int b, unsigned int &cy) {
  tf_u64 d = static_cast<tf_u64>(a) - b - cy;
  cy = static_cast<unsigned int>(d >> 63);
  return static_cast<unsigned int>(d);
}
__device__ __forceinline__ unsigned int __subc(unsigned int a, unsigned int b, unsigned int cy) { return a - b - cy; }
__device__ __forceinline__ unsigned int __umad32_cc(unsigned int a, unsigned int b, unsigned int c, unsigned int &cy) {
  return __add_cc(a * b, c, cy);
}
__device__ __forceinline__ unsigned int __umad32c(unsigned int a, unsigned int b, unsigned int c, unsigned int cy) {
  return a * b + c + cy;
}
__device__ __forceinline__ unsigned int __umad32c_cc(unsigned int a, unsigned int b, unsigned int c, unsigned int &cy) {
  return __addc_cc(a * b, c, cy);
}
__device__ __forceinline__ unsigned int __umad32hi_cc(unsigned int a, unsigned int b, unsigned int c, unsigned int &cy) {
  return __add_cc(__umul32hi(a, b), c, cy);
}
__device__ __forceinline__ unsigned int __umad32hic(unsigned int a, unsigned int b, unsigned int c, unsigned int cy) {
  return __umul32hi(a, b) + c + cy;
}
__device__ __forceinline__ unsigned int __umad32hic_cc(unsigned int a, unsigned int b, unsigned int c,
                                                       unsigned int &cy) {
  return __addc_cc(__umul32hi(a, b), c, cy);
}

// ------------------------------------------------------- int96 operations
__device__ __forceinline__ bool cmp_ge_96(int96 a, int96 b) {
  if (a.w2 != b.w2) return a.w2 > b.w2;
  if (a.w1 != b.w1) return a.w1 > b.w1;
  return a.w0 >= b.w0;
}

// res = a - b modulo 2^96
__device__ __forceinline__ void sub_96(int96 *res, int96 a, int96 b) {
#if defined(__CUDA_ARCH__)
  unsigned int r0, r1, r2;
  asm("sub.cc.u32  %0, %3, %6;\n\t"
      "subc.cc.u32 %1, %4, %7;\n\t"
      "subc.u32    %2, %5, %8;"
      : "=r"(r0), "=r"(r1), "=r"(r2)
      : "r"(a.w0), "r"(a.w1), "r"(a.w2), "r"(b.w0), "r"(b.w1), "r"(b.w2));
  res->w0 = r0;
  res->w1 = r1;
  res->w2 = r2;
#else
  unsigned int cy;
  unsigned int r0 = __sub_cc(a.w0, b.w0, cy);
  unsigned int r1 = __subc_cc(a.w1, b.w1, cy);
  unsigned int r2 = __subc(a.w2, b.w2, cy);
  res->w0 = r0;
  res->w1 = r1;
  res->w2 = r2;
#endif
}

// In-place subtraction of a 4-word value from four consecutive words.
__device__ __forceinline__ void sub_4w(unsigned int &x0, unsigned int &x1, unsigned int &x2, unsigned int &x3,
                                       unsigned int y0, unsigned int y1, unsigned int y2, unsigned int y3) {
#if defined(__CUDA_ARCH__)
  asm("sub.cc.u32  %0, %0, %4;\n\t"
      "subc.cc.u32 %1, %1, %5;\n\t"
      "subc.cc.u32 %2, %2, %6;\n\t"
      "subc.u32    %3, %3, %7;"
      : "+r"(x0), "+r"(x1), "+r"(x2), "+r"(x3)
      : "r"(y0), "r"(y1), "r"(y2), "r"(y3));
#else
  unsigned int cy;
  x0 = __sub_cc(x0, y0, cy);
  x1 = __subc_cc(x1, y1, cy);
  x2 = __subc_cc(x2, y2, cy);
  x3 = __subc(x3, y3, cy);
#endif
}

// In-place subtraction of a 3-word value from three consecutive words.
__device__ __forceinline__ void sub_3w(unsigned int &x0, unsigned int &x1, unsigned int &x2, unsigned int y0,
                                       unsigned int y1, unsigned int y2) {
#if defined(__CUDA_ARCH__)
  asm("sub.cc.u32  %0, %0, %3;\n\t"
      "subc.cc.u32 %1, %1, %4;\n\t"
      "subc.u32    %2, %2, %5;"
      : "+r"(x0), "+r"(x1), "+r"(x2)
      : "r"(y0), "r"(y1), "r"(y2));
#else
  unsigned int cy;
  x0 = __sub_cc(x0, y0, cy);
  x1 = __subc_cc(x1, y1, cy);
  x2 = __subc(x2, y2, cy);
#endif
}

// n3:n2:n1:n0 = q·(f2:f1:f0), exact (at most 128 bits)
__device__ __forceinline__ void mul_96_32(unsigned int &n0, unsigned int &n1, unsigned int &n2, unsigned int &n3,
                                          unsigned int q, unsigned int f0, unsigned int f1, unsigned int f2) {
#if defined(__CUDA_ARCH__)
  asm("mul.lo.u32     %0, %4, %5;\n\t"
      "mul.lo.u32     %1, %4, %6;\n\t"
      "mul.lo.u32     %2, %4, %7;\n\t"
      "mad.hi.cc.u32  %1, %4, %5, %1;\n\t"
      "madc.hi.cc.u32 %2, %4, %6, %2;\n\t"
      "madc.hi.u32    %3, %4, %7, 0;"
      : "=r"(n0), "=r"(n1), "=r"(n2), "=r"(n3)
      : "r"(q), "r"(f0), "r"(f1), "r"(f2));
#else
  unsigned int cy;
  n0 = __umul32(q, f0);
  n1 = __umul32(q, f1);
  n2 = __umul32(q, f2);
  n1 = __umad32hi_cc(q, f0, n1, cy);
  n2 = __umad32hic_cc(q, f1, n2, cy);
  n3 = __umad32hic(q, f2, 0u, cy);
#endif
}

// n2:n1:n0 = q·(f1:f0), exact (at most 96 bits)
__device__ __forceinline__ void mul_64_32(unsigned int &n0, unsigned int &n1, unsigned int &n2, unsigned int q,
                                          unsigned int f0, unsigned int f1) {
#if defined(__CUDA_ARCH__)
  asm("mul.lo.u32     %0, %3, %4;\n\t"
      "mul.lo.u32     %1, %3, %5;\n\t"
      "mad.hi.cc.u32  %1, %3, %4, %1;\n\t"
      "madc.hi.u32    %2, %3, %5, 0;"
      : "=r"(n0), "=r"(n1), "=r"(n2)
      : "r"(q), "r"(f0), "r"(f1));
#else
  unsigned int cy;
  n0 = __umul32(q, f0);
  n1 = __umul32(q, f1);
  n1 = __umad32hi_cc(q, f0, n1, cy);
  n2 = __umad32hic(q, f1, 0u, cy);
#endif
}

// x3:x2:x1:x0 = m·(x3:x2:x1:x0) modulo 2^128
__device__ __forceinline__ void mul_128_32(unsigned int &x0, unsigned int &x1, unsigned int &x2, unsigned int &x3,
                                           unsigned int m) {
#if defined(__CUDA_ARCH__)
  unsigned int r0, r1, r2, r3;
  asm("mul.lo.u32     %0, %4, %8;\n\t"
      "mul.lo.u32     %1, %5, %8;\n\t"
      "mul.lo.u32     %2, %6, %8;\n\t"
      "mul.lo.u32     %3, %7, %8;\n\t"
      "mad.hi.cc.u32  %1, %4, %8, %1;\n\t"
      "madc.hi.cc.u32 %2, %5, %8, %2;\n\t"
      "madc.hi.u32    %3, %6, %8, %3;"
      : "=r"(r0), "=r"(r1), "=r"(r2), "=r"(r3)
      : "r"(x0), "r"(x1), "r"(x2), "r"(x3), "r"(m));
  x0 = r0;
  x1 = r1;
  x2 = r2;
  x3 = r3;
#else
  unsigned int cy;
  unsigned int r0 = __umul32(x0, m);
  unsigned int r1 = __umul32(x1, m);
  unsigned int r2 = __umul32(x2, m);
  unsigned int r3 = __umul32(x3, m);
  r1 = __umad32hi_cc(x0, m, r1, cy);
  r2 = __umad32hic_cc(x1, m, r2, cy);
  r3 = __umad32hic(x2, m, r3, cy);
  x0 = r0;
  x1 = r1;
  x2 = r2;
  x3 = r3;
#endif
}

// ---------------------------------------------------------------- squares
// res = a², all six words; exact while a < 2^95 (2·a.w2 is taken mod 2^32).
__device__ __forceinline__ void square_96_192(int192 *res, int96 a) {
  unsigned int r0, r1, r2, r3, r4, r5;
#if defined(__CUDA_ARCH__)
  asm("{\n\t"
      ".reg .u32 t0, t1, t2, b2;\n\t"
      "add.u32        b2, %8, %8;\n\t"
      "mul.lo.u32     t0, %6, %7;\n\t"
      "mul.hi.u32     t1, %6, %7;\n\t"
      "add.cc.u32     t0, t0, t0;\n\t"
      "addc.cc.u32    t1, t1, t1;\n\t"
      "addc.u32       t2, 0, 0;\n\t"
      "mul.lo.u32     %0, %6, %6;\n\t"
      "mul.hi.u32     %1, %6, %6;\n\t"
      "mul.lo.u32     %2, %7, %7;\n\t"
      "mul.hi.u32     %3, %7, %7;\n\t"
      "mul.lo.u32     %4, %8, %8;\n\t"
      "mul.hi.u32     %5, %8, %8;\n\t"
      "add.cc.u32     %1, %1, t0;\n\t"
      "addc.cc.u32    %2, %2, t1;\n\t"
      "addc.cc.u32    %3, %3, t2;\n\t"
      "addc.cc.u32    %4, %4, 0;\n\t"
      "addc.u32       %5, %5, 0;\n\t"
      "mad.lo.cc.u32  %2, %6, b2, %2;\n\t"
      "madc.hi.cc.u32 %3, %6, b2, %3;\n\t"
      "addc.cc.u32    %4, %4, 0;\n\t"
      "addc.u32       %5, %5, 0;\n\t"
      "mad.lo.cc.u32  %3, %7, b2, %3;\n\t"
      "madc.hi.cc.u32 %4, %7, b2, %4;\n\t"
      "addc.u32       %5, %5, 0;\n\t"
      "}"
      : "=r"(r0), "=r"(r1), "=r"(r2), "=r"(r3), "=r"(r4), "=r"(r5)
      : "r"(a.w0), "r"(a.w1), "r"(a.w2));
#else
  unsigned int cy, t0, t1, t2;
  const unsigned int b2 = a.w2 + a.w2;
  t0 = __umul32(a.w0, a.w1);
  t1 = __umul32hi(a.w0, a.w1);
  t0 = __add_cc(t0, t0, cy);
  t1 = __addc_cc(t1, t1, cy);
  t2 = __addc(0u, 0u, cy);
  r0 = __umul32(a.w0, a.w0);
  r1 = __umul32hi(a.w0, a.w0);
  r2 = __umul32(a.w1, a.w1);
  r3 = __umul32hi(a.w1, a.w1);
  r4 = __umul32(a.w2, a.w2);
  r5 = __umul32hi(a.w2, a.w2);
  r1 = __add_cc(r1, t0, cy);
  r2 = __addc_cc(r2, t1, cy);
  r3 = __addc_cc(r3, t2, cy);
  r4 = __addc_cc(r4, 0u, cy);
  r5 = __addc(r5, 0u, cy);
  r2 = __umad32_cc(a.w0, b2, r2, cy);
  r3 = __umad32hic_cc(a.w0, b2, r3, cy);
  r4 = __addc_cc(r4, 0u, cy);
  r5 = __addc(r5, 0u, cy);
  r3 = __umad32_cc(a.w1, b2, r3, cy);
  r4 = __umad32hic_cc(a.w1, b2, r4, cy);
  r5 = __addc(r5, 0u, cy);
#endif
  res->w0 = r0;
  res->w1 = r1;
  res->w2 = r2;
  res->w3 = r3;
  res->w4 = r4;
  res->w5 = r5;
}

// w0…w4 of res = a² modulo 2^160 (exact for a < 2^80); res->w5 is not written.
__device__ __forceinline__ void square_96_160(int192 *res, int96 a) {
  unsigned int r0, r1, r2, r3, r4;
#if defined(__CUDA_ARCH__)
  asm("{\n\t"
      ".reg .u32 t0, t1, t2, b2;\n\t"
      "add.u32        b2, %7, %7;\n\t"
      "mul.lo.u32     t0, %5, %6;\n\t"
      "mul.hi.u32     t1, %5, %6;\n\t"
      "add.cc.u32     t0, t0, t0;\n\t"
      "addc.cc.u32    t1, t1, t1;\n\t"
      "addc.u32       t2, 0, 0;\n\t"
      "mul.lo.u32     %0, %5, %5;\n\t"
      "mul.hi.u32     %1, %5, %5;\n\t"
      "mul.lo.u32     %2, %6, %6;\n\t"
      "mul.hi.u32     %3, %6, %6;\n\t"
      "mul.lo.u32     %4, %7, %7;\n\t"
      "add.cc.u32     %1, %1, t0;\n\t"
      "addc.cc.u32    %2, %2, t1;\n\t"
      "addc.cc.u32    %3, %3, t2;\n\t"
      "addc.u32       %4, %4, 0;\n\t"
      "mad.lo.cc.u32  %2, %5, b2, %2;\n\t"
      "madc.hi.cc.u32 %3, %5, b2, %3;\n\t"
      "addc.u32       %4, %4, 0;\n\t"
      "mad.lo.cc.u32  %3, %6, b2, %3;\n\t"
      "madc.hi.u32    %4, %6, b2, %4;\n\t"
      "}"
      : "=r"(r0), "=r"(r1), "=r"(r2), "=r"(r3), "=r"(r4)
      : "r"(a.w0), "r"(a.w1), "r"(a.w2));
#else
  unsigned int cy, t0, t1, t2;
  const unsigned int b2 = a.w2 + a.w2;
  t0 = __umul32(a.w0, a.w1);
  t1 = __umul32hi(a.w0, a.w1);
  t0 = __add_cc(t0, t0, cy);
  t1 = __addc_cc(t1, t1, cy);
  t2 = __addc(0u, 0u, cy);
  r0 = __umul32(a.w0, a.w0);
  r1 = __umul32hi(a.w0, a.w0);
  r2 = __umul32(a.w1, a.w1);
  r3 = __umul32hi(a.w1, a.w1);
  r4 = __umul32(a.w2, a.w2);
  r1 = __add_cc(r1, t0, cy);
  r2 = __addc_cc(r2, t1, cy);
  r3 = __addc_cc(r3, t2, cy);
  r4 = __addc(r4, 0u, cy);
  r2 = __umad32_cc(a.w0, b2, r2, cy);
  r3 = __umad32hic_cc(a.w0, b2, r3, cy);
  r4 = __addc(r4, 0u, cy);
  r3 = __umad32_cc(a.w1, b2, r3, cy);
  r4 = __umad32hic(a.w1, b2, r4, cy);
#endif
  res->w0 = r0;
  res->w1 = r1;
  res->w2 = r2;
  res->w3 = r3;
  res->w4 = r4;
}

// w0…w3 of res = (a.w1·2^32 + a.w0)²; a.w2 is not used, w4 and w5 not written.
__device__ __forceinline__ void square_96_128(int192 *res, int96 a) {
  unsigned int r0, r1, r2, r3;
#if defined(__CUDA_ARCH__)
  asm("{\n\t"
      ".reg .u32 t0, t1, t2;\n\t"
      "mul.lo.u32     t0, %4, %5;\n\t"
      "mul.hi.u32     t1, %4, %5;\n\t"
      "add.cc.u32     t0, t0, t0;\n\t"
      "addc.cc.u32    t1, t1, t1;\n\t"
      "addc.u32       t2, 0, 0;\n\t"
      "mul.lo.u32     %0, %4, %4;\n\t"
      "mul.hi.u32     %1, %4, %4;\n\t"
      "mul.lo.u32     %2, %5, %5;\n\t"
      "mul.hi.u32     %3, %5, %5;\n\t"
      "add.cc.u32     %1, %1, t0;\n\t"
      "addc.cc.u32    %2, %2, t1;\n\t"
      "addc.u32       %3, %3, t2;\n\t"
      "}"
      : "=r"(r0), "=r"(r1), "=r"(r2), "=r"(r3)
      : "r"(a.w0), "r"(a.w1));
#else
  unsigned int cy, t0, t1, t2;
  t0 = __umul32(a.w0, a.w1);
  t1 = __umul32hi(a.w0, a.w1);
  t0 = __add_cc(t0, t0, cy);
  t1 = __addc_cc(t1, t1, cy);
  t2 = __addc(0u, 0u, cy);
  r0 = __umul32(a.w0, a.w0);
  r1 = __umul32hi(a.w0, a.w0);
  r2 = __umul32(a.w1, a.w1);
  r3 = __umul32hi(a.w1, a.w1);
  r1 = __add_cc(r1, t0, cy);
  r2 = __addc_cc(r2, t1, cy);
  r3 = __addc(r3, t2, cy);
#endif
  res->w0 = r0;
  res->w1 = r1;
  res->w2 = r2;
  res->w3 = r3;
}

// ----------------------------------------------------- candidate builders
// k = k_start (64 bits) + 4620·offset, the carry going into the high word.
__device__ __forceinline__ void make_k(unsigned int &k0, unsigned int &k1, int96 k_start, unsigned int offset) {
#if defined(__CUDA_ARCH__)
  asm("mad.lo.cc.u32 %0, %2, %4, %3;\n\t"
      "madc.hi.u32   %1, %2, %4, %5;"
      : "=r"(k0), "=r"(k1)
      : "r"(offset), "r"(k_start.w0), "r"(static_cast<unsigned int>(CLASS_COUNT)), "r"(k_start.w1));
#else
  unsigned int cy;
  k0 = __umad32_cc(offset, static_cast<unsigned int>(CLASS_COUNT), k_start.w0, cy);
  k1 = __umad32hic(offset, static_cast<unsigned int>(CLASS_COUNT), k_start.w1, cy);
#endif
}

// f = 2·exp·k + 1 modulo 2^96, k = k_start + 4620·offset (one table entry)
__device__ __forceinline__ void create_FC96(int96 *f, unsigned int exp, int96 k_start, unsigned int offset) {
  unsigned int k0, k1, f0, f1, f2;
  make_k(k0, k1, k_start, offset);
  const unsigned int e2 = exp << 1;  // 2·exp modulo 2^32; bit 32 is added below
#if defined(__CUDA_ARCH__)
  asm("mul.lo.u32    %0, %3, %4;\n\t"
      "mul.lo.u32    %1, %3, %5;\n\t"
      "mad.hi.cc.u32 %1, %3, %4, %1;\n\t"
      "madc.hi.u32   %2, %3, %5, 0;"
      : "=r"(f0), "=r"(f1), "=r"(f2)
      : "r"(e2), "r"(k0), "r"(k1));
  if (exp & 0x80000000u) {
    asm("add.cc.u32 %0, %0, %2;\n\t"
        "addc.u32   %1, %1, %3;"
        : "+r"(f1), "+r"(f2)
        : "r"(k0), "r"(k1));
  }
#else
  unsigned int cy;
  f0 = __umul32(e2, k0);
  f1 = __umul32(e2, k1);
  f1 = __umad32hi_cc(e2, k0, f1, cy);
  f2 = __umad32hic(e2, k1, 0u, cy);
  if (exp & 0x80000000u) {
    f1 = __add_cc(f1, k0, cy);
    f2 = __addc(f2, k1, cy);
  }
#endif
  f->w0 = f0 + 1u;  // the product is even: no carry
  f->w1 = f1;
  f->w2 = f2;
}

// fbase = 2·exp·k + 1 modulo 2^96, k = k_start + 4620·bit_offset (once per thread)
__device__ __forceinline__ void create_fbase96(int96 *fbase, int96 k_start, unsigned int exp, unsigned int bit_offset) {
  unsigned int k0, k1, p0, p1, p2;
  make_k(k0, k1, k_start, bit_offset);
#if defined(__CUDA_ARCH__)
  asm("mul.lo.u32    %0, %3, %4;\n\t"
      "mul.lo.u32    %1, %3, %5;\n\t"
      "mad.hi.cc.u32 %1, %3, %4, %1;\n\t"
      "madc.hi.u32   %2, %3, %5, 0;\n\t"
      "add.cc.u32    %0, %0, %0;\n\t"
      "addc.cc.u32   %1, %1, %1;\n\t"
      "addc.u32      %2, %2, %2;"
      : "=r"(p0), "=r"(p1), "=r"(p2)
      : "r"(exp), "r"(k0), "r"(k1));
#else
  unsigned int cy;
  p0 = __umul32(exp, k0);
  p1 = __umul32(exp, k1);
  p1 = __umad32hi_cc(exp, k0, p1, cy);
  p2 = __umad32hic(exp, k1, 0u, cy);
  p0 = __add_cc(p0, p0, cy);
  p1 = __addc_cc(p1, p1, cy);
  p2 = __addc(p2, p2, cy);
#endif
  fbase->w0 = p0 + 1u;  // doubled: even, no carry
  fbase->w1 = p1;
  fbase->w2 = p2;
}

// f = fbase + exp·(9240·delta mod 2^32) (once per candidate)
__device__ __forceinline__ void create_FC96_mad(int96 *f, unsigned int exp, int96 fbase, unsigned int delta) {
  const unsigned int m = 9240u * delta;
  unsigned int f0, f1, f2;
#if defined(__CUDA_ARCH__)
  asm("mad.lo.cc.u32  %0, %3, %4, %5;\n\t"
      "madc.hi.cc.u32 %1, %3, %4, %6;\n\t"
      "addc.u32       %2, %7, 0;"
      : "=r"(f0), "=r"(f1), "=r"(f2)
      : "r"(exp), "r"(m), "r"(fbase.w0), "r"(fbase.w1), "r"(fbase.w2));
#else
  unsigned int cy;
  f0 = __umad32_cc(exp, m, fbase.w0, cy);
  f1 = __umad32hic_cc(exp, m, fbase.w1, cy);
  f2 = __addc(fbase.w2, 0u, cy);
#endif
  f->w0 = f0;
  f->w1 = f1;
  f->w2 = f2;
}
